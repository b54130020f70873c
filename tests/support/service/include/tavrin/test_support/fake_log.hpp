#pragma once
// A cluster log held in memory for the tests of one concern: what is written or submitted is kept
// in order and applied to the state with the log's own apply, as on a member that leads alone; a
// write or submission fails with a given text while the test says so. It serves as the log
// access's backend (`core::LogAccess(log)`) and as the bookkeeping's log.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::test_support {

class FakeLog : public service::core::LogBackend, public service::ledger::BookLog {
 public:
  // The log of a cluster whose only member is `key`'s device, signing with that key; `services`
  // are the apply's (none: the basic change checks, and plans and batches not folded in), and
  // `cluster` the cluster key's id the apply knows (none: a change signed by the cluster key is
  // refused, and the membership tokens are not read).
  explicit FakeLog(const network::NodeKey& key, consensus::state::ApplyServices services = {},
                   std::optional<ClusterId> cluster = std::nullopt);

  consensus::state::Agreed agreed() const override;
  std::shared_ptr<const consensus::state::Agreed> applied() const override;
  // Signs the change as this device's next and applies it; the refusal when the state did not
  // take it.
  network::Task<std::optional<std::string>> submit_change(consensus::state::Change change) override;
  std::optional<std::string> stale() const override { return std::nullopt; }
  const consensus::state::SigningKey& node_key() const override { return key_; }
  network::Task<std::optional<std::string>> write(consensus::state::Command command) override;

  // Every write and submission fails with `why` until it is called with none.
  void fail_writes(std::optional<std::string> why);
  // The commands written so far (submitted changes among them), oldest first.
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
  // Applies and keeps the command; the failure asked for, if one was.
  std::optional<std::string> take(consensus::state::Command command);

  consensus::state::SigningKey key_;
  consensus::state::ApplyServices services_;
  std::optional<ClusterId> cluster_;
  mutable std::mutex mutex_;
  std::shared_ptr<const consensus::state::Agreed> state_;
  std::vector<consensus::state::Command> written_;
  std::optional<std::string> failure_;
};

}  // namespace tavrin::test_support
