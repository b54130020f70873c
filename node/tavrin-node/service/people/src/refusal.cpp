// Refusals of the node service's operations told from their texts.
#include "tavrin/service/people/refusal.hpp"

#include <array>
#include <utility>

namespace tavrin::service::people {

Refusal refusal_of_text(std::string text) {
  static constexpr std::array<std::string_view, 6> kInvalid = {"the role is",   "names no member", "60 characters",
                                                               "90 percent",    "40 characters",   "are not ones"};
  RefusalKind kind = RefusalKind::failed_precondition;
  if (text.find("only an admin") != std::string::npos) {
    kind = RefusalKind::permission_denied;
  } else if (text.find("no such member") != std::string::npos) {
    kind = RefusalKind::not_found;
  } else {
    for (auto words : kInvalid)
      if (text.find(words) != std::string::npos) {
        kind = RefusalKind::invalid_argument;
        break;
      }
  }
  return Refusal{std::move(text), kind};
}

}  // namespace tavrin::service::people
