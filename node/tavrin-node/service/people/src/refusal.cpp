// Refusals of the node service's operations from the failures they answer.
#include "tavrin/service/people/refusal.hpp"

#include <utility>

namespace tavrin::service::people {

Refusal refusal_of(Error failure) {
  return Refusal{std::move(failure.message), api::api_error_kind(failure.kind)};
}

}  // namespace tavrin::service::people
