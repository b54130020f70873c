// Refusal kinds: the statuses they answer with.
#include "tavrin/service/people/refusal.hpp"

#include <gtest/gtest.h>

namespace tavrin::service::people {
namespace {

// Callers see these numbers, so the table pins each one. Two kinds share status 400, which means
// the status alone does not tell them apart; the kind's text does.
TEST(Refusal, Statuses) {
  const std::pair<RefusalKind, int> statuses[] = {
      {RefusalKind::invalid_argument, 400},    {RefusalKind::not_found, 404},
      {RefusalKind::failed_precondition, 400}, {RefusalKind::permission_denied, 403},
      {RefusalKind::unimplemented, 501},       {RefusalKind::internal, 500},
      {RefusalKind::unavailable, 503}};
  // The kind's text is added to the message so that a failure names its row.
  for (auto [kind, status] : statuses) EXPECT_EQ(http_status(kind), status) << kind_text(kind);
  EXPECT_EQ(kind_text(RefusalKind::failed_precondition), "failed_precondition");
}

}  // namespace
}  // namespace tavrin::service::people
