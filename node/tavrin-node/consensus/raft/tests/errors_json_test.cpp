/*
 * Checks the JSON form of the Raft error types in both directions. Literal texts are first read
 * with from_json, to pin down which shapes are accepted and how some refusals are worded. Errors
 * built in code are then written, read back and written again, and the two texts must agree. The
 * last case bounds how deeply a chain of causes may nest.
 */
#include <gtest/gtest.h>

#include "tavrin/common/json_testing.hpp"
#include "tavrin/consensus/raft/errors_json.hpp"
#include "tavrin/consensus/raft/wire.hpp"

using namespace tavrin;
using namespace tavrin::consensus::raft;

using json::bare;
using json::from_json;

TEST(RaftErrors, KindsAndRecords) {
  // A kind without content may be a plain name or a key holding null, but no other value: 0 is
  // refused. StorageError carries content, so its name alone is not enough.
  EXPECT_EQ(from_json<Fatal>(R"("Stopped")")->kind, Fatal::Kind::Stopped);
  EXPECT_EQ(from_json<Fatal>(R"({"Stopped":null})")->kind, Fatal::Kind::Stopped);
  EXPECT_EQ(bare(from_json<Fatal>(R"({"Stopped":0})").error().message),
            "invalid type: integer `0`, expected unit");
  EXPECT_FALSE(from_json<Fatal>(R"("StorageError")"));
  EXPECT_TRUE(bare(from_json<Fatal>(R"("Halted")").error().message)
                  .starts_with("unknown variant `Halted`, expected one of `StorageError`"));

  EXPECT_TRUE(from_json<Violation>(R"("LogsEmpty")"));
  EXPECT_FALSE(from_json<Violation>(R"("DirtyLog")"));
  // An unknown key such as extra is skipped, and the absent got reads as empty instead of failing.
  auto nf = from_json<Violation>(R"({"LogIndexNotFound":{"want":5,"extra":1}})");
  ASSERT_TRUE(nf) << nf.error().message;
  EXPECT_EQ(std::get<violation::LogIndexNotFound>(*nf).want, 5u);
  EXPECT_FALSE(std::get<violation::LogIndexNotFound>(*nf).got);
  // Snapshot may hold null, which leaves the snapshot empty, yet the key must still be there: the
  // loop below shows the bare name refused.
  auto snap = from_json<ErrorSubject>(R"({"Snapshot":null})");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->kind, ErrorSubject::Kind::Snapshot);
  EXPECT_FALSE(snap->snapshot);
  for (auto bare_name : {R"("Snapshot")", R"("Log")", R"("LogIndex")", R"("Apply")"})
    EXPECT_FALSE(from_json<ErrorSubject>(bare_name)) << bare_name;

  // The two texts differ only in verb, so the first failure can come from nothing else.
  EXPECT_EQ(bare(from_json<StorageError>(
                     R"({"IO":{"source":{"subject":"Store","source":{"msg":"m","context":[]}}}})")
                     .error()
                     .message),
            "missing field `verb`");
  EXPECT_TRUE(from_json<StorageError>(
      R"({"IO":{"source":{"subject":"Store","verb":"Read","source":{"msg":"m","context":[]}}}})"));
  auto chain = from_json<ErrorChain>(R"({"msg":"m","context":[]})");
  ASSERT_TRUE(chain);
  // These three may be left out of a link, whereas context is required even when it has no items.
  EXPECT_FALSE(chain->typ || chain->source || chain->backtrace);
  EXPECT_EQ(bare(from_json<ErrorChain>(R"({"msg":"m"})").error().message),
            "missing field `context`");
  EXPECT_FALSE(from_json<StorageError>(R"({"IO":{"source":{}},"Defensive":{"source":{}}})"));

  // Append and vote answers have no refusal of their own; a snapshot answer has one.
  EXPECT_FALSE(from_json<RaftError>(R"({"APIError":null})"));
  auto mismatch = from_json<SnapshotError>(
      R"({"APIError":{"SnapshotMismatch":{"expect":{"id":"a","offset":0},"got":{"id":"b","offset":7}}}})");
  ASSERT_TRUE(mismatch) << mismatch.error().message;
  EXPECT_EQ(std::get<SnapshotMismatch>(mismatch->error).got.offset, 7u);

  // A failure built by the store round-trips through its written form.
  ErrorChain cause = ErrorChain::of("ignored", "disk full");
  // For a Log subject only the log id reaches the text; the trailing 0 and {} belong to other
  // kinds and are not written.
  ErrorSubject subject{ErrorSubject::Kind::Log, LogId{{1, 2}, 3}, 0, {}};
  RaftError f{
      Fatal::of(storage_io_error(subject, ErrorVerb::Write, "StorageError", "put failed", cause))};
  json::Writer w;
  write_json(w, f);
  const std::string text = w.take();
  // The whole text is compared, so key order and explicit nulls count too. The cause sits as the
  // inner source with typ null, and its "ignored" argument appears nowhere.
  EXPECT_EQ(
      text,
      R"({"Fatal":{"StorageError":{"IO":{"source":{"subject":{"Log":{"leader_id":{"term":1,"node_id":2},"index":3}},)"
      R"("verb":"Write","source":{"typ":"StorageError","msg":"put failed","source":{"typ":null,"msg":"disk full",)"
      R"("source":null,"context":[],"backtrace":null},"context":[],"backtrace":null},"backtrace":null}}}}})");
  auto back = from_json<RaftError>(text);
  ASSERT_TRUE(back) << back.error().message;
  json::Writer w2;
  write_json(w2, *back);
  // Comparing texts covers every written field without needing equality on the error types.
  EXPECT_EQ(w2.take(), text);
  // Every violation written by the core reads back to the same text.
  for (Violation v : {Violation(violation::DirtyLog{LogId{{1, 1}, 4}, LogId{{1, 1}, 2}}),
                      Violation(violation::RangeNotHalfOpen{{Bound::Kind::Included, 3},
                                                            {Bound::Kind::Unbounded, 0}}),
                      Violation(violation::StoreLogsEmpty{}),
                      Violation(violation::PurgeNonApplied{std::nullopt, LogId{{2, 1}, 9}})}) {
    // The cases include a violation with no fields, an unbounded range end and an absent log id,
    // which all have to survive the trip.
    StorageError e{DefensiveError{ErrorSubject::logs(), v, std::nullopt}};
    auto written = wire::text(e);
    auto again = from_json<StorageError>(written);
    ASSERT_TRUE(again) << written << ": " << again.error().message;
    EXPECT_EQ(wire::text(*again), written);
  }
  // A very long line of causes is refused, not followed down the stack.
  std::string deep;
  // Each of the 200 links opens one brace and the second loop closes as many, so the text is well
  // formed and depth is the only reason to refuse it.
  for (int i = 0; i < 200; ++i) deep += R"({"msg":"m","context":[],"source":)";
  deep += "null";
  for (int i = 0; i < 200; ++i) deep += "}";
  EXPECT_EQ(bare(from_json<ErrorChain>(deep).error().message), "recursion limit exceeded");
}
