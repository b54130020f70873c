#pragma once
// A cluster log held in memory for the tests of one concern: what is written is kept in order and
// applied to the state with the log's own apply, as one member that leads alone would; a write
// fails with a given text while the test says so.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"

namespace tavrin::test_support {

class FakeLog : public service::ledger::BookLog {
 public:
  // The log of a cluster whose only member is `key`'s device, signing with that key; `services`
  // are the apply's (none: plans and batches are kept but not folded into the state).
  explicit FakeLog(const network::NodeKey& key, consensus::state::ApplyServices services = {});

  std::shared_ptr<const consensus::state::Agreed> agreed() const override;
  const consensus::state::SigningKey& node_key() const override { return key_; }
  network::Task<std::optional<std::string>> write(consensus::state::Command command) override;

  // Every write fails with `why` until it is called with none.
  void fail_writes(std::optional<std::string> why);
  // The commands written so far, oldest first.
  std::vector<consensus::state::Command> written() const;
  // Changes the state directly, as commands of other members would.
  template <class F>
  void change_state(F&& f) {
    std::lock_guard guard(mutex_);
    auto next =
        std::make_shared<consensus::state::Agreed>(consensus::state::clone_cluster_state(*state_));
    f(*next);
    state_ = std::move(next);
  }

 private:
  consensus::state::SigningKey key_;
  consensus::state::ApplyServices services_;
  mutable std::mutex mutex_;
  std::shared_ptr<const consensus::state::Agreed> state_;
  std::vector<consensus::state::Command> written_;
  std::optional<std::string> failure_;
};

}  // namespace tavrin::test_support
