// Admission and run of one question on this device's head, and the tokens it spent.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tavrin/common/awaited_on.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/ring/head_request.hpp"
#include "tavrin/ring/queued_notifier.hpp"
#include "tavrin/service/ask/admission.hpp"
#include "tavrin/service/ask/road.hpp"
#include "tavrin/service/people/ids.hpp"

namespace tavrin::service::ask {

namespace {

// The question's sending end, shared by the answer's sink and the queue callback of the ring, and
// let go when the question leaves admit_ask, whoever still holds the callbacks.
class SenderSlot {
 public:
  explicit SenderSlot(AskSender sender) : sender_(std::move(sender)) {}
  bool send(v1::AskResponse step) {
    std::lock_guard guard(mutex_);
    if (const auto* done = step.done()) generated_ = done->generated_tokens;
    return sender_ && sender_->send(std::move(step));
  }
  std::uint64_t generated() {
    std::lock_guard guard(mutex_);
    return generated_;
  }
  void drop() {
    std::lock_guard guard(mutex_);
    sender_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<AskSender> sender_;
  std::uint64_t generated_ = 0;  // from the answer's Done step
};

struct DropOnExit {
  std::shared_ptr<SenderSlot> slot;
  ~DropOnExit() { slot->drop(); }
};

}  // namespace

boost::asio::awaitable<Result<AskCharge>> admit_ask(Admission admission, NodeId asker,
                                                    v1::AskRequest request, AskSender steps,
                                                    std::shared_ptr<runs::HeadEntry> head,
                                                    std::optional<std::string> model) {
  const auto slot = std::make_shared<SenderSlot>(steps);
  const DropOnExit drop{slot};

  std::string who = people::member_text(asker);
  bool reserve = false;  // paid from the cluster's reserve
  if (!admission.log.runs_raft()) {
    // Without the cluster log this device cannot tell a key from a guess: keyed questions go to a
    // head that keeps the log. The others run unchecked, charged to the asking device.
    if (!request.api_key.empty())
      co_return fail(
          ErrorKind::Refused,
          "questions with an API key are answered only by a device that keeps the cluster log");
  } else {
    if (!model) {
      const auto plan = admission.plans.current();
      model = plan && plan->model ? plan->model->name : std::string();
    }
    AdmissionAsk question{who, request.api_key, request.reserve, request.max_tokens,
                          std::move(*model)};
    const consensus::state::Agreed agreed = *admission.log.agreed();
    auto admitted = admit_question(agreed, question, now_unix_ms(), admission.device.cluster());
    if (!admitted) co_return fail(ErrorKind::Refused, std::move(admitted.error()));
    who = std::move(admitted->who);
    request.max_tokens = admitted->max_tokens;
    reserve = admitted->reserve;
  }
  if (!head || !head->ring) co_return fail(ErrorKind::Unavailable, "no ring runs here");

  const ring::AskStepSink sink = [slot](v1::AskResponse step) {
    return slot->send(std::move(step));
  };
  // Waits in the head's queue reach the asker through a notifier on a sender of its own, which
  // goes with the head's request.
  ring::AskerScope scope{who, ring::queued_notifier_callback(std::move(steps))};
  // The head's requests run on its endpoint's executor, with its background work; an asker that
  // leaves cancels the request there, and not once it has ended.
  const ring::RingHandlePtr handle = head->ring;
  auto ex = handle->endpoint && handle->endpoint->endpoint
                ? handle->endpoint->endpoint->executor()
                : co_await boost::asio::this_coro::executor;
  auto run = ring::run_head_request(handle, std::move(request), sink, std::move(scope));
  auto running = awaited_on(ex, std::move(run));
  auto used = co_await std::move(running);
  if (!used) co_return std::unexpected(std::move(used.error()));

  consensus::state::Spent spent{who, *used, now_unix_ms(), reserve};
  admission.spent->with(
      [&](std::vector<consensus::state::Spent>& list) { list.push_back(std::move(spent)); });
  co_return AskCharge{*used, slot->generated()};
}

}  // namespace tavrin::service::ask
