// A question of the cluster on this head, and its answer cut at the question's stop texts.
#include "tavrin/ring/head_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "tavrin/ring/engine.hpp"
#include "tavrin/ring/head_text.hpp"

namespace tavrin::ring {

namespace {

// Runs one question on the head and streams its answer out through a step sink. run_head_request
// settles the limits and the prompt, then gives answer_on_head a sink that feeds an
// AnswerListener. The listener keeps the whole answer text and an offset up to which it was sent,
// and holds back a tail that may still grow into a stop text. Its state sits behind said_mutex_,
// and finish has to follow the last piece, since it lets that tail go before the done step closes
// the stream.
constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t capped_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min(n, kU32Limit));
}

// UTF-8 continuation bytes have 10 as their top bits: in C3 A9 the second byte matches and the
// first does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a byte offset of `text` back to the first byte of the character it falls in.
std::size_t character_start(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

}  // namespace

AnswerListener::AnswerListener(std::vector<std::string> stop, AskStepSink steps)
    : steps_(std::move(steps)) {
  for (auto& s : stop) {
    // An empty stop text would be found at offset 0 and end the answer before its first character.
    if (s.empty()) continue;
    longest_ = std::max(longest_, s.size());
    stop_.push_back(std::move(s));
  }
}

bool AnswerListener::pass(std::string text) {
  // Without a sink each piece counts as taken, so the answer is still generated and its tokens
  // still counted.
  if (!steps_) return true;
  v1::AskResponse step;
  step.set_piece(std::move(text));
  return steps_(std::move(step));
}

bool AnswerListener::emit_answer_piece(std::string_view piece) {
  std::lock_guard said(said_mutex_);
  if (stopped_) return false;
  text_.append(piece);
  std::optional<std::size_t> first;
  // The earliest match wins, whatever the order of the list: with stops Y and X, the text abXcY is
  // cut at 2, not at 4.
  for (const auto& s : stop_) {
    const auto at = text_.find(s);
    if (at != std::string::npos && (!first || at < *first)) first = at;
  }
  if (first) {
    // A stop text that begins inside a character (only possible with a malformed stop text) cuts
    // before the whole character.
    const std::size_t f = character_start(text_, *first);
    if (sent_ < f) (void)pass(text_.substr(sent_, f - sent_));
    sent_ = f;
    stopped_ = true;
    return false;
  }
  // Enough is held that a stop text split over pieces never goes out in part. With the stop END
  // two bytes stay back: helloEN sends hello, and a following D completes the match at 5.
  const std::size_t hold = longest_ == 0 ? 0 : longest_ - 1;
  std::size_t i = text_.size() > hold ? text_.size() - hold : 0;
  i = character_start(text_, i);
  if (sent_ < i) {
    const bool taken = pass(text_.substr(sent_, i - sent_));
    sent_ = i;
    if (!taken) {
      // Nobody reads the answer any more: its generation ends and its cells go back.
      stopped_ = true;
      return false;
    }
  }
  return true;
}

void AnswerListener::finish() {
  std::lock_guard said(said_mutex_);
  // After a stop nothing more may go out; otherwise the held tail is sent, since no further text
  // can complete a stop.
  if (stopped_ || sent_ >= text_.size()) return;
  (void)pass(text_.substr(sent_));
  sent_ = text_.size();
}

bool AnswerListener::stopped() const {
  std::lock_guard said(said_mutex_);
  return stopped_;
}

AskerScope queued_steps_scope(std::string key, AskStepSink steps) {
  auto on_queued = std::make_shared<std::function<void(std::size_t)>>(
      [steps = std::move(steps)](std::size_t ahead) {
        if (!steps) return;
        v1::AskQueued queued;
        queued.ahead = capped_u32(static_cast<std::uint64_t>(ahead));
        v1::AskResponse step;
        step.set_queued(queued);
        (void)steps(std::move(step));
      });
  return AskerScope{std::move(key), std::move(on_queued)};
}

std::string plain_prompt(const std::vector<v1::ChatMessage>& messages) {
  std::string out;
  // A single user message Hi gives the line "user: Hi" and then an open "assistant:" for the model
  // to continue.
  for (const auto& m : messages) out += m.role + ": " + m.content + "\n";
  out += "assistant:";
  return out;
}

v1::AskDone answer_done(const HeadResult& result) {
  v1::AskDone done;
  done.prompt_tokens = result.prompt_tokens;
  done.generated_tokens = capped_u32(result.tokens.size());
  done.ttft_ms = static_cast<float>(duration_ms(result.first_token));
  done.tpot_ms = result.average_gap ? static_cast<float>(duration_ms(*result.average_gap)) : 0.0f;
  done.paths = 1;
  done.agreed = 1;
  return done;
}

Task<Result<std::uint64_t>> run_head_request(RingHandlePtr handle, v1::AskRequest request,
                                             AskStepSink steps, AskerScope asker) {
  if (!handle || !handle->context) co_return fail("no ring runs here");
  const std::uint32_t limit = request_context_limit(*handle);
  // Zero asks for the whole limit: with a limit of 4096, 0 and 9000 both give 4096, while 100
  // stays 100.
  const std::uint32_t max_tokens =
      request.max_tokens == 0 ? limit : std::min(request.max_tokens, limit);
  auto listener = std::make_shared<AnswerListener>(request.stop, steps);

  SamplingSettings sampling;
  sampling.seed = request.seed;
  // NaN needs its own test, because NaN < 0 is false and would let it through.
  sampling.temperature =
      (std::isnan(request.temperature) || request.temperature < 0) ? 0.0f : request.temperature;
  sampling.top_k = 0;
  sampling.top_p = 1.0f;
  sampling.min_p = 0;

  std::string prompt = request.prompt;
  bool add_special = true;
  // When there are messages, they replace request.prompt altogether.
  if (!request.messages.empty()) {
    const auto& windows = handle->context->windows;
    auto head = std::find_if(windows.begin(), windows.end(),
                             [](const WindowSpec& w) { return w.window.begin == 0; });
    if (head == windows.end()) co_return fail("the head holds no window at layer 0");
    std::vector<engine_host::ChatMessage> messages;
    messages.reserve(request.messages.size());
    for (const auto& m : request.messages) messages.push_back({m.role, m.content});
    auto templated =
        co_await handle->context->calls->chat_template(head->shard, std::move(messages));
    if (!templated) co_return std::unexpected(templated.error());
    // A failed call has already returned above; an empty inner value means that the model has no
    // template.
    if (*templated) {
      prompt = std::move(**templated);
      add_special = false;
    } else {
      // exchange returns the old value, so one question per context logs this even when several
      // arrive together.
      if (!handle->context->told_no_template.exchange(true))
        spdlog::info(
            "the model has no chat template: its questions are written as plain text, one line a "
            "message");
      prompt = plain_prompt(request.messages);
    }
  }

  // The sink shares ownership of the listener, and its false return carries a stop back to the
  // generation.
  AnswerSink sink = [listener](std::string_view piece) {
    return listener->emit_answer_piece(piece);
  };
  auto result = co_await answer_on_head(handle, std::move(prompt), sampling, max_tokens,
                                        add_special, std::move(sink), std::move(asker));
  if (!result) co_return std::unexpected(result.error());
  // This comes before the done step, so that the held tail is not sent after the closing message.
  listener->finish();
  const v1::AskDone done = answer_done(*result);
  if (steps) {
    v1::AskResponse step;
    step.set_done(done);
    (void)steps(std::move(step));
  }
  // Widening the first operand makes the sum 64-bit, so two large counts cannot wrap.
  co_return static_cast<std::uint64_t>(done.prompt_tokens) + done.generated_tokens;
}

}  // namespace tavrin::ring
