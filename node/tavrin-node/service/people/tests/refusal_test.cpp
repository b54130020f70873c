// Refusal kinds: the statuses they answer with and the kinds told from texts.
#include "tavrin/service/people/refusal.hpp"

#include <gtest/gtest.h>

namespace tavrin::service::people {
namespace {

TEST(Refusal, KindsFromTexts) {
  struct Case {
    const char* text;
    RefusalKind kind;
  } cases[] = {
      {"only an admin may change people", RefusalKind::permission_denied},
      {"no such member", RefusalKind::not_found},
      {"only an admin names no such member", RefusalKind::permission_denied},  // the first match wins
      {"the role is admin, developer or user", RefusalKind::invalid_argument},
      {"the request names no member", RefusalKind::invalid_argument},
      {"a department's name is 60 characters at most", RefusalKind::invalid_argument},
      {"at most 90 percent", RefusalKind::invalid_argument},
      {"a reason is 40 characters at most", RefusalKind::invalid_argument},
      {"these are not ones we know", RefusalKind::invalid_argument},
      {"no leader is known yet", RefusalKind::failed_precondition},
      {"Only An Admin", RefusalKind::failed_precondition},
  };
  for (const auto& k : cases) {
    const Refusal r = refusal_of_text(k.text);
    EXPECT_EQ(r.kind, k.kind) << k.text;
    EXPECT_EQ(r.message, k.text);
  }
}

TEST(Refusal, Statuses) {
  const std::pair<RefusalKind, int> statuses[] = {
      {RefusalKind::invalid_argument, 400}, {RefusalKind::not_found, 404},     {RefusalKind::failed_precondition, 400},
      {RefusalKind::permission_denied, 403}, {RefusalKind::unimplemented, 501}, {RefusalKind::internal, 500},
      {RefusalKind::unavailable, 503}};
  for (auto [kind, status] : statuses) EXPECT_EQ(http_status(kind), status) << kind_text(kind);
  EXPECT_EQ(kind_text(RefusalKind::failed_precondition), "failed_precondition");
}

}  // namespace
}  // namespace tavrin::service::people
