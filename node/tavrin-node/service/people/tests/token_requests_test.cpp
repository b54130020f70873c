// Token request records: their JSON form, and the list of open requests kept on a computer.
#include "tavrin/service/people/token_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cluster_fixture.hpp"
#include "tavrin/common/json_io.hpp"

namespace tavrin::service::people {
namespace {

using namespace fixture;

// Exercises token requests at three levels: single records read from and written to JSON, the
// plain list functions, and OpenRequests, which holds the list between calls. Text goes through
// from_json or read_request_list, and an already parsed value goes through read_request_values.
// The list rules are run on bare vectors first, then through OpenRequests, where a Cluster
// supplies the members and audit entries that decide which asks stay. Each time is passed in as
// plain milliseconds, so the results do not depend on the real clock.
TEST(RequestJson, ObjectAndArrayFormsRead) {
  const Request want{"ab", 12, "more please", -5};
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"object", R"({"member":"ab","tokens":12,"reason":"more please","at_ms":-5})"},
      {"object in another order",
       R"({"at_ms":-5,"reason":"more please","tokens":12,"member":"ab"})"},
      {"array in field order", R"(["ab",12,"more please",-5])"},
      {"extra member passed over",
       R"({"member":"ab","tokens":12,"reason":"more please","at_ms":-5,"x":[1]})"},
  };
  for (const auto& k : cases) {
    auto r = json::from_json<Request>(k.text);
    ASSERT_TRUE(r.has_value()) << k.what << ": " << r.error().message;
    EXPECT_EQ(*r, want) << k.what;
  }
  EXPECT_EQ(json::to_json(want),
            R"({"member":"ab","tokens":12,"reason":"more please","at_ms":-5})");
}

// The two big numbers sit one past their limits: 18446744073709551616 is 2^64, and
// 9223372036854775808 is 2^63. A reader that wrapped or rounded them would accept the record with
// a wrong value.
TEST(RequestJson, BadRecordsFailNamingTheFieldOrCount) {
  struct Case {
    const char* what;
    const char* text;
    const char* names;  // a word the error must hold
  } cases[] = {
      {"missing reason", R"({"member":"ab","tokens":1,"at_ms":0})", "reason"},
      {"member given twice", R"({"member":"ab","member":"cd","tokens":1,"reason":"","at_ms":0})",
       "member"},
      {"negative tokens", R"({"member":"ab","tokens":-1,"reason":"","at_ms":0})", "-1"},
      {"fractional tokens", R"({"member":"ab","tokens":2.5,"reason":"","at_ms":0})", "2.5"},
      {"tokens beyond 64 bits",
       R"({"member":"ab","tokens":18446744073709551616,"reason":"","at_ms":0})", ""},
      {"at_ms beyond signed 64 bits",
       R"({"member":"ab","tokens":1,"reason":"","at_ms":9223372036854775808})", ""},
      {"member of the wrong type", R"({"member":7,"tokens":1,"reason":"","at_ms":0})", "string"},
      {"three elements", R"(["ab",1,""])", "3"},
      {"five elements", R"(["ab",1,"",0,0])", ""},
      {"a string", R"("ab")", ""},
  };
  for (const auto& k : cases) {
    auto r = json::from_json<Request>(k.text);
    ASSERT_FALSE(r.has_value()) << k.what;
    // An empty word is found at position 0 of whatever message there is, so rows with "" check
    // only that reading fails.
    EXPECT_NE(r.error().message.find(k.names), std::string::npos)
        << k.what << ": " << r.error().message;
  }
}

// A list is read whole or not at all, so a caller never gets the good part of a damaged list.
TEST(RequestJson, OneBadElementFailsTheList) {
  // One list may mix both record forms, here an array followed by an object.
  auto good =
      read_request_list(R"([["ab",1,"",0],{"member":"cd","tokens":2,"reason":"r","at_ms":3}])");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 2u);
  // The second element has no reason; the sound first element is not given back either.
  EXPECT_FALSE(read_request_list(R"([["ab",1,"",0],{"member":"cd","tokens":2,"at_ms":3}])"));
  // A lone record is not taken as a list of one.
  EXPECT_FALSE(read_request_list(R"({"member":"cd","tokens":2,"reason":"r","at_ms":3})"));
  auto value =
      nlohmann::ordered_json::parse(R"([{"tokens":2,"member":"cd","reason":"r","at_ms":3}])");
  // The parsed value is held to the same field rules as text, so 2.5 tokens fails here too.
  auto from_value = read_request_values(value);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->at(0), (Request{"cd", 2, "r", 3}));
  EXPECT_FALSE(read_request_values(
      nlohmann::ordered_json::parse(R"([{"tokens":2.5,"member":"cd","reason":"r","at_ms":3}])")));
}

TEST(OpenRequests, AskingAgainWithinAMinuteIsRefused) {
  OpenRequests open;
  ASSERT_TRUE(open.add({"a", 1, "first", 100'000}));
  // This comes 59,999 ms after the first ask, one short of the minute.
  auto again = open.add({"a", 2, "again", 159'999});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "you asked a moment ago");
  EXPECT_EQ(again.error().kind, ErrorKind::Refused);
  // An entry later than the new ask counts too.
  EXPECT_FALSE(open.add({"a", 2, "clock went back", 10'000}));
  // The minute is counted per member, so another member may ask 1 ms after the first.
  ASSERT_TRUE(open.add({"b", 1, "other member", 100'001}));
  // A minute later the new ask replaces the member's earlier one, at the end of the list.
  ASSERT_TRUE(open.add({"a", 3, "a minute on", 160'000}));
  // Neither refused ask left a trace. Had the one at 159,999 been stored, the ask at 160,000 would
  // have come 1 ms after it and been refused.
  EXPECT_EQ(open.list(), (std::vector<Request>{{"b", 1, "other member", 100'001},
                                               {"a", 3, "a minute on", 160'000}}));
}

// The list rules on their own: the minute between a member's asks, one ask per member, 500 at most.
TEST(TokenRequestList, AddsReplacesRefusesAndCaps) {
  using List = std::vector<Request>;
  List full;  // 500 asks of other members
  for (int i = 0; i < 500; ++i) full.push_back({"m" + std::to_string(i), 1, "", i});
  List full_with_a = full;
  // The member's ask sits in the middle, so replacing it must leave the front entry alone and move
  // the new ask to the back.
  full_with_a[250] = {"a", 1, "kept", 100'000};
  struct Case {
    const char* what;
    List before;
    Request ask;
    bool taken;
    List after;  // empty: compare only the size below
    std::size_t size;
  };
  const Request kept{"a", 1, "kept", 100'000};
  const std::vector<Case> cases{
      {"59,999 ms later", {kept}, {"a", 2, "again", 159'999}, false, {kept}, 1},
      {"60,000 ms later replaces",
       {kept},
       {"a", 2, "later", 160'000},
       true,
       {{"a", 2, "later", 160'000}},
       1},
      {"dated before the kept one", {kept}, {"a", 2, "clock went back", 1'000}, false, {kept}, 1},
      {"another member at the same moment",
       {kept},
       {"b", 3, "me too", 100'000},
       true,
       {kept, {"b", 3, "me too", 100'000}},
       2},
      {"the 501st drops the oldest", full, {"new", 1, "", 1'000}, true, {}, 500},
      {"a member's new ask in a full list drops nothing else",
       full_with_a,
       {"a", 2, "again", 200'000},
       true,
       {},
       500},
  };
  for (const auto& c : cases) {
    // Works on a copy, because add_token_request changes the list it is given.
    List list = c.before;
    auto added = add_token_request(list, c.ask);
    EXPECT_EQ(added.has_value(), c.taken) << c.what;
    if (!added) EXPECT_EQ(added.error().message, "you asked a moment ago") << c.what;
    if (!c.after.empty()) EXPECT_EQ(list, c.after) << c.what;
    EXPECT_EQ(list.size(), c.size) << c.what;
    if (c.taken) EXPECT_EQ(list.back(), c.ask) << c.what;
  }
  List dropped = full;
  ASSERT_TRUE(add_token_request(dropped, {"new", 1, "", 1'000}));
  // The entry at the front, m0, made room for the new one.
  EXPECT_EQ(dropped.front().member, "m1");
  List replaced = full_with_a;
  ASSERT_TRUE(add_token_request(replaced, {"a", 2, "again", 200'000}));
  // The member's old ask goes before the cap is applied: 500 less 1 plus 1 is 500, so m0 stays.
  // Capping first would lose m0 for nothing.
  EXPECT_EQ(replaced.front().member, "m0");
  EXPECT_EQ(std::ranges::count(replaced, std::string("a"), &Request::member), 1);

  // Built by hand with two asks of one member, to show that removal takes every entry of the
  // member and not just the first.
  List some{kept, {"b", 3, "", 5}, {"a", 4, "", 6}};
  remove_member_requests(some, "a");
  EXPECT_EQ(some, (List{{"b", 3, "", 5}}));
  remove_member_requests(some, "nobody");
  EXPECT_EQ(some.size(), 1u);
}

TEST(OpenRequests, KeepsAtMostFiveHundredDroppingTheOldest) {
  OpenRequests open;
  // Every ask has its own member; a repeated one would meet the minute rule before the cap.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(open.add({"m" + std::to_string(i), 1, "", i}));
  const auto list = open.list();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().member, "m1");
  EXPECT_EQ(list.back().member, "m500");
}

TEST(OpenRequests, TrimsOldRemovedAndAnsweredNewestFirst) {
  Cluster c;
  const Device a = c.join(kUserRights), b = c.join(kUserRights), gone = c.join(kUserRights),
               d = c.join(kUserRights);
  const std::int64_t now = 1'000'000'000'000;
  OpenRequests open;
  // 259,200,000 ms is three days of 86,400,000. An ask of exactly that age is dropped, while the
  // next one, 1 ms younger, stays.
  ASSERT_TRUE(open.add({a.id, 1, "exactly three days old", now - 259'200'000}));
  ASSERT_TRUE(open.add({b.id, 2, "a millisecond younger", now - 259'199'999}));
  ASSERT_TRUE(open.add({gone.id, 3, "of a removed member", now - 10}));
  ASSERT_TRUE(open.add({d.id, 4, "before the gift", now - 500}));
  // Adding takes no cluster state, so an unknown member's ask is accepted here and filtered out
  // only when the list is asked for.
  ASSERT_TRUE(open.add({"not-a-member", 5, "", now - 1}));
  c.state.members.erase(gone.id);
  // A gift names its member by the first ten characters of the id. At now - 400 it is later than
  // the ask at now - 500, and so answers it.
  c.state.audit.push_back({now - 400, "admin", "Gave " + d.id.substr(0, 10) + " 100 tokens"});
  c.state.audit.push_back(
      {now - 300, "admin", "Gave " + b.id.substr(0, 9) + "x 100 tokens"});  // someone else

  // This call trims the stored list as well as returning it. Of five asks one is left: one is too
  // old, two are of non-members and one is answered.
  auto first = open.token_requests(c.state, now);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].reason, "a millisecond younger");

  // Dropped for good: the removed member coming back does not bring its ask back.
  c.state.members[gone.id] = {};
  // Only 200 ms after this member's former ask, yet accepted, because the call above dropped that
  // one from the store. The gift at now - 400 is earlier than this ask and does not answer it.
  ASSERT_TRUE(open.add({d.id, 6, "after the gift", now - 300}));
  auto second = open.token_requests(c.state, now);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].reason, "after the gift");
  EXPECT_EQ(second[1].reason, "a millisecond younger");
}

// Newest come first, but asks with the same time stay in the order they were added. Simply
// reversing the list would put "second" before "first".
TEST(OpenRequests, EqualTimesKeepArrivalOrder) {
  Cluster c;
  const Device a = c.join(kUserRights), b = c.join(kUserRights), d = c.join(kUserRights);
  OpenRequests open;
  ASSERT_TRUE(open.add({a.id, 1, "first", 50}));
  ASSERT_TRUE(open.add({b.id, 1, "second", 50}));
  ASSERT_TRUE(open.add({d.id, 1, "newest", 60}));
  auto list = open.token_requests(c.state, 100);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].reason, "newest");
  EXPECT_EQ(list[1].reason, "first");
  EXPECT_EQ(list[2].reason, "second");
}

TEST(OpenRequests, AnsweredMatchesTheGiftTextOfTheMember) {
  // The id is longer than ten characters, so the gift text holds only the start of it.
  const Request r{"0123456789abcdef", 1, "", 100};
  using E = consensus::state::Entry;
  // A gift in the same millisecond as the ask counts as its answer.
  EXPECT_TRUE(request_answered(r, {E{100, "x", "Gave 0123456789 5 tokens"}}));
  EXPECT_FALSE(request_answered(r, {E{99, "x", "Gave 0123456789 5 tokens"}}))
      << "a gift before the ask";
  // Eleven characters do not match, even though they too begin this member's id: the name must end
  // after the tenth.
  EXPECT_FALSE(request_answered(r, {E{100, "x", "Gave 0123456789a 5 tokens"}}));
  EXPECT_FALSE(request_answered(r, {E{100, "x", "gave 0123456789 5 tokens"}}));
  // An id shorter than ten characters is matched whole.
  EXPECT_TRUE(request_answered(Request{"abc", 1, "", 0}, {E{0, "x", "Gave abc 1 token"}}))
      << "a short member id";
}

}  // namespace
}  // namespace tavrin::service::people
