// The cluster log held in memory.
#include "tavrin/test_support/fake_log.hpp"

#include <utility>

#include "tavrin/common/time.hpp"

namespace tavrin::test_support {

namespace cs = consensus::state;

// The state is filled in while it is still a local, mutable object, and from then on it is shared
// as const.
FakeLog::FakeLog(const network::NodeKey& key, cs::ApplyServices services,
                 std::optional<ClusterId> cluster)
    : key_(cs::SigningKey::from_seed(key.seed())),
      services_(std::move(services)),
      cluster_(std::move(cluster)) {
  auto state = std::make_shared<cs::Agreed>(cs::empty_cluster_state());
  state->members[key.id().text()] = Bytes{};
  state_ = std::move(state);
}

// A copy of the caller's own, whereas applied() shares the snapshot itself.
cs::Agreed FakeLog::agreed() const { return cs::clone_cluster_state(*applied()); }

std::shared_ptr<const cs::Agreed> FakeLog::applied() const {
  std::lock_guard guard(mutex_);
  return state_;
}

// A failure asked for returns before anything is touched, so the command is neither applied nor
// listed in written(). Otherwise the command is applied to a clone that then replaces the state,
// which leaves snapshots already handed out by applied() unchanged.
std::optional<std::string> FakeLog::take(cs::Command command) {
  std::lock_guard guard(mutex_);
  if (failure_) return failure_;
  auto next = std::make_shared<cs::Agreed>(cs::clone_cluster_state(*state_));
  cs::apply_command(*next, command, cluster_, services_);
  state_ = std::move(next);
  written_.push_back(std::move(command));
  return std::nullopt;
}

network::Task<std::optional<std::string>> FakeLog::write(cs::Command command) {
  co_return take(std::move(command));
}

network::Task<std::optional<std::string>> FakeLog::submit_change(cs::Change change) {
  // Signing builds on these changes, and comparing with them afterwards shows whether the state
  // took the new one. A change that was not taken gives the refusal text but still stands in
  // written(), because take keeps each command it applies.
  const auto before = applied()->changes;
  if (auto failed = take(cs::sign_change(key_, before, change, now_unix_ms()))) co_return failed;
  if (applied()->changes == before) co_return std::string("the cluster did not take the change");
  co_return std::nullopt;
}

void FakeLog::fail_writes(std::optional<std::string> why) {
  std::lock_guard guard(mutex_);
  failure_ = std::move(why);
}

std::vector<cs::Command> FakeLog::written() const {
  std::lock_guard guard(mutex_);
  return written_;
}

}  // namespace tavrin::test_support
