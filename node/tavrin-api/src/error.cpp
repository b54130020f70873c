// The kinds of `ApiError` and what each is answered with.
#include "tavrin/api/error.hpp"

namespace tavrin::api {

int http_status(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::invalid_argument: return 400;
    case ApiErrorKind::not_found: return 404;
    case ApiErrorKind::failed_precondition: return 400;
    case ApiErrorKind::permission_denied: return 403;
    case ApiErrorKind::unimplemented: return 501;
    case ApiErrorKind::internal: return 500;
    case ApiErrorKind::unavailable: return 503;
  }
  return 500;
}

std::string_view kind_text(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::invalid_argument: return "invalid_argument";
    case ApiErrorKind::not_found: return "not_found";
    case ApiErrorKind::failed_precondition: return "failed_precondition";
    case ApiErrorKind::permission_denied: return "permission_denied";
    case ApiErrorKind::unimplemented: return "unimplemented";
    case ApiErrorKind::internal: return "internal";
    case ApiErrorKind::unavailable: return "unavailable";
  }
  return "internal";
}

std::string_view openai_error_type(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::invalid_argument:
    case ApiErrorKind::not_found:
    case ApiErrorKind::failed_precondition: return "invalid_request_error";
    case ApiErrorKind::permission_denied: return "permission_error";
    case ApiErrorKind::unimplemented:
    case ApiErrorKind::internal: return "server_error";
    case ApiErrorKind::unavailable: return "service_unavailable";
  }
  return "server_error";
}

}  // namespace tavrin::api
