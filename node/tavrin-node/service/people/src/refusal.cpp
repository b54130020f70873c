// Refusals of the node service's operations: kinds, their HTTP statuses, and kinds told from texts.
#include "tavrin/service/people/refusal.hpp"

#include <array>
#include <utility>

namespace tavrin::service::people {

int http_status(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::invalid_argument: return 400;
    case RefusalKind::not_found: return 404;
    case RefusalKind::failed_precondition: return 400;
    case RefusalKind::permission_denied: return 403;
    case RefusalKind::unimplemented: return 501;
    case RefusalKind::internal: return 500;
    case RefusalKind::unavailable: return 503;
  }
  return 500;
}

std::string_view kind_text(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::invalid_argument: return "invalid_argument";
    case RefusalKind::not_found: return "not_found";
    case RefusalKind::failed_precondition: return "failed_precondition";
    case RefusalKind::permission_denied: return "permission_denied";
    case RefusalKind::unimplemented: return "unimplemented";
    case RefusalKind::internal: return "internal";
    case RefusalKind::unavailable: return "unavailable";
  }
  return "internal";
}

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
