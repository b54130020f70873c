#pragma once
// The head's run: what runs on this device for the plan it follows, behind the run lock that the
// plan's application holds until the part has settled. A question takes the lock (bounded in time)
// and reads the settled run while it holds it.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/runs/run_state.hpp"

namespace tavrin::service::runs {

class HeadRun {
 public:
  explicit HeadRun(std::shared_ptr<RunState> run) : run_(std::move(run)) {}

  // The run lock, or nothing when the part was still settling at the deadline.
  network::Task<std::optional<AsyncMutex::Guard>> settled_until(
      std::chrono::steady_clock::time_point deadline) const {
    return run_->run_lock.lock_until(deadline);
  }
  // What runs here; read only while holding the run lock.
  const LocalRun& local(const AsyncMutex::Guard&) const { return run_->local; }
  // The last plan fault, and the fetch of this device's layers while it runs.
  std::optional<v1::PlanFault> fault() const { return run_->fault.copy(); }
  std::optional<ModelFetch> fetching() const { return run_->fetching.copy(); }

 private:
  std::shared_ptr<RunState> run_;
};

}  // namespace tavrin::service::runs
