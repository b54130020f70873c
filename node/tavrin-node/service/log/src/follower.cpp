// The cluster-state follower of a computer.
#include "tavrin/service/log/follower.hpp"

#include "tavrin/network/run.hpp"

#include "tavrin/service/log/presence.hpp"

namespace tavrin::service::log {

network::Task<void> follow_cluster_state(std::shared_ptr<ClusterLog> log, FollowerHooks hooks) {
  if (!log || !log->raft()) co_return;
  // Start-up: the bootstrap and the recovery piece where the cluster key is, then the reconcile.
  if (log->parts().holds_cluster_key) {
    if (!co_await log->bootstrap()) co_return;
    if (hooks.recovery) co_await hooks.recovery();
  }
  co_await log->reconcile();
  std::optional<consensus::raft::RaftId> last_leader = log->raft()->status().leader;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  bool first = true;
  for (;;) {
    if (!first) co_await network::sleep_for(hooks.tick);
    first = false;
    if (log->raft()->stopped()) co_return;
    // Door expiry.
    if (hooks.door_until_ms) {
      const std::int64_t until = hooks.door_until_ms->load();
      if (until >= 1 && now_unix_ms() >= until) {
        hooks.door_until_ms->store(0);
        if (hooks.close_door) hooks.close_door();
      }
    }
    // The update rollout follow-up, once a minute or when something for it arrived. The news is
    // looked at on every tick, so that what arrived before a timed pass is not news after it.
    const bool news = hooks.update_news && hooks.update_news();
    const auto now = std::chrono::steady_clock::now();
    if (!last_update || now - *last_update > hooks.update_every || news) {
      last_update = now;
      if (hooks.update_pass) co_await hooks.update_pass();
    }
    // A new leader: write again what the agreed state lacks (a write lost with the old leader).
    const auto leader = log->raft()->status().leader;
    if (leader && leader != last_leader) {
      last_leader = leader;
      co_await log->reconcile();
    }
    // The Raft membership upkeep, while this node leads.
    if (!log->is_leader()) continue;
    co_await log->upkeep_raft_membership(hooks.upkeep);
  }
}

}  // namespace tavrin::service::log
