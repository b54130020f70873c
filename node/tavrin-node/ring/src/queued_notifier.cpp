// The Queued steps of a question that waits in this head's queue.
#include "tavrin/ring/queued_notifier.hpp"

#include <limits>

namespace tavrin::ring {

// Saturates instead of wrapping: 4294967296 would otherwise become 0 and tell the asker that
// nobody is ahead.
std::uint32_t clamp_ahead(std::uint64_t ahead) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ahead < most ? ahead : most);
}

void QueuedNotifier::operator()(std::uint64_t ahead) const {
  if (!sender_) return;
  v1::AskResponse step;
  step.set_queued(v1::AskQueued{.ahead = clamp_ahead(ahead)});
  (void)sender_->send(std::move(step));  // false: nobody reads the answer any more
}

void notify_queued(const QueuedNotifier& notifier, std::uint64_t ahead) { notifier(ahead); }

// For the last notice: an rvalue notifier is released once its step is sent.
void notify_queued(QueuedNotifier&& notifier, std::uint64_t ahead) {
  notifier(ahead);
  notifier.release();
}

std::shared_ptr<std::function<void(std::size_t)>> queued_notifier_callback(
    AskStepChannel::Sender sender) {
  // The callback shares one const notifier, so its calls take the overload that doesn't release,
  // and the sender lives until the last copy of the callback is gone.
  auto notifier = std::make_shared<const QueuedNotifier>(std::move(sender));
  return std::make_shared<std::function<void(std::size_t)>>([notifier](std::size_t ahead) {
    notify_queued(*notifier, static_cast<std::uint64_t>(ahead));
  });
}

}  // namespace tavrin::ring
