// The gossip layer: subscribing to topics, the sending and receiving handles, and the accepting
// side of "tavrin/gossip/1" that hands each incoming link to its topic.
#include "tavrin/network/gossip.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mutex>

#include "tavrin/common/awaited_on.hpp"

#include "gossip_topic.hpp"
#include "within.hpp"

namespace tavrin::network {

namespace {
// How long an incoming connection has to open its stream and name its topic.
constexpr std::chrono::seconds kOpenLimit{10};
}  // namespace

namespace detail {

// The topics of one endpoint. `subscribe` may come from any thread, so the map has a lock; the
// topics themselves live on the endpoint's executor.
struct GossipState {
  GossipState(std::shared_ptr<Endpoint> ep, GossipSettings s)
      : endpoint(std::move(ep)), settings(s) {}
  std::shared_ptr<Endpoint> endpoint;
  GossipSettings settings;
  std::mutex lock;  // "topics"
  std::map<TopicId, std::shared_ptr<GossipTopic>> topics;
  bool closed = false;

  std::shared_ptr<GossipTopic> find(const TopicId& id) {
    std::lock_guard guard(lock);
    auto it = topics.find(id);
    return it == topics.end() ? nullptr : it->second;
  }
  void forget(const std::shared_ptr<GossipTopic>& topic) {
    std::lock_guard guard(lock);
    auto it = topics.find(topic->id());
    if (it != topics.end() && it->second == topic) topics.erase(it);
  }
};

namespace {

// Whether the calling coroutine runs on the topic's executor; when not (the handles may be used
// from any thread), the work hops there, and a caller that stops waiting cancels it there only
// while it has not ended.
Task<bool> on_executor_of(const GossipTopic& topic) {
  auto current = co_await asio::this_coro::executor;
  co_return current == topic.executor();
}

// Shared by a subscription's two handles: when both are gone, the topic is closed and forgotten.
struct Subscribed {
  Subscribed(std::shared_ptr<GossipTopic> t, std::weak_ptr<GossipState> s)
      : topic(std::move(t)), state(std::move(s)) {}
  Subscribed(const Subscribed&) = delete;
  Subscribed& operator=(const Subscribed&) = delete;
  ~Subscribed() {
    asio::post(topic->executor(), [topic = topic, state = state] {
      topic->close();
      if (auto s = state.lock()) s->forget(topic);
    });
  }
  std::shared_ptr<GossipTopic> topic;
  std::weak_ptr<GossipState> state;
};

Task<Result<void>> queue_broadcast(std::shared_ptr<GossipTopic> topic, SharedMessage message) {
  if (topic->closed()) co_return fail(ErrorKind::Unavailable, "the gossip topic was closed");
  topic->broadcast(message);
  co_return Result<void>{};
}

class TopicSender : public GossipSender {
 public:
  explicit TopicSender(std::shared_ptr<Subscribed> s) : sub_(std::move(s)) {}

  Task<Result<void>> broadcast(Bytes message) override {
    if (message.size() > kMaxGossipMessage)
      co_return fail(ErrorKind::TooLarge,
                     fmt::format("a gossip message of {} bytes is over the limit of {} bytes",
                                 message.size(), kMaxGossipMessage));
    auto shared = std::make_shared<const Bytes>(std::move(message));
    auto topic = sub_->topic;
    const bool here = co_await on_executor_of(*topic);
    Result<void> r;
    if (here) {
      r = co_await queue_broadcast(topic, std::move(shared));
    } else {
      auto queued = queue_broadcast(topic, std::move(shared));
      auto there = awaited_on(topic->executor(), std::move(queued));
      r = co_await std::move(there);
    }
    co_return r;
  }

  void join_peers(std::vector<NodeId> peers) override {
    asio::post(sub_->topic->executor(),
               [topic = sub_->topic, peers = std::move(peers)] { topic->add_peers(peers); });
  }

 private:
  std::shared_ptr<Subscribed> sub_;
};

class TopicReceiver : public GossipReceiver {
 public:
  explicit TopicReceiver(std::shared_ptr<Subscribed> s) : sub_(std::move(s)) {}

  Task<std::optional<GossipEvent>> next() override {
    auto topic = sub_->topic;
    const bool here = co_await on_executor_of(*topic);
    std::optional<GossipEvent> e;
    if (here) {
      e = co_await topic->next();
    } else {
      auto next = topic->next();
      auto there = awaited_on(topic->executor(), std::move(next));
      e = co_await std::move(there);
    }
    co_return e;
  }

 private:
  std::shared_ptr<Subscribed> sub_;
};

Task<Result<std::pair<Stream, TopicId>>> read_topic(Connection connection) {
  auto stream = co_await connection.accept_stream();
  if (!stream) co_return std::unexpected(stream.error());
  TopicId topic;
  if (auto r = co_await stream->read_exact(topic); !r) co_return std::unexpected(r.error());
  co_return std::pair<Stream, TopicId>{std::move(*stream), topic};
}

}  // namespace
}  // namespace detail

std::shared_ptr<Gossip> Gossip::create(std::shared_ptr<Endpoint> endpoint,
                                       GossipSettings settings) {
  return std::shared_ptr<Gossip>(
      new Gossip(std::make_shared<detail::GossipState>(std::move(endpoint), settings)));
}

Gossip::~Gossip() {
  std::vector<std::shared_ptr<detail::GossipTopic>> topics;
  {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    for (auto& [id, t] : state_->topics) topics.push_back(t);
    state_->topics.clear();
  }
  for (auto& t : topics) asio::post(t->executor(), [t] { t->close(); });
}

Result<GossipSubscription> Gossip::subscribe(const TopicId& topic,
                                             std::vector<NodeId> first_peers) {
  auto& s = *state_;
  std::shared_ptr<detail::GossipTopic> t;
  {
    std::lock_guard guard(s.lock);
    if (s.closed) return fail(ErrorKind::Unavailable, "the gossip layer was shut down");
    if (s.topics.contains(topic))
      return fail(ErrorKind::Refused, "this gossip topic is subscribed already");
    t = std::make_shared<detail::GossipTopic>(s.endpoint, topic, s.settings);
    s.topics.emplace(topic, t);
  }
  asio::post(t->executor(), [t, peers = std::move(first_peers)] { t->add_peers(peers); });
  auto sub = std::make_shared<detail::Subscribed>(t, state_);
  return GossipSubscription{std::make_shared<detail::TopicSender>(sub),
                            std::make_shared<detail::TopicReceiver>(sub)};
}

// The dialler opens one stream and names the topic in its first 32 bytes; the topic takes the
// link from there. A topic nobody here subscribed to is refused with a code and a reason.
Task<Result<void>> Gossip::accept(Connection connection) {
  auto opened = co_await detail::within(detail::read_topic(connection), kOpenLimit,
                                        "no gossip topic was named in time");
  if (!opened) {
    connection.close(0, "no gossip topic was named");
    co_return fail(opened.error().kind,
                   fmt::format("an incoming gossip link: {}", opened.error().message));
  }
  auto& [stream, topic_id] = *opened;
  auto topic = state_->find(topic_id);
  if (!topic || topic->closed()) {
    connection.close(kCloseGossipUnknownTopic, "no subscriber of this gossip topic here");
    co_return fail(ErrorKind::NotFound,
                   "an incoming link for a gossip topic nobody here subscribed to");
  }
  auto link = std::make_shared<detail::GossipLink>(detail::GossipLink{
      connection.remote_id(), detail::Dialled::by_peer, connection, std::move(stream)});
  topic->adopt(std::move(link));
  co_return Result<void>{};
}

Task<void> Gossip::shutdown() {
  auto state = state_;
  std::vector<std::shared_ptr<detail::GossipTopic>> topics;
  {
    std::lock_guard guard(state->lock);
    state->closed = true;
    for (auto& [id, t] : state->topics) topics.push_back(t);
    state->topics.clear();
  }
  for (auto& t : topics) t->close();
  for (auto& t : topics) co_await t->close_and_wait();
}

std::string Gossip::debug() const {
  std::lock_guard guard(state_->lock);
  return fmt::format("Gossip {{ topics: {}, closed: {} }}", state_->topics.size(), state_->closed);
}

}  // namespace tavrin::network
