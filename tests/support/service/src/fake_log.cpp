// The cluster log held in memory.
#include "tavrin/test_support/fake_log.hpp"

#include <utility>

namespace tavrin::test_support {

namespace cs = consensus::state;

FakeLog::FakeLog(const network::NodeKey& key, cs::ApplyServices services)
    : key_(cs::SigningKey::from_seed(key.seed())), services_(std::move(services)) {
  auto state = std::make_shared<cs::Agreed>(cs::empty_cluster_state());
  state->members[key.id().text()] = Bytes{};
  state_ = std::move(state);
}

std::shared_ptr<const cs::Agreed> FakeLog::agreed() const {
  std::lock_guard guard(mutex_);
  return state_;
}

network::Task<std::optional<std::string>> FakeLog::write(cs::Command command) {
  std::lock_guard guard(mutex_);
  if (failure_) co_return failure_;
  auto next = std::make_shared<cs::Agreed>(cs::clone_cluster_state(*state_));
  cs::apply_command(*next, command, std::nullopt, services_);
  state_ = std::move(next);
  written_.push_back(std::move(command));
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
