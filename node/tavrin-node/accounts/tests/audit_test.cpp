// The audit's CSV texts and its view of the cluster state.
#include "tavrin/accounts/audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tavrin::accounts;

TEST(Audit, CsvTexts) {
  const std::int64_t t = 1741183629000;  // 2025-03-05T14:07:09Z
  // The times cover a whole second, one with milliseconds and one before 1970, where -1 still
  // gives 23:59:59.999. A comma or a quote puts the text in quotes, but a lone carriage return
  // does not.
  std::vector<AuditEntry> entries = {
      {t, "ab", "a,b"}, {t + 120, "cd", "x\"y"}, {t, "ef", "plain\rtext"}, {-1, "gh", "old"}};
  EXPECT_EQ(changes_csv_text(entries),
            "when,by,what\n2025-03-05T14:07:09+00:00,ab,\"a,b\"\n2025-03-05T14:07:09.120+00:00,cd,"
            "\"x\"\"y\"\n"
            "2025-03-05T14:07:09+00:00,ef,plain\rtext\n1969-12-31T23:59:59.999+00:00,gh,old\n");
  EXPECT_EQ(changes_csv_text({}), "when,by,what\n");
  // A time too far off for a date gives an empty text, not a wrong year.
  EXPECT_EQ(rfc3339_ms(INT64_MAX), "");
  // Day 20152 counts from 1970-01-01 and is 2025-03-05. The members go in as bb, aa and must come
  // out sorted.
  UsageBook usage{{20152, {{"bb", 5}, {"aa", 7}}}};
  EXPECT_EQ(usage_csv_text(usage), "day,member,tokens\n2025-03-05,aa,7\n2025-03-05,bb,5\n");
  // The time is 09:04:59, so the seconds are dropped and not rounded up.
  EXPECT_EQ(report_time_text(1741165499), "5 Mar 2025, 09:04 UTC");

  std::string own = "0123456789abcdef";
  // The first entry stays because own made it, the second because its text carries own's first ten
  // characters.
  std::vector<AuditEntry> view = {
      {1, own, "mine"}, {2, "other", "names 0123456789 here"}, {3, "other", "not me"}};
  UsageBook book{{1, {{own, 3}, {"other", 4}}}, {2, {{"other", 9}}}};
  narrow_audit_view(own, view, book);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1].unix_ms, 2);
  // Day 2 held only the other member, so it leaves no row at all.
  EXPECT_EQ(usage_csv_text(book), "day,member,tokens\n1970-01-02," + own + ",3\n");
}

TEST(Audit, ViewOfTheClusterState) {
  auto state = tavrin::consensus::state::empty_cluster_state();
  const std::string admin(64, 'a'), user(64, 'b'), gone(64, 'c');
  state.members[admin] = {};
  state.members[user] = {};
  state.people[admin].role = tavrin::consensus::state::Role::Admin;
  state.people[user].role = tavrin::consensus::state::Role::User;
  state.audit = {{1741183629000, admin, "added " + user.substr(0, 10)},
                 {1741183629500, admin, "renamed the cluster"}};
  state.usage[20152] = {{admin, 10}, {user, 20}};
  auto all = audit_csv_view(state, admin, std::nullopt);
  // Three line ends are the header and two rows: an admin's view is not narrowed.
  EXPECT_EQ(std::count(all.changes_csv.begin(), all.changes_csv.end(), '\n'), 3);
  EXPECT_EQ(std::count(all.usage_csv.begin(), all.usage_csv.end(), '\n'), 3);
  auto mine = audit_csv_view(state, user, std::nullopt);
  EXPECT_EQ(mine.changes_csv,
            "when,by,what\n2025-03-05T14:07:09+00:00," + admin + ",added bbbbbbbbbb\n");
  EXPECT_EQ(mine.usage_csv, "day,member,tokens\n2025-03-05," + user + ",20\n");
  // A device that has left is narrowed like a user, whatever its person record says.
  state.people[gone].role = tavrin::consensus::state::Role::Admin;
  // This id has a person record but is not in members, so its Admin role counts for nothing. Only
  // the headers are left.
  auto left = audit_csv_view(state, gone, std::nullopt);
  EXPECT_EQ(left.changes_csv, "when,by,what\n");
  EXPECT_EQ(left.usage_csv, "day,member,tokens\n");
}
