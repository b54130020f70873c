// What the node's own failures are answered with at the edge: the status and the Connect code of
// each kind.
#include "tavrin/api/error.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

// Two pairs of kinds share one answer: Forbidden and Refused both become 403 permission_denied,
// Precondition and Pending both 400 failed_precondition. A client can't tell the two of a pair
// apart by status and code.
TEST(ApiErrorKind, OfTheNodesFailures) {
  struct Case {
    ErrorKind kind;
    int status;
    std::string_view code;
  } cases[] = {
      {ErrorKind::Forbidden, 403, "permission_denied"},
      {ErrorKind::Refused, 403, "permission_denied"},
      {ErrorKind::Precondition, 400, "failed_precondition"},
      {ErrorKind::Pending, 400, "failed_precondition"},
      {ErrorKind::Invalid, 400, "invalid_argument"},
      {ErrorKind::NotFound, 404, "not_found"},
      {ErrorKind::Unavailable, 503, "unavailable"},
      {ErrorKind::Failed, 500, "internal"},
  };
  for (const auto& c : cases) {
    const ApiErrorKind kind = api_error_kind(c.kind);
    EXPECT_EQ(http_status(kind), c.status) << kind_name(c.kind);
    EXPECT_EQ(kind_text(kind), c.code) << kind_name(c.kind);
  }
}

// kind_named has to undo kind_name for these five kinds and match the whole text: the trailing
// space in "forbidden " is not trimmed, and an unknown name gives nullopt, not some default kind.
TEST(ApiErrorKind, NamesReadBack) {
  for (ErrorKind k : {ErrorKind::Failed, ErrorKind::Lost, ErrorKind::Forbidden,
                      ErrorKind::Precondition, ErrorKind::Pending})
    EXPECT_EQ(kind_named(kind_name(k)), k) << kind_name(k);
  EXPECT_EQ(kind_named("forbidden "), std::nullopt);
  EXPECT_EQ(kind_named("unknown"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::api
