// One gossip topic: dialling and redialling its neighbours, keeping one link to each, writing the
// broadcasts out and reading the frames in.
#include "gossip_topic.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tasks.hpp"

namespace tavrin::network::detail {
namespace {

// Dialled links notice a vanished peer within ten seconds, and a dial to an address where
// nobody answers gives up as soon.
TransportSettings gossip_transport_settings() {
  return TransportSettings{std::chrono::milliseconds(3000), std::chrono::milliseconds(10000)};
}

std::string short_topic(const TopicId& id) {
  return fmt::format("{:02x}", fmt::join(id.begin(), id.begin() + 5, ""));
}

}  // namespace

GossipTopic::GossipTopic(std::shared_ptr<Endpoint> endpoint, const TopicId& id,
                         GossipSettings settings)
    : endpoint_(std::move(endpoint)),
      id_(id),
      settings_(settings),
      tasks_(endpoint_->executor(), log_unless_cancelled),
      events_(settings.receive_room),
      events_changed_(endpoint_->executor()) {}

GossipPeer& GossipTopic::peer(const NodeId& id) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return *it->second;
  auto p = std::make_shared<GossipPeer>(id, executor());
  peers_.emplace(id, p);
  spawn(tasks_, keep_dialling(shared_from_this(), p));
  return *p;
}

void GossipTopic::add_peers(const std::vector<NodeId>& peers) {
  if (closed_) return;
  for (const auto& id : peers) {
    if (id == endpoint_->id()) continue;
    auto& p = peer(id);
    if (!p.link) p.retry.cancel();  // dial now rather than after the pause
  }
}

void GossipTopic::broadcast(const SharedMessage& message) {
  if (closed_) return;
  for (auto& [id, p] : peers_) {
    if (!p->link) continue;
    if (auto dropped = p->queue.push(message); dropped > 0)
      spdlog::debug("gossip {}: {} dropped {} queued messages it did not take in time",
                    short_topic(id_), id.short_text(), dropped);
    p->changed.notify();
  }
}

// Of two links to one peer, one is kept (both ends choose the same one) and the other is given
// up gently: its writer finishes the stream after its last frame, its reader delivers what the
// peer still wrote on it until the peer's finish, so nothing sent on either is lost or doubled.
void GossipTopic::adopt(std::shared_ptr<GossipLink> link) {
  if (closed_) {
    link->connection.close(0, "the topic was closed");
    return;
  }
  links_.insert(link);
  auto& p = peer(link->peer);
  if (!p.link) {
    p.link = link;
    push(gossip_event::NeighbourUp{link->peer});
  } else if (fresh_link_wins(endpoint_->id(), link->peer, p.link->dialled, link->dialled)) {
    p.link = link;  // the peer stays up: its queue moves on to the fresh link
  }
  p.changed.notify();
  auto self = shared_from_this();
  spawn(tasks_, read_link(self, link));
  spawn(tasks_, write_link(self, peers_.at(link->peer), link));
}

void GossipTopic::drop_if_in_use(const std::shared_ptr<GossipLink>& link) {
  auto it = peers_.find(link->peer);
  if (it == peers_.end() || it->second->link != link)
    return;  // not the one in use: the peer is still up
  auto& p = *it->second;
  p.link.reset();
  p.queue.clear();
  p.changed.notify();
  push(gossip_event::NeighbourDown{link->peer});
}

void GossipTopic::push(GossipEvent event) {
  if (closed_) return;
  events_.push(std::move(event));
  events_changed_.notify();
}

Task<std::optional<GossipEvent>> GossipTopic::next() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (auto e = events_.pop()) co_return e;
    co_await events_changed_.wait();
  }
}

void GossipTopic::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& link : links_) link->connection.close(0, "the topic was closed");
  links_.clear();
  for (auto& [id, p] : peers_) {
    p->link.reset();
    p->queue.clear();
    p->retry.cancel();
    p->changed.notify();
  }
  events_changed_.notify();
  tasks_.cancel();
}

Task<void> GossipTopic::close_and_wait() {
  auto self = shared_from_this();
  close();
  co_await tasks_.close();
}

// ---- dialling
// ------------------------------------------------------------------------------------

// Keeps a link to the peer while the topic lives: dials when there is none, pauses a redial period
// after a link ended, and backs off while dials fail.
Task<void> GossipTopic::keep_dialling([[maybe_unused]] std::shared_ptr<GossipTopic> self,
                                      std::shared_ptr<GossipPeer> peer) {
  unsigned failures = 0;
  bool had_link = false;
  for (;;) {
    if (closed_) co_return;
    if (peer->link) {
      had_link = true;
      co_await peer->changed.wait();
      continue;
    }
    if (had_link) {
      had_link = false;
      co_await pause(*peer, settings_.redial);
      continue;
    }
    auto link = co_await dial(peer->id);
    if (closed_) {
      if (link) (*link)->connection.close(0, "the topic was closed");
      co_return;
    }
    if (!link) {
      spdlog::debug("gossip {}: {}", short_topic(id_), link.error().message);
      co_await pause(*peer, redial_delay(settings_.redial, failures++));
      continue;
    }
    failures = 0;
    adopt(std::move(*link));
  }
}

Task<Result<std::shared_ptr<GossipLink>>> GossipTopic::dial(NodeId peer) {
  auto conn = co_await endpoint_->connect(NodeAddr{peer, {}, {}}, std::string(kAlpnGossip),
                                          gossip_transport_settings());
  if (!conn)
    co_return fail(conn.error().kind,
                   fmt::format("reaching {}: {}", peer.short_text(), conn.error().message));
  auto stream = co_await conn->open_stream();
  if (!stream) {
    conn->close(0, "no stream");
    co_return fail(
        fmt::format("opening a link to {}: {}", peer.short_text(), stream.error().message));
  }
  if (auto w = co_await stream->write(id_); !w) {
    conn->close(0, "the topic could not be sent");
    co_return fail(fmt::format("opening a link to {}: {}", peer.short_text(), w.error().message));
  }
  co_return std::make_shared<GossipLink>(
      GossipLink{peer, Dialled::by_us, *conn, std::move(*stream)});
}

Task<void> GossipTopic::pause(GossipPeer& peer, std::chrono::milliseconds delay) {
  peer.retry.expires_after(delay);
  boost::system::error_code ec;
  co_await peer.retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- the frames of a link
// ------------------------------------------------------------------------

// Each frame: a 4-byte little-endian length, then that many bytes. The length is checked before
// anything is allocated for it. The peer's finish at a frame boundary means it gave the link up:
// it is closed after a grace that lets our own last frames reach the peer; anything else ends it
// at once. A peer gives up the link in use here for another link, which may arrive after the
// finish: the peer counts as down only if no link took this one's place within the grace.
Task<void> GossipTopic::read_link([[maybe_unused]] std::shared_ptr<GossipTopic> self,
                                  std::shared_ptr<GossipLink> link) {
  std::uint64_t code = 0;
  std::string reason = "the link failed";
  bool finished = false;
  for (;;) {
    std::array<std::uint8_t, 4> head;
    auto got = co_await link->stream.read_some(head);
    if (closed_) co_return;
    if (got && *got == 0) {
      finished = true;
      break;
    }
    if (!got) break;
    if (*got < head.size() && !co_await link->stream.read_exact(std::span(head).subspan(*got)))
      break;
    const std::uint32_t size = boost::endian::load_little_u32(head.data());
    if (size > kMaxGossipMessage) {
      code = kCloseGossipTooLarge;
      reason = fmt::format("a gossip frame of {} bytes is over the limit of {}", size,
                           kMaxGossipMessage);
      spdlog::debug("gossip {}: {} sent {}", short_topic(id_), link->peer.short_text(), reason);
      break;
    }
    Bytes content(size);
    if (size > 0 && !co_await link->stream.read_exact(content)) break;
    if (closed_) co_return;
    push(gossip_event::Received{link->peer, std::move(content)});
  }
  if (!finished) drop_if_in_use(link);
  if (finished) {
    asio::steady_timer grace(executor(), kGiveUpGrace);
    boost::system::error_code ec;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    drop_if_in_use(link);
    reason = "the link was given up";
  }
  link->connection.close(code, reason);
  links_.erase(link);
}

// Writes the peer's queued messages while this link is the one in use, then finishes the stream
// after the last whole frame.
Task<void> GossipTopic::write_link([[maybe_unused]] std::shared_ptr<GossipTopic> self,
                                   std::shared_ptr<GossipPeer> peer,
                                   std::shared_ptr<GossipLink> link) {
  for (;;) {
    if (closed_) co_return;
    if (peer->link != link) break;
    auto message = peer->queue.pop();
    if (!message) {
      co_await peer->changed.wait();
      continue;
    }
    std::array<std::uint8_t, 4> head;
    boost::endian::store_little_u32(head.data(), static_cast<std::uint32_t>(message->size()));
    auto w = co_await link->stream.write(head);
    if (w && !message->empty()) w = co_await link->stream.write(*message);
    if (closed_) co_return;
    if (!w) {
      drop_if_in_use(link);
      link->connection.close(0, "writing failed");
      co_return;
    }
  }
  co_await link->stream.finish();
}

}  // namespace tavrin::network::detail
