#include "tavrin/service/planner/demands.hpp"

namespace tavrin::service::planner {

std::string_view kv_cache_name(std::uint8_t kv_type) {
  switch (kv_type) {
    case 1: return "q8_0";
    case 2: return "q4_0";
    default: return "f16";
  }
}

}  // namespace tavrin::service::planner
