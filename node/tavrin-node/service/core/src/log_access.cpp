// The cluster log's access: each call says "nothing" on a device without the log.
#include "tavrin/service/core/log_access.hpp"

#include <utility>

namespace tavrin::service::core {

namespace {

// The cluster log that this device runs.
class ConsensusBackend final : public LogBackend {
 public:
  // Takes the handle over by move; its shared pointers keep the store and the log alive as long as
  // this backend.
  explicit ConsensusBackend(ConsensusHandle consensus) : consensus_(std::move(consensus)) {}

  // Reads the store's state machine, not cluster_log, so this path needs a handle whose store is
  // set.
  consensus::state::Agreed agreed() const override { return consensus_.agreed(); }
  std::shared_ptr<const consensus::state::Agreed> applied() const override {
    // A handle may come without its log: null then, as for an empty access.
    if (!consensus_.cluster_log) return nullptr;
    return consensus_.cluster_log->agreed();
  }
  network::Task<std::optional<std::string>> submit_change(
      consensus::state::Change change) override {
    // The refusal is a value, not an exception; returning none here would tell the caller that the
    // change was taken.
    if (!consensus_.cluster_log) co_return std::string("this device does not run the cluster log");
    co_return co_await consensus_.cluster_log->submit_change(std::move(change));
  }
  std::optional<std::string> stale() const override {
    if (!consensus_.cluster_log) return std::nullopt;
    return consensus_.cluster_log->stale();
  }

 private:
  ConsensusHandle consensus_;
};

}  // namespace

// Even a handle with no cluster_log gets a backend, so runs_raft() is true for it and the
// backend's own checks answer the calls.
LogAccess::LogAccess(ConsensusHandle consensus)
    : backend_(std::make_shared<ConsensusBackend>(std::move(consensus))) {}

std::optional<consensus::state::Agreed> LogAccess::agreed() const {
  if (!backend_) return std::nullopt;
  return backend_->agreed();
}

std::shared_ptr<const consensus::state::Agreed> LogAccess::applied() const {
  if (!backend_) return nullptr;
  return backend_->applied();
}

network::Task<std::optional<std::string>> LogAccess::submit_change(
    consensus::state::Change change) const {
  // Same text as the backend's refusal, so callers see one answer whether the access is empty or
  // its handle has no log.
  if (!backend_) co_return std::string("this device does not run the cluster log");
  co_return co_await backend_->submit_change(std::move(change));
}

std::optional<std::string> LogAccess::stale() const {
  if (!backend_) return std::nullopt;
  return backend_->stale();
}

}  // namespace tavrin::service::core
