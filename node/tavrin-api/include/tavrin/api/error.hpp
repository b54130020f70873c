#pragma once
// `ApiError`: what an operation behind the node's HTTP servers gives when it says no, and what the
// servers make of a bad request: a sentence shown to people unchanged (lower case, no final
// period) and one kind of seven, which decides the answer's status and codes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::api {

// In this order.
enum class ApiErrorKind : std::uint8_t {
  invalid_argument,
  not_found,
  failed_precondition,
  permission_denied,
  unimplemented,
  internal,
  unavailable,
};

struct ApiError {
  std::string message;
  ApiErrorKind kind = ApiErrorKind::failed_precondition;
  // The case's stable name for clients that branch on one ("context_length_exceeded"); mostly
  // empty.
  std::string code = {};
  friend bool operator==(const ApiError&, const ApiError&) = default;
};
inline constexpr std::string_view kContextLengthExceeded = "context_length_exceeded";

template <class T>
using Answer = std::expected<T, ApiError>;

// 400, 404, 400, 403, 501, 500 and 503.
int http_status(ApiErrorKind kind);
// The Connect code: "invalid_argument", "not_found", ...
std::string_view kind_text(ApiErrorKind kind);
// The OpenAI-style error type: "invalid_request_error", "permission_error", "server_error" or
// "service_unavailable".
std::string_view openai_error_type(ApiErrorKind kind);
// The Anthropic-style error type: "invalid_request_error", "not_found_error", "permission_error",
// "overloaded_error" or "api_error".
std::string_view anthropic_error_kind_type(ApiErrorKind kind);
// Whether the answer tells the client to come again (with "retry-after"): unavailable only.
bool worth_retrying(ApiErrorKind kind);

// The kind a failure of the node's own work is answered with: a bad or oversized request is
// invalid_argument, a right or another side that said no permission_denied, what is missing
// not_found, a state that is not as needed (or a request held for approval) failed_precondition;
// no room, no reach, no time, a stop or lost state unavailable (worth asking again); a piece not
// built unimplemented; the rest internal.
ApiErrorKind api_error_kind(ErrorKind kind);

}  // namespace tavrin::api
