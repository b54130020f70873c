#pragma once
// The heads of the pool's rings on this device, among which a question on one path is placed: the
// pool's upkeep opens and closes them, the question's road chooses one and counts itself in it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/ask/speed.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::ask {

// The head of one pool ring on this device. Dropping it releases the session and the ring's link
// channel, which ends the head session.
struct HeadRing {
  ring::RingHandlePtr session;
  std::atomic<std::int32_t> in_flight{0};  // questions the ring runs now
  std::set<NodeId> nodes;                  // the ring's other members that link to this head
  tavrin::Sender<network::Connection>
      links;  // incoming ring links; the session holds the other end
  status::Named<std::deque<SpeedSample>> speed{"speed"};  // oldest first
  std::uint64_t plan_version = 0;
};
using HeadRingMap = std::map<std::uint32_t, std::shared_ptr<HeadRing>>;

// head_rings: by ring number, behind one asynchronous lock, with the rings of the latest pass,
// which a pool engine started again heads anew.
struct PoolHeads {
  explicit PoolHeads(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  tavrin::AsyncMutex lock;
  HeadRingMap rings;                     // only under `lock`
  std::vector<v1::PlacementPlan> plans;  // only under `lock`
};

}  // namespace tavrin::service::ask
