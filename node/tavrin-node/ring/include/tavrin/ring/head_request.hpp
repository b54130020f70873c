#pragma once
// A question of the cluster answered by this head: its context limit and sampling, the prompt
// through the model's chat template, the answer as steps (pieces of text cut before the first
// stop text, then the final counts and timings), and the asker's place in the queue for cells.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/ring/cells.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/ring/task.hpp"
#include "tavrin/v1/ask.hpp"

namespace tavrin::ring {

// The prompt of a model without a chat template: every message in order as "role: content" on
// a line of its own (the system's and the tools' instructions included, so that nothing the
// client sent is dropped), then "assistant:" for the model to go on from.
std::string plain_prompt(const std::vector<v1::ChatMessage>& messages);

// Where a question's steps go; false when the receiver is gone (the step is dropped then, and the
// question still runs to its end).
using AskStepSink = std::function<bool(v1::AskResponse)>;

// The answer as it grows: passes on what cannot become a stop text any more, holds back the tail
// that still might, and never cuts a UTF-8 character in two. Safe to call from several tasks.
class AnswerListener {
 public:
  AnswerListener(std::vector<std::string> stop, AskStepSink steps);
  AnswerListener(const AnswerListener&) = delete;
  AnswerListener& operator=(const AnswerListener&) = delete;

  // Takes the next piece of the answer; false when generation should end: a stop text was found
  // (nothing of it, nor anything after it, is passed on), or the one who asked is gone.
  bool emit_answer_piece(std::string_view piece);
  // At the answer's end: passes on the held-back rest, unless a stop text ended the answer.
  void finish();
  bool stopped() const;

 private:
  // False when the receiver is gone.
  bool pass(std::string text);

  std::vector<std::string> stop_;  // the non-empty stop texts, in the question's order
  std::size_t longest_ = 0;
  AskStepSink steps_;
  mutable std::mutex said_mutex_;  // "said"
  std::string text_;
  std::size_t sent_ = 0;
  bool stopped_ = false;
};

// An asker scope whose waits in the queue for cells go to `steps` as Queued steps (the number
// ahead capped at 4,294,967,295).
AskerScope queued_steps_scope(std::string key, AskStepSink steps);

// The Done step of an answer: its token counts (each at most 4,294,967,295), the first token's
// time and the average gap in milliseconds (0 below two tokens), one path that agreed.
v1::AskDone answer_done(const HeadResult& result);

// Answers one question on this head: the steps go to `steps` as the answer grows, Queued steps
// through the scope's on_queued. Gives the tokens used (prompt plus generated, each counted at
// most 4,294,967,295), or the failure; nothing more is sent after a failure.
[[nodiscard]] Task<Result<std::uint64_t>> run_head_request(RingHandlePtr handle,
                                                           v1::AskRequest request,
                                                           AskStepSink steps, AskerScope asker);

}  // namespace tavrin::ring
