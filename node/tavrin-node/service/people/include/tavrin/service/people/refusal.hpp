#pragma once
// `Refusal`: what an operation of the node service gives a person when it says no: a sentence
// (lower case, no final period) and a kind that the control API turns into the answer's status.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::service::people {

// In this order; the control API answers them with 400, 404, 400, 403, 501, 500 and 503.
enum class RefusalKind : std::uint8_t {
  invalid_argument,
  not_found,
  failed_precondition,
  permission_denied,
  unimplemented,
  internal,
  unavailable,
};

struct Refusal {
  std::string message;
  RefusalKind kind = RefusalKind::failed_precondition;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The HTTP status the control API answers a kind with.
int http_status(RefusalKind kind);
// "invalid_argument", "not_found", ...
std::string_view kind_text(RefusalKind kind);

// A refusal from a failure's text, its kind chosen by the words it holds (the first match wins):
// "only an admin" permission_denied; "no such member" not_found; "the role is", "names no member",
// "60 characters", "90 percent", "40 characters" or "are not ones" invalid_argument; anything else
// failed_precondition.
Refusal refusal_of_text(std::string text);

}  // namespace tavrin::service::people
