/*
 * Lets a device that has no cluster get a join ticket from a nearby node while that node's door is
 * open. DoorState keeps the closing time and sets or removes the announcement, which heard_door
 * recognises on the other side. knock_at_door then connects, and the connection passes through
 * DoorHandler::accept to answer_knock, which writes a ticket's text or ends the stream empty.
 * DoorTickets keeps the invitation behind each ticket it issues, so that a later join can be
 * matched by its proof.
 */
#include "tavrin/joining/door.hpp"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::joining {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string door_announcement(std::string_view name) {
  std::string text = "door:" + std::string(trim(name));
  // A 196-byte name makes 201 bytes with the prefix; if it ends in a two-byte character, one pass
  // removes both bytes and leaves 199.
  while (text.size() > kMaxDoorAnnouncementBytes) {
    // Drop the last whole character: continuation bytes, then the byte that starts it.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80)
      text.pop_back();
    if (!text.empty()) text.pop_back();
  }
  return text;
}

std::optional<HeardDoor> heard_door(const network::DiscoveredNode& record) {
  if (!record.user_data || record.user_data->size() <= 4 || !record.user_data->starts_with("door:"))
    return std::nullopt;
  // A record of exactly "door:" gets this far and gives an empty name, as substr(5) is valid at
  // the end of five bytes.
  return HeardDoor{record.user_data->substr(5), record.id, record.direct};
}

std::int64_t DoorState::door_open_until(std::int64_t now) const {
  // Read once, so the value compared is the value returned even if another thread changes the time
  // in between. At the exact millisecond of `until` the door already counts as closed.
  const std::int64_t until = until_.load();
  return now < until ? until : 0;
}

Result<void> DoorState::open(std::int64_t minutes, bool admin, bool holds_cluster_key,
                             std::string_view cluster_name, const Announce& announce,
                             std::int64_t now) {
  // Both checks come before the minutes are looked at, so closing needs the same rights as
  // opening.
  if (!admin) return fail("only an admin opens the door");
  if (!holds_cluster_key)
    return fail(
        "this computer holds no cluster key: open the door on the one that made the cluster");
  if (minutes <= 0) {
    until_.store(0);
    if (announce) announce(std::nullopt);
    return {};
  }
  // The cap is applied before the multiplication, which keeps a huge request from overflowing: 600
  // minutes become 480, or 28,800,000 ms. Opening an open door replaces its time and does not add
  // to it.
  until_.store(now + std::min(minutes, kMaxDoorMinutes) * 60'000);
  if (announce) announce(door_announcement(cluster_name));
  return {};
}

// door_open_until gives 0 by itself once the time has passed, but the announcement stays up until
// this runs. Storing 0 makes later turns do nothing.
void DoorState::follow(const Announce& announce, std::int64_t now) {
  const std::int64_t until = until_.load();
  if (until != 0 && now >= until) {
    until_.store(0);
    if (announce) announce(std::nullopt);
  }
}

// The caller must hold mutex_. Hand-out times are appended in call order, so the oldest is at the
// front; one exactly 60 seconds old no longer counts.
void DoorTickets::prune(std::int64_t now) {
  for (auto it = by_knocker_.begin(); it != by_knocker_.end();)
    it = it->second->is_open(now) ? std::next(it) : by_knocker_.erase(it);
  while (!issued_ms_.empty() && issued_ms_.front() <= now - 60'000) issued_ms_.pop_front();
}

Result<std::shared_ptr<membership::Invitation>> DoorTickets::issue(
    const NodeId& knocker, const ClusterId& cluster, const NodeId& inviter,
    std::vector<network::SocketAddr> direct, std::vector<std::string> relays, milliseconds lifetime,
    std::int64_t now) {
  // Held from the counting to the insertion, so that two knocks at once cannot both take the last
  // free place.
  std::lock_guard lock(mutex_);
  prune(now);
  if (by_knocker_.count(knocker) >= kMaxDoorTicketsPerKnocker)
    return fail("this device holds enough open tickets of this door");
  if (by_knocker_.size() >= kMaxOpenDoorTickets)
    return fail("the door holds enough open tickets: try again later");
  // This counts hand-outs, not open tickets: an invitation that closed early has left by_knocker_
  // but still weighs here until its minute is over.
  if (issued_ms_.size() >= kMaxDoorTicketsPerMinute)
    return fail("the door handed out enough tickets this minute: try again later");
  auto ticket =
      membership::new_ticket(cluster, inviter, std::move(direct), std::move(relays), lifetime, now);
  if (!ticket) return std::unexpected(ticket.error());
  std::shared_ptr<membership::Invitation> invitation =
      membership::new_invitation_state(std::move(*ticket));
  // The map and the caller share one invitation object, so a change made through either is seen by
  // prune and find.
  by_knocker_.emplace(knocker, invitation);
  issued_ms_.push_back(now);
  return invitation;
}

std::shared_ptr<membership::Invitation> DoorTickets::find(const NodeId& joiner,
                                                          std::span<const std::uint8_t> proof,
                                                          std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // The knocker's id is not compared with the joiner's, so a device may join under another id than
  // it knocked with; the proof ties the ticket's secret to the joining id.
  for (auto& [knocker, invitation] : by_knocker_) {
    const auto expected = membership::join_proof(invitation->ticket().one_time_secret, joiner);
    // The lengths must agree first, because sodium_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    if (proof.size() == expected.size() &&
        sodium_memcmp(proof.data(), expected.data(), expected.size()) == 0)
      return invitation;
  }
  return nullptr;
}

bool DoorTickets::any_open(std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return !by_knocker_.empty();
}

std::size_t DoorTickets::open_count(const NodeId& knocker, std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return by_knocker_.count(knocker);
}

milliseconds door_ticket_lifetime(std::int64_t until, std::int64_t now) {
  // One minute left gives 2, five give 5 and an hour gives 10, so a ticket handed out near closing
  // time can outlive the open door.
  return std::clamp<milliseconds>(milliseconds(until - now), minutes(2), minutes(10));
}

Task<Result<void>> answer_knock(network::Connection connection, DoorService* service) {
  if (service == nullptr) {
    connection.close(0, "");
    co_return Result<void>{};
  }
  using namespace asio::experimental::awaitable_operators;
  // A knocker that connects and opens no stream gets nothing, and holds the connection briefly.
  auto raced = co_await (connection.accept_stream() || sleep_for(kKnockStreamLimit));
  if (raced.index() == 1) {
    connection.close(0, "");
    co_return fail("answering a knock: no stream came in time");
  }
  auto& stream = std::get<0>(raced);
  if (!stream) co_return fail("answering a knock: " + stream.error().message);
  std::string answer;
  const std::int64_t now = now_unix_ms();
  const std::int64_t until = service->door_open_until();
  // A closed door, a missing cluster key and a refused ticket all leave `answer` empty, and the
  // knocker is not told which it was.
  if (until != 0 && service->holds_cluster_key()) {
    if (auto ticket =
            service->create_ticket(door_ticket_lifetime(until, now), connection.remote_id()))
      answer = membership::ticket_text(*ticket);
  }
  if (!answer.empty()) {
    auto w = co_await stream->write(
        {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    if (!w) co_return fail("answering a knock: " + w.error().message);
  }
  if (auto f = co_await stream->finish(); !f)
    co_return fail("answering a knock: " + f.error().message);
  // The knocker closes once it has read the answer; waiting for that, at most 5 s, keeps this side
  // from letting go of the connection too early.
  co_await (connection.wait_closed() || sleep_for(seconds(5)));
  co_return Result<void>{};
}

void DoorHandler::fill(std::shared_ptr<DoorService> service) {
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

std::string DoorHandler::debug() const {
  std::lock_guard lock(mutex_);
  return service_ ? "DoorHandler(OnceCell(DoorService))" : "DoorHandler(OnceCell(<uninit>))";
}

Task<Result<void>> DoorHandler::accept(network::Connection connection) {
  // The copy keeps the service alive for the whole answer, and the mutex is released before the
  // coroutine suspends.
  std::shared_ptr<DoorService> service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  co_return co_await answer_knock(std::move(connection), service.get());
}

Task<Result<membership::Ticket>> knock(network::Endpoint& endpoint, const NodeId& door,
                                       const std::vector<network::SocketAddr>& addresses) {
  network::NodeAddr
      addr;  // (a named value: g++ 12 frees aggregate temporaries of a co_await twice)
  addr.id = door;
  addr.direct = addresses;
  auto conn = co_await endpoint.connect(std::move(addr), std::string(network::kAlpnDoor));
  if (!conn) co_return fail("knocking: " + conn.error().message);
  auto stream = co_await conn->open_stream();
  if (!stream) {
    conn->close(0, "");
    co_return fail("knocking: " + stream.error().message);
  }
  // Ending the sending half at once makes the stream known to the door without sending a byte.
  if (auto f = co_await stream->finish(); !f) {
    conn->close(0, "");
    co_return fail("knocking: " + f.error().message);
  }
  Bytes answer;
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto got = co_await stream->read_some(buffer);
    if (!got) {
      conn->close(0, "");
      co_return fail("knocking: " + got.error().message);
    }
    if (*got == 0) break;
    // Checked before the bytes are stored, so the buffer never grows past the limit: 4000 bytes
    // held and 96 more pass, 97 more fail.
    if (answer.size() + *got > kMaxKnockAnswerBytes) {
      conn->close(0, "");
      co_return fail("knocking: the answer is longer than 4096 bytes");
    }
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  conn->close(0, "");
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  if (!is_valid_utf8(text)) co_return fail("knocking: the answer is not UTF-8");
  // Empty text is valid UTF-8, so an answer without bytes gets here and is reported as a closed
  // door.
  if (answer.empty())
    co_return fail("knocking: the door is closed: ask an administrator to open it");
  co_return membership::decode_join_ticket(text);
}

Task<std::expected<std::string, KnockFailure>> knock_at_door(
    NodeId door, std::optional<std::vector<network::SocketAddr>> addresses,
    KnockSettings settings) {
  // No list at all means the door is not heard any more; an empty list is a different case and
  // still leads to an attempt.
  if (!addresses)
    co_return std::unexpected(KnockFailure{"that door is no longer heard on this network", 1});
  auto endpoint = co_await network::bind_endpoint_with_relays(settings.key, {}, settings.listen,
                                                              settings.relays);
  if (!endpoint) co_return std::unexpected(KnockFailure{endpoint.error().message, 0});
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other. knock holds references to the endpoint and the
  // addresses, which live in this coroutine's frame until both are done.
  auto raced = co_await (knock(**endpoint, door, *addresses) || sleep_for(seconds(15)));
  co_await sleep_for(milliseconds(50));
  (*endpoint)->close();
  if (raced.index() == 1) co_return std::unexpected(KnockFailure{"the door did not answer", 6});
  auto& ticket = std::get<0>(raced);
  if (!ticket) co_return std::unexpected(KnockFailure{ticket.error().message, 2});
  // The text is written anew from the decoded ticket, so what the caller gets has already passed
  // decoding.
  co_return membership::ticket_text(*ticket);
}

}  // namespace tavrin::joining
