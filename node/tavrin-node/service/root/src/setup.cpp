// The set-up service of a device of no cluster.
#include "tavrin/service/root/setup.hpp"
#include "tavrin/service/root/watch_parts.hpp"
#include "tavrin/service/runs/models_ops.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/readers.hpp"

namespace tavrin::service::root {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Tab to carriage return is the range 0x09 to 0x0d. The test does not depend on the locale, and
// the callers cast to unsigned char so that bytes of 0x80 and above don't turn negative.
bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Cuts white space at both ends and copies the rest, so "  home \n" gives "home". Text of nothing
// but white space gives an empty string, which create_cluster and join_cluster take as "no name
// given".
std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Refusal no_cluster_yet() {
  return Refusal{std::string(kNoClusterYetShort), RefusalKind::failed_precondition};
}

// Handed as a function pointer to the calls that create or join a cluster. It reads the same
// "node.key" name as new_setup_state, so for the same folder both work from one key file. It may
// write that file when there is none yet.
Result<NodeId> node_id_of(const fs::path& dir) {
  auto key = network::load_or_create_node_key(dir / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id();
}

template <class T>
std::pair<typename StepChannel<T>::Sender, typename StepChannel<T>::Stream> failed_stream(
    asio::any_io_executor reader, Refusal refusal) {
  auto channel = StepChannel<T>::make(std::move(reader));
  channel.first.fail(std::move(refusal));
  return channel;
}

// One join with a ticket text, its steps sent as they come.
asio::awaitable<void> setup_join_task(std::shared_ptr<SetupState> state, std::string text,
                                      StepChannel<v1::JoinClusterResponse>::Sender sender,
                                      v1::DeviceInfo device) {
  // Pasted text often carries a line end, so it is trimmed before decoding. Nobody awaits this
  // task's result: a failure reaches the caller only through the sender.
  auto ticket = membership::decode_join_ticket(trimmed(text));
  if (!ticket) {
    sender.fail(setup_error(std::move(ticket.error())));
    co_return;
  }
  // The reporter holds its own copy of the sender, as the task still needs the original for the
  // final step or the failure.
  tavrin::joining::SymbolsReporter reporter = [sender](const tavrin::joining::Symbols& symbols) {
    v1::JoinClusterResponse step;
    step.set_symbols().symbols.assign(symbols.begin(), symbols.end());
    sender.send(std::move(step));
  };
  // A ticket that a knock brought came from whoever announced that door: it is trusted only once
  // the person here saw the same symbols on the inviting device.
  const auto secret = ticket->one_time_secret;
  const NodeId inviter = ticket->inviter;
  // Both the inviter and the secret must match. Another ticket from the same device, with a
  // different secret, does not count as brought by a knock.
  const bool from_door = state->door_tickets.with([&](const auto& tickets) {
    return std::ranges::any_of(
        tickets, [&](const auto& t) { return t.first == inviter && t.second == secret; });
  });
  // Stays empty for a ticket that no knock brought, and the join is then run without a question to
  // the person.
  tavrin::joining::SymbolsCheck check;
  if (from_door) {
    // Parks an answer under the inviter's id and waits for answer_door_symbols to fill it. The
    // captures live in the function object and not in the coroutine, so that object has to outlive
    // the wait.
    check = [state, inviter](const tavrin::joining::Symbols&) -> network::Task<bool> {
      auto answer = std::make_shared<JoinAnswer>(co_await asio::this_coro::executor);
      // The answer goes into the map before the wait starts, or a quick reply would find nothing.
      // There is one slot for each inviter: a later join with the same one replaces the earlier
      // entry.
      state->door_answers.with([&](auto& m) { m[inviter] = answer; });
      auto got = co_await answer->wait(state->options.confirm_limit);
      state->door_answers.with([&](auto& m) {
        // Erases only this join's own entry. By now answer_door_symbols may have taken it out, or
        // a later join may have put its own answer under the same id.
        if (auto it = m.find(inviter); it != m.end() && it->second == answer) m.erase(it);
      });
      // No answer within confirm_limit counts as a no.
      co_return got.value_or(false);
    };
  }
  auto joined = co_await tavrin::joining::join_with_ticket(state->data, *ticket, std::move(device),
                                                           reporter, check);
  if (!joined) {
    sender.fail(setup_error(std::move(joined.error())));
    co_return;
  }
  v1::JoinClusterResponse done;
  done.set_joined(joined->cluster_name);
  sender.send(std::move(done));
  // Comes after the last step is sent, because it sets the joined signal and closes discovery and
  // the watchers. A failed join returns earlier and leaves the set-up state open for another try.
  state->set_joined();
}

}  // namespace

// Returns the value from before: false for the call that set the signal, true for each later one.
bool JoinedSignal::set() { return set_.exchange(true); }

asio::awaitable<void> JoinedSignal::wait() const {
  // A human's step, so a short look now and then is quick enough and loses no wake-up.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!is_set()) {
    timer.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so a cancelled wait arrives at the check
    // below.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cancel = co_await asio::this_coro::cancellation_state;
    // Cancellation ends the wait with the signal possibly still unset, so a return from here does
    // not prove that the device has joined.
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// An unmet precondition keeps its meaning; every other kind of error is reported as an invalid
// argument.
Refusal setup_error(Error failure) {
  const bool unmet = failure.is(ErrorKind::Precondition);
  return Refusal{std::move(failure.message),
                 unmet ? RefusalKind::failed_precondition : RefusalKind::invalid_argument};
}

// The signal is set before discovery closes, so that a listener woken by the close sees it and
// stops. Taking the discovery handle out leaves nothing for a second call to close. Returns true
// if the device had joined before.
bool SetupState::set_joined() {
  const bool before = joined.set();
  if (auto d = discovery.take()) d->close();
  watchers.close();
  return before;
}

Result<std::shared_ptr<SetupState>> new_setup_state(asio::any_io_executor executor,
                                                    const fs::path& data, v1::DeviceInfo device,
                                                    SetupOptions options) {
  auto key = network::load_or_create_node_key(data / "node.key");
  if (!key) return std::unexpected(key.error());
  auto state = std::make_shared<SetupState>(*key, std::move(executor));
  state->data = data;
  state->device = std::move(device);
  state->options = std::move(options);
  return state;
}

// Keeps the map of doors in step with what is heard, until the device joins or next gives an
// error. It takes next by value, so the function object lives as long as this coroutine.
network::Task<void> listen_for_doors(std::shared_ptr<SetupState> state, DiscoveryEvents next) {
  while (!state->joined.is_set()) {
    auto event = co_await next();
    // The signal is looked at again because the join may have finished during the wait; that last
    // event is then dropped.
    if (!event || state->joined.is_set()) co_return;
    const auto& node = event->node;
    // Stays empty for a lost device and for one that announces no door. Both cases remove the
    // entry, so a device that closes its door but stays on the network leaves the list too.
    std::optional<tavrin::joining::HeardDoor> door;
    if (event->kind != network::DiscoveryEvent::Kind::lost)
      door = tavrin::joining::heard_door(node);
    state->doors.with([&](auto& doors) {
      if (door)
        doors[node.id] = std::move(*door);
      else
        doors.erase(node.id);
    });
  }
}

namespace {

// The catalogue is the same on every device; a device of no cluster keeps no models otherwise.
class SetupModels final : public api::ModelsPort {
 public:
  v1::ListCatalogResponse list_catalog() override { return runs::catalog_response(); }
};

// A device of no cluster offers no update files.
class SetupUpdates final : public api::UpdatesPort {
 public:
  std::optional<std::string> update_file(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

// ---- the ports ----

asio::awaitable<Answer<v1::GetClusterResponse>> SetupCluster::get_cluster() {
  // The snapshot holds this device alone. Its id is written both as this_node and into a copy of
  // the stored device info, so the two agree.
  v1::GetClusterResponse response;
  auto& snapshot = response.cluster.emplace();
  snapshot.this_node.emplace().ed25519_public_key =
      Bytes(state_->id.bytes.begin(), state_->id.bytes.end());
  v1::DeviceInfo device = state_->device;
  device.id.emplace().ed25519_public_key = Bytes(state_->id.bytes.begin(), state_->id.bytes.end());
  snapshot.devices.push_back(std::move(device));
  co_return response;
}

// The stream gets events on the caller's executor. set_joined closes the watchers, so a watch does
// not outlast set-up.
asio::awaitable<std::unique_ptr<api::WatchStream>> SetupCluster::watch_cluster() {
  co_return std::make_unique<ClusterWatch>(
      state_->watchers.subscribe(co_await asio::this_coro::executor));
}
asio::awaitable<Answer<v1::RemoveMemberResponse>> SetupCluster::remove_member(
    v1::RemoveMemberRequest) {
  co_return std::unexpected(no_cluster_yet());
}
asio::awaitable<std::string> SetupCluster::metrics() { co_return std::string(); }

Answer<v1::CreateTicketResponse> SetupJoining::create_ticket(v1::CreateTicketRequest) {
  return std::unexpected(no_cluster_yet());
}
Answer<v1::AnswerJoinResponse> SetupJoining::answer_join(v1::AnswerJoinRequest request) {
  return answer_door_symbols(request);
}

asio::awaitable<Answer<v1::ListDoorsResponse>> SetupJoining::list_doors() {
  auto state = state_;
  // Discovery starts with the first request for doors, not with the service. The once flag is
  // spent even when discovery is off or fails to start, so later calls don't try again and just
  // return the map as it is.
  std::call_once(state->discovery_once, [&] {
    if (!state->options.local_discovery) return;
    auto discovery = discovery_config(state->executor, state->key);
    if (!discovery) {
      state->options.output.to_errors(
          fmt::format("tavrin-node: no local discovery here, so no doors are heard: {}\n",
                      discovery.error().message));
      return;
    }
    state->discovery.set(*discovery);
    // The listener holds only a weak handle, so between events it does not keep discovery alive.
    // Once discovery is gone, next returns an error and listen_for_doors ends.
    std::weak_ptr<network::LocalDiscovery> weak = *discovery;
    DiscoveryEvents next = [weak]() -> network::Task<Result<network::DiscoveryEvent>> {
      auto d = weak.lock();
      if (!d) co_return fail("local discovery stopped");
      co_return co_await d->next_event();
    };
    state->tasks.spawn(listen_for_doors(state, std::move(next)));
  });
  v1::ListDoorsResponse response;
  // Answers with what has been heard so far, without waiting. The first call has only just started
  // the listener, so its list may be empty.
  state->doors.with([&](const auto& doors) {
    for (const auto& [id, door] : doors) {
      v1::Door d;
      d.node.emplace().ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
      d.name = door.name;
      response.doors.push_back(std::move(d));
    }
  });
  co_return response;
}

asio::awaitable<Answer<v1::KnockDoorResponse>> SetupJoining::knock_door(
    v1::KnockDoorRequest request) {
  std::optional<NodeId> door;
  // Unset means that the door was not heard, which differs from a heard door with an empty address
  // list. The addresses are copied under the lock, as the knock below suspends.
  std::optional<std::vector<network::SocketAddr>> addresses;
  if (request.node) {
    if (auto id = tavrin::joining::parse_node_id(request.node->ed25519_public_key)) door = *id;
  }
  if (door) {
    state_->doors.with([&](const auto& doors) {
      if (auto it = doors.find(*door); it != doors.end()) addresses = it->second.addresses;
    });
  }
  tavrin::joining::KnockSettings settings{state_->key, state_->options.knock_from,
                                          state_->options.relays};
  // With a missing or unreadable node id, this device's own id fills the place and the addresses
  // stay unset.
  const NodeId knocked = door.value_or(state_->id);
  auto text =
      co_await tavrin::joining::knock_at_door(knocked, std::move(addresses), std::move(settings));
  if (!text) {
    const RefusalKind kind = text.error().kind == 1   ? RefusalKind::not_found
                             : text.error().kind == 6 ? RefusalKind::unavailable
                                                      : RefusalKind::failed_precondition;
    co_return std::unexpected(Refusal{text.error().message, kind});
  }
  // Remember that this ticket came from a door: its join then waits for the person's word.
  if (auto ticket = membership::decode_join_ticket(*text)) {
    state_->door_tickets.with([&](auto& tickets) {
      tickets.emplace_back(ticket->inviter, ticket->one_time_secret);
      // A few tickets are enough to remember; the oldest go first.
      if (tickets.size() > 16) tickets.erase(tickets.begin());
    });
  }
  v1::KnockDoorResponse response;
  // The text is moved only now, after the ticket has been decoded from it.
  response.ticket = std::move(*text);
  co_return response;
}

// Hands the person's word to the join that waits in setup_join_task. The field is called joiner,
// but here it is looked up as the id of the inviting device, the key of the waiting answers.
Answer<v1::AnswerJoinResponse> SetupJoining::answer_door_symbols(
    const v1::AnswerJoinRequest& request) {
  v1::AnswerJoinResponse response;
  if (!request.joiner) return response;
  auto id = tavrin::joining::parse_node_id(request.joiner->ed25519_public_key);
  if (!id) return std::unexpected(Refusal{id.error().message, RefusalKind::invalid_argument});
  // The answer is taken out under the lock, so one request gets it and a repeat finds nothing. It
  // is filled after the lock is released.
  auto waiting = state_->door_answers.with([&](auto& m) -> std::shared_ptr<JoinAnswer> {
    auto it = m.find(*id);
    if (it == m.end()) return nullptr;
    auto a = it->second;
    m.erase(it);
    return a;
  });
  // True only if a join was waiting and its answer accepted the word.
  response.waited = waiting && waiting->answer(request.matches);
  return response;
}

asio::awaitable<Answer<v1::CreateClusterResponse>> SetupJoining::create_cluster(
    v1::CreateClusterRequest request) {
  std::string name = trimmed(request.name);
  // A blank name falls back to the default home cluster name.
  if (name.empty()) name = std::string(kHomeCluster);
  auto created =
      device::create_home_cluster(state_->data, name, state_->device, request.relays, &node_id_of);
  if (!created) co_return std::unexpected(setup_error(std::move(created.error())));
  // Reached only on success; after a failure the device stays in set-up and can be asked again.
  state_->set_joined();
  co_return v1::CreateClusterResponse{};
}

asio::awaitable<Answer<v1::JoinPoolResponse>> SetupJoining::join_pool(v1::JoinPoolRequest request) {
  auto joined = device::join_anchored_cluster(state_->data, request, state_->device, &node_id_of);
  if (!joined) co_return std::unexpected(setup_error(std::move(joined.error())));
  state_->set_joined();
  co_return v1::JoinPoolResponse{};
}

asio::awaitable<JoinClusterStream> SetupJoining::join_cluster(v1::JoinClusterRequest request) {
  v1::DeviceInfo device = state_->device;
  // A name in the request replaces the stored one for this join only, since device is a copy. A
  // blank name keeps the stored one.
  if (std::string name = trimmed(request.device_name); !name.empty()) device.name = std::move(name);
  auto [sender, stream] =
      StepChannel<v1::JoinClusterResponse>::make(co_await asio::this_coro::executor);
  // The join runs as its own task and the stream is returned at once, so a bad ticket shows up as
  // a failed stream and not as a refusal of this call.
  state_->tasks.spawn(
      setup_join_task(state_, std::move(request.ticket), std::move(sender), std::move(device)));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  co_return std::move(stream);
}

api::Ports setup_ports(std::shared_ptr<SetupJoining> joining) {
  const auto& state = joining->state();
  api::Ports ports;
  ports.ask = std::make_shared<api::AskPort>();
  ports.cluster = std::make_shared<SetupCluster>(state);
  // Needs ports.cluster, so the cluster port has to be made first.
  ports.names = data_folder_names(state->data, ports.cluster);
  ports.models = std::make_shared<SetupModels>();
  ports.updates = std::make_shared<SetupUpdates>();
  ports.device = std::make_shared<api::DevicePort>();
  ports.joining = std::move(joining);
  return ports;
}

}  // namespace tavrin::service::root
