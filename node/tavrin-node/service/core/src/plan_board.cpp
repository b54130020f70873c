// The plan board's plan under its own lock, and the watch of its publications.
#include "tavrin/service/core/plan_board.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavrin::service::core {

struct PlanBoard::State {
  explicit State(boost::asio::any_io_executor executor) {
    auto [sender, receiver] = make_watch<std::uint64_t>(std::move(executor), 0);
    published = std::move(sender);
    seen = std::move(receiver);
  }
  // Guards the plan only; the public flag is atomic and is read without it.
  mutable std::shared_mutex lock;
  std::optional<v1::PlacementPlan> plan;
  // Held by its own pointer, so a part that took it from public_flag() can keep it after the board
  // is gone.
  std::shared_ptr<std::atomic<bool>> public_plan = std::make_shared<std::atomic<bool>>(false);
  WatchSender<std::uint64_t> published;
  WatchReceiver<std::uint64_t> seen;  // keeps the watch open for later readers
};

PlanBoard::PlanBoard(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

std::optional<v1::PlacementPlan> PlanBoard::current() const {
  std::shared_lock guard(state_->lock);
  return state_->plan;
}

bool PlanBoard::publish(v1::PlacementPlan next) const {
  {
    // The version check and the store share one exclusive lock, so two publishers cannot both pass
    // against the same old plan.
    std::unique_lock guard(state_->lock);
    // With version 5 held, 4 and 5 are refused and 6 replaces it; the first plan is taken whatever
    // its version.
    if (state_->plan && next.version <= state_->plan->version) return false;
    state_->plan = std::move(next);
  }
  // Sent after the plan is stored and the lock released, so a woken watcher can read the new plan
  // at once.
  state_->published.send(state_->seen.version() + 1);
  return true;
}

WatchReceiver<std::uint64_t> PlanBoard::changes() const { return state_->published.subscribe(); }

bool PlanBoard::is_public() const { return state_->public_plan->load(); }
void PlanBoard::set_public(bool value) const { state_->public_plan->store(value); }
std::shared_ptr<std::atomic<bool>> PlanBoard::public_flag() const { return state_->public_plan; }

}  // namespace tavrin::service::core
