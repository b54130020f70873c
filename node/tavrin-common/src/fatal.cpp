// Fatal checks end the process with the failure as the current exception.
#include "tavrin/common/fatal.hpp"

#include <exception>

namespace tavrin {

std::string FatalError::place() const {
  return std::string(" at ") + where_.file_name() + ":" + std::to_string(where_.line());
}

void fatal(std::string_view message, std::source_location where) {
  // Thrown and caught here, so that no handler on the way up can swallow it, and the terminate
  // handler still finds it as the current exception.
  try {
    throw FatalError(std::string(message), where);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace tavrin
