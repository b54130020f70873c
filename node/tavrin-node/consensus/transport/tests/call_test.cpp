/*
 * Pins the JSON text form of Raft calls and answers without starting any member or network. Each
 * accepted text is parsed and written again, and the result has to equal the input exactly, so
 * member order, nulls and left-out members all count. The second test hands each parser texts it
 * has to refuse.
 */
#include <gtest/gtest.h>

#include "tavrin/consensus/transport/call.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary
namespace {

TEST(RaftCalls, TextsReadAndWriteBack) {
  // Texts that read and write back unchanged.
  for (
      const char* text : {
          R"({"Append":{"vote":{"leader_id":{"term":5,"node_id":7},"committed":true},"prev_log_id":{"leader_id":{"term":5,"node_id":7},"index":41},"entries":[],"leader_commit":{"leader_id":{"term":5,"node_id":7},"index":41}}})",
          R"({"Vote":{"vote":{"leader_id":{"term":2,"node_id":3},"committed":false},"last_log_id":null}})",
          R"({"Vote":{"vote":{"leader_id":{"term":2,"node_id":3},"committed":false},"last_log_id":null,"pre_vote":true}})",
          R"({"Snapshot":{"vote":{"leader_id":{"term":1,"node_id":1},"committed":true},"meta":{"last_log_id":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},"snapshot_id":"0-1"},"offset":3,"data":[0,255,7],"done":true}})",
          R"({"RemoveNode":"00ff"})",
          R"({"Pass":{"to":"ab","call":{"RemoveNode":"cd"}}})",
      }) {
    // The text after ASSERT_TRUE is built only on failure, when c does hold an error; past it, *c
    // is valid. The two Vote texts without and with "pre_vote":true show that the writer leaves
    // the member out unless it is set.
    auto c = parse_call(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(call_json(*c), text);
  }
  // Answers nest an Ok or Err inside the call's name, except Refused, which carries its text
  // directly.
  for (
      const char* text : {
          R"({"Append":{"Ok":{"PartialSuccess":null}}})",
          R"({"Append":{"Ok":"Success"}})",
          R"({"Append":{"Err":{"Fatal":"Stopped"}}})",
          R"({"Vote":{"Ok":{"vote":{"leader_id":{"term":2,"node_id":3},"committed":false},"vote_granted":true,"last_log_id":null}}})",
          R"({"Snapshot":{"Err":{"APIError":{"SnapshotMismatch":{"expect":{"id":"a","offset":0},"got":{"id":"b","offset":9}}}}}})",
          R"({"Write":{"Ok":null}})",
          R"({"RemoveNode":{"Err":"no leader is known yet"}})",
          R"({"Refused":"not a member"})",
      }) {
    auto a = parse_answer(text);
    ASSERT_TRUE(a) << text << ": " << a.error().message;
    EXPECT_EQ(answer_json(*a), text);
  }
  // A round trip would also pass if parser and writer shared the same wrong field, so these checks
  // look into the parsed value.
  auto partial = parse_answer(R"({"Append":{"Ok":{"PartialSuccess":null}}})");
  EXPECT_EQ(std::get<answer::Append>(partial->v).result->kind,
            AppendEntriesResponse::Kind::PartialSuccess);
  EXPECT_EQ(std::get<answer::RemoveNode>(
                parse_answer(R"({"RemoveNode":{"Err":"no leader is known yet"}})")->v)
                .error,
            "no leader is known yet");

  // A Pass may carry members it does not know; a trailing newline is white space.
  auto via = parse_call("{\"Pass\":{\"via\":1,\"to\":\"ab\",\"call\":{\"RemoveNode\":\"cd\"}}}\n");
  ASSERT_TRUE(via) << via.error().message;
  // The target is still read although an unknown member stands before it.
  EXPECT_EQ(std::get<call::Pass>(via->v).to, "ab");

  // A Write carries a whole command.
  auto write = parse_call(R"({"Write":{"SetName":"x"}})");
  ASSERT_TRUE(write) << write.error().message;
  EXPECT_EQ(call_json(*write), R"({"Write":{"SetName":"x"}})");
}

TEST(RaftCalls, RefusedTexts) {
  // Unknown members are tolerated in a Pass, but a repeated "call" is refused even when both
  // copies are equal.
  for (const char* text : {
           R"({"Refused":"x"})",                        // an answer, not a call
           R"({"Pass":{"call":{"RemoveNode":"cd"}}})",  // no target
           R"({"Pass":{"to":"ab","call":{"RemoveNode":"cd"},"call":{"RemoveNode":"cd"}}})",
           R"({"RemoveNode":"a","Vote":{}})",  // two variants
           R"({"Write":{"NoSuchCommand":1}})",
           R"({"RemoveNode":"a"} {"RemoveNode":"b"})",  // a second value
           "",
       })
    EXPECT_FALSE(parse_call(text)) << text;
  // A known name is not enough: Write takes null under Ok, so 0 is refused, and APIError, accepted
  // for Snapshot above, is refused for Append.
  for (const char* text : {
           R"({"Pass":"x"})",
           R"({"Append":"Ok"})",
           R"({"Append":{"Err":{"APIError":null}}})",  // append and vote calls have no refusal of
                                                       // their own
           R"({"Write":{"Ok":0}})",
       })
    EXPECT_FALSE(parse_answer(text)) << text;
}

}  // namespace
}  // namespace tavrin::consensus::transport
