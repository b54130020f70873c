// A phone of the cluster, standing in for the phone apps that run on another platform.
#include "tavrin/standins/phone.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/json.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/service/gossip/signed.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/root/readers.hpp"

namespace tavrin::standins {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kNeighbourWait{20};

// Drops all other events while it waits. False means that the event stream ended before any
// neighbour came up.
network::Task<bool> first_neighbour(std::shared_ptr<network::GossipReceiver> receiver) {
  for (;;) {
    auto event = co_await receiver->next();
    if (!event) co_return false;
    if (std::holds_alternative<network::gossip_event::NeighbourUp>(*event)) co_return true;
  }
}

network::Task<void> wait_for(std::chrono::seconds limit) {
  // The timer lives in the coroutine's frame, so it goes away with the coroutine when the other
  // side of the race wins.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Leaves the id unset, because the key that it comes from isn't known here; join fills it in. The
// memory is 8 GiB, written as 8 shifted by 30 bits.
v1::DeviceInfo phone_device(std::string name) {
  v1::DeviceInfo device;
  device.name = std::move(name);
  device.platform = v1::PLATFORM_ANDROID;
  device.cpu_model = "phone";
  device.cpu_cores = 8;
  device.memory_total_bytes = 8ull << 30;
  return device;
}

// The steps depend on each other: the membership comes first, then the node key from the same
// folder, then the endpoint with that key, the router on the endpoint and the gossip topic on top.
// A failure at any step returns its error and no phone.
network::Task<Result<std::unique_ptr<Phone>>> Phone::join(std::filesystem::path data,
                                                          membership::Ticket ticket,
                                                          std::string name) {
  v1::DeviceInfo device = phone_device(std::move(name));
  // The callback does nothing, as there is no screen here to show the symbols on.
  auto joined =
      co_await joining::join_with_ticket(data, ticket, device, [](const joining::Symbols&) {});
  if (!joined) co_return std::unexpected(joined.error());
  auto key = network::load_or_create_node_key(data / "node.key");
  if (!key) co_return std::unexpected(key.error());
  device.id.emplace().ed25519_public_key = Bytes(key->id().bytes.begin(), key->id().bytes.end());
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<Phone> phone(new Phone(std::move(*key), std::move(*joined), std::move(device)));
  // Entered before the endpoint is bound and the topic joined: the inviter is the only first peer,
  // and these are the addresses at which it is found.
  phone->book_->set(network::NodeAddr{ticket.inviter, ticket.direct_addrs, ticket.relay_urls});

  // Built apart from any co_await: a braced temporary inside one is destroyed twice by this
  // compiler.
  network::EndpointConfig config{
      phone->key_, network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
      {},          phone->book_,
      {},          {},
      nullptr};
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = network::Endpoint::bind(executor, std::move(config));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  phone->router_ = std::make_shared<network::Router>(*endpoint);
  auto gossip = network::Gossip::create(*endpoint);
  // Gossip is registered before the router starts, so that a connection arriving at once already
  // finds its handler.
  phone->router_->add(std::string(network::kAlpnGossip), gossip);
  phone->router_->spawn();
  std::vector<NodeId> first_peers{ticket.inviter};
  auto subscription =
      gossip->subscribe(service::root::gossip_topic_id(phone->membership_.cluster_id), first_peers);
  if (!subscription) co_return std::unexpected(subscription.error());
  phone->gossip_ = subscription->sender;
  // A neighbour must be up before a broadcast reaches anyone.
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other. Index 0 means that the neighbour search ended,
  // index 1 that the 20 seconds ran out.
  auto raced = co_await (first_neighbour(subscription->receiver) || wait_for(kNeighbourWait));
  // The index is tested first, because std::get<0> throws when the timer has won. A search that
  // ended with false counts as a failure too, and both cases are reported as a timeout.
  if (raced.index() != 0 || !std::get<0>(raced))
    co_return fail(ErrorKind::TimedOut, "the phone found no neighbour on the gossip topic");
  co_return phone;
}

Phone::~Phone() = default;

network::Task<Result<void>> Phone::announce() {
  // One time serves both messages, so the signatures and the telemetry sample carry the same
  // moment.
  const std::int64_t now_ms = service::log::now_unix_ms();
  v1::GossipPayload described;
  // The endpoint was bound to port 0, which lets the system choose, so the real address has to be
  // asked of the endpoint.
  described.set_device(device_).direct_addresses = {
      network::socket_addr_text(router_->endpoint()->local_addr())};
  // The description goes first, and if it can't be sent, its error is returned and no telemetry
  // follows.
  if (auto sent =
          co_await gossip_->broadcast(service::gossip::gossip_signed(key_, described, now_ms));
      !sent)
    co_return sent;
  v1::GossipPayload measured;
  v1::Telemetry& telemetry = measured.set_telemetry();
  // This is the id that join derived from the node key, the same key that signs both messages.
  telemetry.node = device_.id;
  telemetry.unix_ms = now_ms;
  // Fixed sample values; the 3 GiB in use stay below the 8 GiB that phone_device declares.
  telemetry.cpu_load = 0.25f;
  telemetry.memory_used_bytes = 3ull << 30;
  co_return co_await gossip_->broadcast(service::gossip::gossip_signed(key_, measured, now_ms));
}

network::Task<std::optional<nlohmann::ordered_json>> Phone::ask(const NodeId& computer,
                                                                std::string question) {
  co_return co_await service::people::person_call(*router_->endpoint(), computer,
                                                  std::move(question));
}

network::Task<std::optional<nlohmann::ordered_json>> Phone::ask_for_tokens(const NodeId& computer,
                                                                           std::uint64_t tokens,
                                                                           std::string reason) {
  // Built with the JSON writer rather than by joining strings, so that quotes or line breaks in
  // the reason are escaped. The first line break in the question is then the one after "more".
  json::Writer w;
  w.begin_object();
  w.key("tokens");
  w.u64(tokens);
  w.key("reason");
  w.string(reason);
  w.end_object();
  co_return co_await ask(computer, "more\n" + w.take());
}

network::Task<void> Phone::close() {
  // The destructor can't wait for a coroutine, so the orderly shutdown happens here, and a test
  // awaits it before it drops the phone.
  if (router_) co_await router_->shutdown();
}

}  // namespace tavrin::standins
