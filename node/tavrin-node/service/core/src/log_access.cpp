// The cluster log's access: each call says "nothing" on a device without the log.
#include "tavrin/service/core/log_access.hpp"

#include <utility>

namespace tavrin::service::core {

std::optional<consensus::state::Agreed> LogAccess::agreed() const {
  if (!consensus_) return std::nullopt;
  return consensus_->agreed();
}

std::shared_ptr<const consensus::state::Agreed> LogAccess::applied() const {
  if (!consensus_ || !consensus_->cluster_log) return nullptr;
  return consensus_->cluster_log->agreed();
}

network::Task<std::optional<std::string>> LogAccess::submit_change(
    consensus::state::Change change) const {
  if (!consensus_ || !consensus_->cluster_log)
    co_return std::string("this device does not run the cluster log");
  co_return co_await consensus_->cluster_log->submit_change(std::move(change));
}

std::optional<std::string> LogAccess::stale() const {
  if (!consensus_ || !consensus_->cluster_log) return std::nullopt;
  return consensus_->cluster_log->stale();
}

}  // namespace tavrin::service::core
