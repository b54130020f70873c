#pragma once
// The decisions of one request around the ring on its head, apart from sockets, engines and
// clocks: which frames it keeps until the ring answers them and sends again after a take-over,
// what an arriving frame asks of the head (run it, forward it, fork a cache, end the answer), what
// the end of the next link means for the answer, and what a step cost. Events go in (a frame
// arrived, a step answered, the next link lost, the time), actions come out; the request's task
// carries them out on its links and engine.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/take_over.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::ring {

// The text of a failure of kind Lost: a node no longer holds a kept conversation's cache.
inline constexpr std::string_view kCacheMissingText =
    "a node of the ring no longer holds the conversation's cache";

class HeadRingCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Setup {
    std::uint64_t request = 0;
    std::uint32_t layer_count = 0;     // the model's layers; layer layer_count is the output head
    std::vector<LayerWindow> windows;  // the head's windows, by their index in the context
    std::uint32_t prompt_tokens = 0;
    DType wire = DType::F16;
    std::uint32_t hidden_size = 0;
  };
  explicit HeadRingCore(Setup setup) : setup_(std::move(setup)) {}

  // A frame to write to the next node on the stream of `layer`: for the first time, once more
  // after a take-over (flagged kResent), or as the frame whose write failed before the take-over.
  struct Send {
    enum class How { first, resend, after_failed_write };
    HiddenFrameHeader header;
    std::uint32_t layer = 0;
    Bytes payload;
    How how = How::first;
  };

  // ---- Frames the head sends.
  // Keeps a frame until the ring answers for it; false when an equal frame (the same layer,
  // position and kind) is kept already: a frame that a middle window forwards a second time
  // after a take-over further on is kept once.
  bool keep_sent(const HiddenFrameHeader& header, std::uint32_t layer, const Bytes& payload);
  // Every frame the ring has not answered, oldest first, to go to the link that took over; with
  // `last_unwritten` the newest is the one whose write failed.
  std::vector<Send> unanswered(bool last_unwritten) const;
  bool nothing_unanswered() const { return sent_.empty(); }

  // ---- The next link ended (a marker the head's watchers put in the request's route), or a
  // write to it failed.
  struct LinkLost {
    // send_again: on the link as it is (a send that fails takes it over); take_over: the next
    // node's replica takes the link over first; dial_again: the next node is dialled anew first,
    // as at the request's start, waiting for its ring from `not_ready_since` on.
    enum class Then { nothing, end, send_again, take_over, dial_again } then = Then::nothing;
    bool close_next = false;      // the old link is closed ("gone") first
    Error error{};                // with end
    std::vector<Send> sends;      // with send_again, take_over and dial_again
    TimePoint not_ready_since{};  // with dial_again
  };
  // `marker_takeovers`: the take-over count the marker was posted for; `takeovers`: the link's now.
  // `not_ready`: the time the head found the link closed by a next node that runs no ring yet
  // (whose ring was still starting when it took the link), when it was closed so.
  LinkLost next_link_lost(std::uint32_t marker_takeovers, std::uint64_t takeovers, NextLinkEnd end,
                          std::string broken_reason, std::optional<TimePoint> not_ready = {});
  // A write to the next link failed with `reason`; `newly_kept`: the frame written was kept by it.
  LinkLost write_failed(bool newly_kept, std::string reason, std::optional<TimePoint> not_ready);

  // ---- A frame of the request arrived from the ring on the head's window `window`.
  struct Arrival {
    enum class Then { ignore, forward_control, end, run } then = Then::ignore;
    Error error{};                           // with end
    std::optional<std::uint64_t> fork_from;  // with forward_control: fork the cache first
    std::uint32_t forward_layer = 0;         // with forward_control: the window's end layer
    bool sample = false;  // with run: the output head's answer is sampled with it
  };
  // `cached`: the head holds the request's cache on that window; `answered_tokens`: the answer's
  // tokens so far.
  Arrival frame_arrived(const HiddenFrameHeader& header, std::size_t window, const Bytes& payload,
                        bool cached, std::size_t answered_tokens);

  // ---- The head's engine ran an arrived frame on `window`.
  struct Ran {
    enum class Then { forward, prefill_answered, logits } then = Then::prefill_answered;
    HiddenFrameHeader forward;  // with forward: the header of the rows for the next node
    std::uint32_t forward_layer = 0;
  };
  Result<Ran> frame_ran(const HiddenFrameHeader& header, std::size_t window);

  // ---- The ring said nothing for kRingSilence.
  static Error ring_silent(std::chrono::seconds silence);

  // ---- Times: a step sent, the head's guess for it, its answer.
  void step_sent(TimePoint started) { sent_at_ = started; }
  void guessed(double seconds) { guess_seconds_ = seconds; }
  double guess_seconds() const { return guess_seconds_; }
  // The step's cost in seconds (the guess included) when the head timed it, from the answer's
  // arrival `now`; the step is no longer in flight.
  std::optional<double> step_answered(TimePoint now);

  // The position of the last frame the ring answered (the conversation the ring holds ends there).
  std::uint32_t last_position() const { return last_position_; }

 private:
  struct SentFrame {
    HiddenFrameHeader header;
    std::uint32_t layer = 0;
    Bytes payload;
  };
  bool is_middle(std::size_t window) const;
  // The next node closed the link as not ready at `now`: it is dialled again until kNotReadyWait
  // has passed since the first such close, then the answer ends with `reason`.
  LinkLost not_ready(TimePoint now, bool last_unwritten, std::string reason);

  Setup setup_;
  std::deque<SentFrame> sent_;
  std::uint32_t last_position_ = 0;
  std::optional<TimePoint> sent_at_;
  std::optional<TimePoint> not_ready_since_;
  double guess_seconds_ = 0;
};

}  // namespace tavrin::ring
