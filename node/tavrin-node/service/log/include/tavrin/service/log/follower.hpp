#pragma once
// The cluster-state follower of a computer: at start the log's bootstrap (where the cluster key is)
// and the reconcile, then on every 2-second tick the door expiry, the update pass (once a minute,
// and on the tick after an offer, a stop or a new rollout arrived), a reconcile when the leader
// changed, and, while this node leads, the Raft membership upkeep. Each pass starts from what the
// state and the Raft library hold then.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/log/cluster_log.hpp"

namespace tavrin::service::log {

struct FollowerHooks {
  UpkeepSources upkeep;
  // The closing time of an open door (Unix ms; 0: no door) and its withdrawal from discovery.
  std::shared_ptr<std::atomic<std::int64_t>> door_until_ms;
  std::function<void()> close_door;
  // Administrator by recovery file: run once after the bootstrap where the cluster key is.
  // Left empty until that piece is built.
  std::function<network::Task<void>()> recovery;
  // The update rollout follow-up: at most once a minute, unless `update_news` says that something
  // it acts on arrived since it last looked, when it runs on that tick.
  std::function<network::Task<void>()> update_pass;
  std::function<bool()> update_news;
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds update_every{60'000};
};

// Runs until cancelled, or ends at once when the bootstrap cannot ask or initialise Raft.
network::Task<void> follow_cluster_state(std::shared_ptr<ClusterLog> log, FollowerHooks hooks);

}  // namespace tavrin::service::log
