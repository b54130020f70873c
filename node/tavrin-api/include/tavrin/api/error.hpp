#pragma once
// `ApiError`: what an operation behind the node's HTTP servers gives when it says no, and what the
// servers make of a bad request: a sentence shown to people unchanged (lower case, no final
// period) and one kind of seven, which decides the answer's status and codes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using Answer = std::expected<T, ApiError>;

// 400, 404, 400, 403, 501, 500 and 503.
int http_status(ApiErrorKind kind);
// The Connect code: "invalid_argument", "not_found", ...
std::string_view kind_text(ApiErrorKind kind);
// The OpenAI-style error type: "invalid_request_error", "permission_error", "server_error" or
// "service_unavailable".
std::string_view openai_error_type(ApiErrorKind kind);

}  // namespace tavrin::api
