// The link supervisor: one prober per member, the departed members' samples dropped, and the
// gossip layer asked to join members whose links are fresh but whose telemetry is stale.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/links/links.hpp"

namespace tavrin::service::links {
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::milliseconds fresh_link_age(std::chrono::milliseconds interval) {
  return 5 * interval + 2s;
}

std::vector<NodeId> rejoin_list(const std::vector<NodeId>& peers,
                                const std::map<NodeId, v1::Telemetry>& telemetry,
                                const std::map<NodeId, status::MeasuredLink>& links,
                                const std::map<NodeId, SteadyTime>& rejoined, SteadyTime now,
                                std::int64_t now_unix_ms, std::chrono::milliseconds interval) {
  std::vector<NodeId> out;
  for (const auto& peer : peers) {
    auto link = links.find(peer);
    if (link == links.end() || now - link->second.measured >= fresh_link_age(interval)) continue;
    auto told = telemetry.find(peer);
    if (told != telemetry.end() && told->second.unix_ms >= now_unix_ms - kStaleTelemetryMs)
      continue;
    auto asked = rejoined.find(peer);
    if (asked != rejoined.end() && now - asked->second <= kRejoinSpacing) continue;
    out.push_back(peer);
  }
  return out;
}

struct LinkSupervisor::State {
  struct Prober {
    std::unique_ptr<TaskGroup> task;  // dropping it aborts the prober
    std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
  };
  LinkParts parts;
  std::map<NodeId, Prober> probers;
  std::map<NodeId, SteadyTime> rejoined;  // entries are never removed
};

LinkSupervisor::LinkSupervisor(LinkParts parts) : state_(std::make_unique<State>()) {
  state_->parts = std::move(parts);
}

LinkSupervisor::~LinkSupervisor() = default;

std::vector<NodeId> LinkSupervisor::probed() const {
  std::vector<NodeId> out;
  for (const auto& [id, p] : state_->probers) out.push_back(id);
  return out;
}

asio::awaitable<void> LinkSupervisor::pass() {
  auto& s = *state_;
  auto views = s.parts.views.lock();
  if (!views || !s.parts.members) co_return;
  // 1. The peers: the members other than this node.
  std::vector<NodeId> peers = network::list_member_set(*s.parts.members);
  std::erase(peers, s.parts.self);
  const std::set<NodeId> peer_set(peers.begin(), peers.end());

  // 2. Members that left: their sample goes, then their prober.
  for (auto it = s.probers.begin(); it != s.probers.end();) {
    if (peer_set.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.retired->store(true);
    views->links.with([&](auto& links) { links.erase(it->first); });
    it = s.probers.erase(it);
  }

  // 3. The rejoins that are due ("telemetry" before "links").
  const auto now = std::chrono::steady_clock::now();
  const auto now_ms = now_unix_ms();
  auto due = views->telemetry.with([&](const auto& telemetry) {
    return views->links.with([&](const auto& links) {
      return rejoin_list(peers, telemetry, links, s.rejoined, now, now_ms, s.parts.interval);
    });
  });

  // 4. Ask the gossip layer to join them; without a subscription there is nobody to ask.
  if (!due.empty()) {
    auto sender = s.parts.sender ? s.parts.sender() : nullptr;
    if (sender) {
      for (const auto& peer : due) s.rejoined[peer] = now;
      spdlog::debug("asking gossip to join {} member(s) whose telemetry does not arrive",
                    due.size());
      sender->join_peers(due);
    }
  }

  // 5. A prober for every new peer.
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& peer : peers) {
    if (s.probers.contains(peer)) continue;
    State::Prober prober;
    prober.task = std::make_unique<TaskGroup>(executor, log_unless_cancelled);
    prober.task->spawn(run_prober(s.parts, peer, prober.retired));
    s.probers.emplace(peer, std::move(prober));
  }
}

asio::awaitable<void> run_link_supervisor(LinkParts parts) {
  const auto interval = parts.interval;
  const auto views = parts.views;
  LinkSupervisor supervisor(std::move(parts));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick comes at once; ticks missed while a pass ran long come at once.
  for (auto next = std::chrono::steady_clock::now();; next += interval) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (views.expired()) co_return;
    co_await supervisor.pass();
  }
}

}  // namespace tavrin::service::links
