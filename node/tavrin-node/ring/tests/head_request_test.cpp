// A question on a head: the answer's pieces held back and cut at stop texts, Queued steps, and a
// whole question on a real engine answered as pieces and a Done step.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/ring/command.hpp"
#include "tavrin/ring/head_request.hpp"
#include "tavrin/test_support/fixture_model.hpp"

using namespace tavrin;
using namespace tavrin::ring;

namespace head_request_test {

struct Steps {
  std::vector<v1::AskResponse> got;
  bool open = true;
  AskStepSink sink() {
    return [this](v1::AskResponse step) {
      if (!open) return false;
      got.push_back(std::move(step));
      return true;
    };
  }
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    for (const auto& s : got)
      if (s.piece()) out.push_back(*s.piece());
    return out;
  }
  // The pieces sent from step `from` on.
  std::vector<std::string> pieces_from(std::size_t from) const {
    auto all = pieces();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::string text() const {
    std::string out;
    for (const auto& p : pieces()) out += p;
    return out;
  }
};

struct PieceCase {
  std::string name;
  std::vector<std::string> stop;
  std::vector<std::string> input;
  std::vector<std::vector<std::string>> passed;  // what each call passes on
  std::vector<bool> go_on;                       // what each call answers
  std::vector<std::string> at_end;               // what finish passes on
};

TEST(AnswerListener, PassesWhatCannotBecomeAStopText) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const std::vector<PieceCase> cases{
      {"a stop text split over pieces",
       {"STOP!"},
       {"abcde", "fST", "OP!xyz"},
       {{"a"}, {"bcd"}, {"ef"}},
       {true, true, false},
       {}},
      {"no stop texts",
       {},
       {"ab", "c", "d\xC3"},
       {{"ab"}, {"c"}, {"d\xC3"}},
       {true, true, true},
       {}},
      {"only empty stop texts", {"", ""}, {"ab", "cd"}, {{"ab"}, {"cd"}}, {true, true}, {}},
      {"the tail is held back and sent at the end", {"xyz"}, {"hello"}, {{"hel"}}, {true}, {"lo"}},
      // Holding back 1 byte of "ab" + é would cut é: the cut moves to its first byte.
      {"a character at the cut stays whole", {"xy"}, {"ab" + e}, {{"ab"}}, {true}, {e}},
      {"a text of one held-back character passes nothing", {"xy"}, {e}, {{}}, {true}, {e}},
      {"the earliest stop text wins", {"later", "soon"}, {"x soon y later"}, {{"x "}}, {false}, {}},
      {"a stop text inside one piece", {"END"}, {"answer END more"}, {{"answer "}}, {false}, {}},
      {"a stop text at the very start", {"END"}, {"END"}, {{}}, {false}, {}},
      {"after a stop nothing more passes", {"Q"}, {"aQ", "bcd"}, {{"a"}, {}}, {false, false}, {}},
  };
  for (const auto& c : cases) {
    Steps steps;
    AnswerListener listener(c.stop, steps.sink());
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      const auto before = steps.got.size();
      EXPECT_EQ(listener.emit_answer_piece(c.input[i]), c.go_on[i]) << c.name << " call " << i;
      EXPECT_EQ(steps.pieces_from(before), c.passed[i]) << c.name << " call " << i;
    }
    const auto before = steps.got.size();
    listener.finish();
    EXPECT_EQ(steps.pieces_from(before), c.at_end) << c.name;
  }
}

// A client that went away ends the answer's generation, so that its cells go back.
TEST(AnswerListener, AGoneReceiverEndsTheAnswer) {
  Steps steps;
  steps.open = false;
  AnswerListener listener({"zz"}, steps.sink());
  EXPECT_FALSE(listener.emit_answer_piece("hello"));
  EXPECT_TRUE(listener.stopped());
  EXPECT_FALSE(listener.emit_answer_piece("more"));
  listener.finish();
  EXPECT_TRUE(steps.got.empty());
}

TEST(HeadRequest, QueuedStepsCapTheNumberAhead) {
  Steps steps;
  const AskerScope scope = queued_steps_scope("key:k", steps.sink());
  EXPECT_EQ(scope.key, "key:k");
  ASSERT_TRUE(scope.on_queued);
  (*scope.on_queued)(3);
  (*scope.on_queued)(5'000'000'000ull);
  ASSERT_EQ(steps.got.size(), 2u);
  ASSERT_TRUE(steps.got[0].queued() && steps.got[1].queued());
  EXPECT_EQ(steps.got[0].queued()->ahead, 3u);
  EXPECT_EQ(steps.got[1].queued()->ahead, std::numeric_limits<std::uint32_t>::max());
}

TEST(HeadRequest, APlainPromptHoldsEveryMessageInOrder) {
  const std::vector<v1::ChatMessage> messages{{"system", "Use the tools."},
                                              {"user", "Hi"},
                                              {"assistant", "Hello"},
                                              {"tool", "{\"t\":21}"},
                                              {"user", "And?"}};
  EXPECT_EQ(plain_prompt(messages),
            "system: Use the tools.\nuser: Hi\nassistant: Hello\ntool: {\"t\":21}\nuser: "
            "And?\nassistant:");
}

TEST(HeadRequest, DoneCountsAndTimes) {
  HeadResult one;
  one.tokens = {7};
  one.prompt_tokens = 5;
  one.first_token = std::chrono::milliseconds(12);
  auto done = answer_done(one);
  EXPECT_EQ(done.generated_tokens, 1u);
  EXPECT_EQ(done.prompt_tokens, 5u);
  EXPECT_FLOAT_EQ(done.ttft_ms, 12.0f);
  EXPECT_EQ(done.tpot_ms, 0.0f);  // one token: no gap
  EXPECT_EQ(done.paths, 1u);
  EXPECT_EQ(done.agreed, 1u);
  one.average_gap = std::chrono::microseconds(2500);
  EXPECT_FLOAT_EQ(answer_done(one).tpot_ms, 2.5f);
}

// A real engine on the fixture model holding the whole model.
constexpr std::uint32_t kLayers = 4;

test_support::FixtureModel& model() {
  static test_support::FixtureModel m(kLayers, 23);
  return m;
}

RingSettings whole_model(const std::string& name) {
  RingSettings s;
  s.model = model().model.string();
  s.engine = engine_host::choose_engine_build(std::filesystem::path(TAVRIN_ENGINE_BIN_DIR) /
                                              "tavrin-engine")
                 .string();
  s.layers = {{0, kLayers + 1}};
  s.max_tokens = 512;
  s.chunk = 8;
  s.threads = 1;
  s.work = std::make_shared<WorkAccounting>();
  s.listen = *network::parse_socket_addr("127.0.0.1:0");
  s.key = model().dir / (name + ".key");
  return s;
}

struct QuestionRun {
  Result<std::uint64_t> used = fail("not run");
  Steps steps;
};

TEST(HeadRequest, AQuestionIsAnsweredAsPiecesThenDoneAndCutAtItsStopText) {
  const std::string prompt = "The quick brown fox jumps over the lazy dog";
  std::string stop;  // taken from the middle of the first answer
  asio::io_context io;
  auto body = [&]() -> Task<Result<std::vector<QuestionRun>>> {
    auto s = whole_model("question");
    auto b = co_await open_ring_endpoint(s);
    if (!b) co_return std::unexpected(b.error());
    s.next = network::PeerAddr{(*b)->endpoint->id(), (*b)->endpoint->local_addr()};
    auto head = co_await start_ring_head(s, *b);
    if (!head) co_return std::unexpected(head.error());
    std::vector<QuestionRun> runs(4);
    // 1. A plain prompt, greedy: a negative temperature samples as 0.
    v1::AskRequest plain;
    plain.prompt = prompt;
    plain.max_tokens = 12;
    plain.temperature = -1;
    const AskerScope nobody;
    runs[0].used = co_await run_head_request(*head, plain, runs[0].steps.sink(), nobody);
    // 2. A question as messages; the fixture has no chat template, so it is asked as the plain
    // prompt of all its messages, which 4. asks directly.
    v1::AskRequest chat;
    chat.max_tokens = 12;
    chat.messages = {{"system", "Be brief."}, {"user", prompt}, {"assistant", "something else"}};
    runs[1].used = co_await run_head_request(*head, chat, runs[1].steps.sink(), nobody);
    v1::AskRequest written = plain;
    written.prompt = plain_prompt(chat.messages);
    runs[3].used = co_await run_head_request(*head, written, runs[3].steps.sink(), nobody);
    // 3. Again, with a stop text taken from the middle of the first answer.
    const std::string whole = runs[0].steps.text();
    std::size_t from = whole.size() / 2;
    while (from > 0 && (static_cast<unsigned char>(whole[from]) & 0xC0) == 0x80) --from;
    std::size_t to = std::min(whole.size(), from + 3);
    while (to < whole.size() && (static_cast<unsigned char>(whole[to]) & 0xC0) == 0x80) ++to;
    stop = whole.substr(from, to - from);
    v1::AskRequest stopped = plain;
    stopped.stop = {"", stop};
    runs[2].used = co_await run_head_request(*head, stopped, runs[2].steps.sink(), nobody);
    (*b)->endpoint->close();
    co_return runs;
  };
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run_for(std::chrono::seconds(120));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the head hung";
  auto runs = f.get();
  ASSERT_TRUE(runs) << runs.error().message;

  // Pieces first, then exactly one Done step, last.
  for (auto& r : *runs) {
    ASSERT_TRUE(r.used) << r.used.error().message;
    ASSERT_FALSE(r.steps.got.empty());
    ASSERT_TRUE(r.steps.got.back().done());
    for (std::size_t i = 0; i + 1 < r.steps.got.size(); ++i) EXPECT_TRUE(r.steps.got[i].piece());
    const auto& done = *r.steps.got.back().done();
    EXPECT_EQ(*r.used, std::uint64_t{done.prompt_tokens} + done.generated_tokens);
    EXPECT_GT(done.prompt_tokens, 4u);
    EXPECT_EQ(done.paths, 1u);
  }
  const auto& first = (*runs)[0];
  const std::string whole = first.steps.text();
  ASSERT_GE(whole.size(), 2u) << "the fixture's answer is too short to cut";
  EXPECT_EQ(first.steps.got.back().done()->generated_tokens, 12u);
  EXPECT_EQ((*runs)[1].steps.text(), (*runs)[3].steps.text());

  // The stop text's first occurrence ends the answer; none of it is sent.
  const auto& cut = (*runs)[2];
  EXPECT_EQ(cut.steps.text(), whole.substr(0, whole.find(stop)));
  EXPECT_LE(cut.steps.got.back().done()->generated_tokens, 12u);
}

}  // namespace head_request_test
