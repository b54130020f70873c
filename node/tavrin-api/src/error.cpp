// The kinds of `ApiError` and what each is answered with, in one table for every edge.
#include "tavrin/api/error.hpp"

#include <array>

namespace tavrin::api {
namespace {

struct KindAnswer {
  ApiErrorKind kind;
  int status;
  std::string_view connect;
  std::string_view openai;
  std::string_view anthropic;
};

// In the order of the kinds. Unavailable covers no room now, a head that cannot be reached and
// one that did not answer in time: the clients' own retries take a 503 as "come again".
constexpr std::array<KindAnswer, 7> kAnswers{{
    {ApiErrorKind::invalid_argument, 400, "invalid_argument", "invalid_request_error",
     "invalid_request_error"},
    {ApiErrorKind::not_found, 404, "not_found", "invalid_request_error", "not_found_error"},
    {ApiErrorKind::failed_precondition, 400, "failed_precondition", "invalid_request_error",
     "invalid_request_error"},
    {ApiErrorKind::permission_denied, 403, "permission_denied", "permission_error",
     "permission_error"},
    {ApiErrorKind::unimplemented, 501, "unimplemented", "server_error", "api_error"},
    {ApiErrorKind::internal, 500, "internal", "server_error", "api_error"},
    {ApiErrorKind::unavailable, 503, "unavailable", "service_unavailable", "overloaded_error"},
}};

const KindAnswer& answer_of(ApiErrorKind kind) {
  const auto at = static_cast<std::size_t>(kind);
  return at < kAnswers.size() ? kAnswers[at]
                              : kAnswers[static_cast<std::size_t>(ApiErrorKind::internal)];
}

}  // namespace

int http_status(ApiErrorKind kind) { return answer_of(kind).status; }
std::string_view kind_text(ApiErrorKind kind) { return answer_of(kind).connect; }
std::string_view openai_error_type(ApiErrorKind kind) { return answer_of(kind).openai; }
std::string_view anthropic_error_kind_type(ApiErrorKind kind) { return answer_of(kind).anthropic; }
bool worth_retrying(ApiErrorKind kind) { return kind == ApiErrorKind::unavailable; }

ApiErrorKind api_error_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid:
    case ErrorKind::TooLarge: return ApiErrorKind::invalid_argument;
    case ErrorKind::NotFound: return ApiErrorKind::not_found;
    case ErrorKind::Refused:
    case ErrorKind::Forbidden: return ApiErrorKind::permission_denied;
    case ErrorKind::Precondition:
    case ErrorKind::Pending: return ApiErrorKind::failed_precondition;
    case ErrorKind::Unavailable:
    case ErrorKind::Capacity:
    case ErrorKind::TimedOut:
    case ErrorKind::Cancelled:
    case ErrorKind::Lost: return ApiErrorKind::unavailable;
    case ErrorKind::NotBuilt: return ApiErrorKind::unimplemented;
    case ErrorKind::Failed:
    case ErrorKind::Io:
    case ErrorKind::Corrupt: return ApiErrorKind::internal;
  }
  return ApiErrorKind::internal;
}

}  // namespace tavrin::api
