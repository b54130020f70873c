#pragma once
// The plan board: the placement plan this device follows now, the publication of a newer one and
// the watch that counts publications. Its lock stays inside: readers get a copy.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/watch.hpp"

namespace tavrin::service::core {

class PlanBoard {
 public:
  explicit PlanBoard(boost::asio::any_io_executor executor);

  // A copy of the current plan.
  std::optional<v1::PlacementPlan> current() const;
  // Stores the plan when none is held or its version is higher, and then wakes whoever watches
  // the plan; false when it was not newer.
  bool publish(v1::PlacementPlan next) const;
  // Counts the plans published: wait with `changed_since` on it, then read `current`.
  WatchReceiver<std::uint64_t> changes() const;

  // Whether a plan signed by the cluster key was taken.
  bool is_public() const;
  void set_public(bool value) const;
  // The same flag for a part that keeps it by pointer (the gossip of plans).
  std::shared_ptr<std::atomic<bool>> public_flag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::service::core
