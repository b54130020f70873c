#pragma once
// How one who asks learns that a question waits in this head's queue: the notifier holds its own
// sender of the question's answer channel and posts a Queued step there (the number of waiters
// ahead) each time the head's step budget queues one of the question's ring steps. The step
// travels with the answer's pieces, in the order posted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tavrin/api/step_channel.hpp"
#include "tavrin/v1/ask.hpp"

namespace tavrin::ring {

using AskStepChannel = api::StepChannel<v1::AskResponse>;

// A notifier counts as one sender of the channel: while it lives, the answer stream cannot end.
// Share it (std::shared_ptr) between the question and the step budget; the last owner to let go
// releases the sender. Calls never wait, may come from any thread and never fail.
class QueuedNotifier {
 public:
  explicit QueuedNotifier(AskStepChannel::Sender sender) : sender_(std::move(sender)) {}
  QueuedNotifier(const QueuedNotifier&) = delete;
  QueuedNotifier& operator=(const QueuedNotifier&) = delete;
  // The one moved from holds no sender any more, and its calls post nothing.
  QueuedNotifier(QueuedNotifier&& other) noexcept
      : sender_(std::exchange(other.sender_, std::nullopt)) {}
  QueuedNotifier& operator=(QueuedNotifier&&) = delete;

  // Posts one Queued step; a stream already dropped discards it without a word.
  void operator()(std::uint64_t ahead) const;
  // Lets the sender go now.
  void release() { sender_.reset(); }

 private:
  std::optional<AskStepChannel::Sender> sender_;
};

// The count as the step carries it: saturates at the largest unsigned 32-bit value.
std::uint32_t clamp_ahead(std::uint64_t ahead);

// Posts one Queued step with `ahead` clamped.
void notify_queued(const QueuedNotifier& notifier, std::uint64_t ahead);
// The notifier handed over for a last call: posts in the same way, then releases its sender at
// once.
void notify_queued(QueuedNotifier&& notifier, std::uint64_t ahead);

// A new notifier on its own sender of the channel, shared, in the callable form that the head's
// step budget calls with the number of waiters ahead.
std::shared_ptr<std::function<void(std::size_t)>> queued_notifier_callback(
    AskStepChannel::Sender sender);

}  // namespace tavrin::ring
