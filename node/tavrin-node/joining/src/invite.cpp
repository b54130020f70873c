/*
 * Runs the inviting side of a join: it prints a ticket, then serves joining devices until one is
 * accepted, the ticket runs out or the invitation is no longer open. run_invite races incoming
 * connections against the end of a shared InviteRun and starts one serve_join coroutine per
 * connection. Each of these calls accept_join, which reads the request, checks the proof, asks the
 * owner and sends the token, and then turns the outcome into the run's result. The first result
 * wins and wakes the accept loop. The run's invitation, context and store must be filled before
 * the first join starts, because serve_join uses them unchecked.
 */
#include "tavrin/joining/invite.hpp"
#include "tavrin/joining/terminal_text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <list>
#include <memory>
#include <ostream>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/membership/join_frame.hpp"
#include "tavrin/platform/input_wait.hpp"

namespace tavrin::joining {

namespace asio = boost::asio;
using namespace std::chrono;

// The time left on the ticket, held between 10 and 30 seconds: 5,000 ms gives 10 s, 20,000 ms
// gives 20 s, 600,000 ms gives 30 s. A negative remainder counts as 0 and so gives 10 s.
std::chrono::milliseconds request_time_limit(std::int64_t remaining_ms) {
  return std::clamp<milliseconds>(milliseconds(std::max<std::int64_t>(remaining_ms, 0)),
                                  seconds(10), seconds(30));
}

// Drops control characters from a name that the joining device chose, since an escape sequence
// could redraw the owner's terminal around the question. "Lap\ttop\x1b" becomes "Laptop"; all
// other bytes are copied as they are.
std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a UTF-8 byte above 0x7f would be negative and fall under the 0x20
    // test, which would strip every non-ASCII letter.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F are written as C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // Skips the second byte of the pair as well; the loop's own step moves past it.
      ++i;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

namespace {

v1::NodeId node_id_message(const NodeId& id) {
  return v1::NodeId{.ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end())};
}

// The result points into the caller's buffer, so that buffer must outlive it.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One line read from a descriptor on a thread of its own, never past the deadline.
struct LineRead {
  // Carries the handover between threads: the reader stores true as its last act, and the
  // coroutine may look at got_line and line only after it has loaded true here.
  std::atomic<bool> done{false};
  // Set by the waiting side to make the reader leave before its deadline.
  std::atomic<bool> stop{false};
  // Stays false on a timeout, a failed read, end of input, a stop or an overlong line, so a
  // partial text in line never counts as an answer.
  bool got_line = false;
  std::string line;
};

// Waits in slices of at most 50 ms, so a stop request is noticed soon even when nobody types. Each
// way out of the loop reaches the store to done at the end.
void read_line(LineRead& state, int fd, steady_clock::time_point deadline) {
  constexpr std::size_t kMaxLine = 4096;
  while (!state.stop.load()) {
    // The cast drops fractions, so less than one whole millisecond left already counts as the
    // deadline.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) break;
    const auto waited = platform::wait_for_input(fd, std::min(left, milliseconds(50)));
    if (waited == platform::InputWait::Failed) break;
    if (waited == platform::InputWait::NotYet) continue;
    // Asks for a single byte and stops at the newline, so this loop requests nothing beyond the
    // line that answers the question.
    const auto c = platform::read_input_byte(fd);
    if (!c) break;
    if (*c == '\n') {
      state.got_line = true;
      break;
    }
    // The newline is tested first, so a line of exactly 4096 bytes still passes; one more byte
    // ends the read with got_line false rather than with a cut text.
    if (state.line.size() >= kMaxLine) break;
    state.line.push_back(*c);
  }
  // Must stay the last write: it publishes got_line and line to the other thread.
  state.done.store(true);
}

// (Plain functions: g++ 12 mishandles array temporaries inside coroutines.)
std::string attempt_symbols_line(const v1::JoinAttempt& attempt) {
  // Missing symbols keep their zero-initialized value and any beyond the fourth are ignored, so a
  // short or long list cannot index out of range.
  std::array<v1::SasSymbol, 4> symbols{};
  for (std::size_t i = 0; i < symbols.size() && i < attempt.symbols.size(); ++i)
    symbols[i] = attempt.symbols[i];
  return membership::symbols_line(symbols);
}

// Uses the inviter, the joiner and the secret in the same order as the joining side does; both
// screens agree only while the two calls match.
std::vector<v1::SasSymbol> symbols_of(const membership::Ticket& ticket, const NodeId& joiner) {
  const auto symbols =
      membership::short_auth_symbols(ticket.inviter, joiner, ticket.one_time_secret);
  return {symbols.begin(), symbols.end()};
}

device::MemberRecord new_member_record(const AcceptOutcome& outcome) {
  device::MemberRecord record;
  record.id = outcome.joiner;
  record.device = outcome.device;
  record.membership_token = outcome.token;
  // The time of recording, after the answer was sent, and so not the issue time inside the token.
  record.joined_unix_ms = now_unix_ms();
  return record;
}

// Join connections that one invite serves at once.
constexpr std::size_t kMaxJoinsServed = 16;

// One invite's joins, served side by side until a device joined, the ticket became void or expired.
struct InviteRun : std::enable_shared_from_this<InviteRun> {
  InviteRun(asio::any_io_executor ex, steady_clock::time_point deadline)
      : executor(ex), done(ex, deadline) {}
  asio::any_io_executor executor;
  asio::steady_timer done;  // runs out with the ticket; cancelled when the invite ends before
  // Empty while the invite is running and set once; serve_join also reads it to learn that the run
  // has already ended.
  std::optional<Result<std::string>> result;
  std::shared_ptr<membership::Invitation> invitation;
  std::optional<JoinContext> context;
  std::optional<device::StateStore> store;
  // Joins started and not yet ended. The accept loop compares it with the limit, and stop() waits
  // for it to reach zero.
  std::size_t serving = 0;
  // One running join. Its signal and flag are reached by address from the spawned coroutine, so
  // entries live in a std::list, whose elements do not move when others are added or removed.
  struct Served {
    asio::cancellation_signal cancel;
    bool ended = false;
  };
  std::list<Served> served;

  // The first caller decides the result and later ones are ignored. Cancelling the timer wakes a
  // pending wait_done().
  void finish(Result<std::string> r) {
    if (result) return;
    result = std::move(r);
    done.cancel();
  }
  // Until the ticket runs out or finish() was called.
  Task<void> wait_done() {
    boost::system::error_code ec;
    // Cancelling reaches only a wait that is already pending. Without this check, a finish() that
    // came between two waits would go unnoticed until the deadline.
    if (result) co_return;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // No error means the timer really ran out. A cancelled wait comes from finish() or from a
    // connection that won the race in the accept loop, and the latter must not end the invite.
    if (!ec && !result) result = fail("the ticket expired before a device joined");
  }
  // Spawns a join with its own cancellation slot. The completion handler holds the run alive, and
  // with it the list entry it marks; a join that throws also counts as ended.
  void start(Task<void> task) {
    // Ended entries are dropped here rather than in the handler, so the list does not grow with
    // each connection over the life of the ticket.
    served.remove_if([](const Served& s) { return s.ended; });
    auto& one = served.emplace_back();
    ++serving;
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       one.cancel.slot(), [self = shared_from_this(), &one](std::exception_ptr) {
                         one.ended = true;
                         --self->serving;
                       }));
  }
  // Cancels the joins still being served and waits until they ended.
  Task<void> stop() {
    // Only asks the joins to end. They unwind on the executor, hence the wait below.
    for (auto& one : served)
      if (!one.ended) one.cancel.emit(asio::cancellation_type::terminal);
    while (serving > 0) co_await sleep_for(milliseconds(10));
    // Comes after the wait because each completion handler still writes to its entry.
    served.clear();
  }
};

// Takes the run and the connection by value, since the coroutine outlives the loop pass that
// started it.
Task<void> serve_join(std::shared_ptr<InviteRun> run, network::Connection connection) {
  auto outcome = co_await accept_join(connection, run->invitation.get(), *run->context);
  // Another join or the timer may have ended the run while accept_join was suspended; then only
  // the connection is closed.
  if (run->result) {
    connection.close(0, "");
    co_return;
  }
  switch (outcome.kind) {
    case AcceptOutcome::Kind::failed: connection.close(0, ""); break;
    case AcceptOutcome::Kind::refused:
      // A refusal ends the invite only if the invitation is no longer open. A wrong secret leaves
      // it open and the next device can try; an owner's no ends it.
      if (!run->invitation->is_open(now_unix_ms()))
        run->finish(fail("the ticket is void now: run tavrin-node invite again"));
      break;
    case AcceptOutcome::Kind::accepted:
      // The member is recorded once its answer has been sent. A failed save ends the run with the
      // storage error instead of the device name.
      if (auto saved = device::save_member(*run->store, new_member_record(outcome)); !saved)
        run->finish(std::unexpected(saved.error()));
      else
        run->finish(outcome.device.name);
      break;
  }
}

// The owner is asked about one device at a time (its terminal shows one question).
Owner one_at_a_time(Owner owner) {
  using Turn = asio::experimental::channel<void(boost::system::error_code)>;
  // A channel with room for one message serves as an asynchronous lock: sending takes the turn,
  // receiving gives it back, and a second sender suspends without blocking the executor.
  std::shared_ptr<Turn> turn;
  return [owner = std::move(owner), turn](const v1::JoinAttempt& attempt,
                                          milliseconds wait) mutable -> Task<bool> {
    // Made on the first call because it needs the executor of the calling coroutine; later calls
    // share it through the mutable capture.
    if (!turn) turn = std::make_shared<Turn>(co_await asio::this_coro::executor, 1);
    auto held = turn;
    co_await held->async_send(boost::system::error_code{}, asio::use_awaitable);
    // Gives the turn back on return, exception or cancellation, so a dropped join cannot block
    // later questions. It is created after the send succeeded, so a cancelled wait does not
    // release a turn it never held.
    struct Release {
      Turn& t;
      ~Release() {
        t.try_receive([](boost::system::error_code) {});
      }
    } release{*held};
    // Passes on the full wait, without subtracting time spent queuing; accept_join's own race
    // bounds the two together.
    co_return co_await owner(attempt, wait);
  };
}

}  // namespace

// Keeps a reference to the stream, which must outlive the returned function. Whatever is not a
// clear y, including a timeout, counts as no.
Owner terminal_owner(std::ostream& out, int in_fd) {
  return [&out, in_fd](const v1::JoinAttempt& attempt, milliseconds wait) -> Task<bool> {
    const v1::DeviceInfo empty;
    // A request without device info is shown with an empty name instead of dereferencing an empty
    // optional.
    const v1::DeviceInfo& device = attempt.device.has_value() ? *attempt.device : empty;
    out << "\n";
    out << fmt::format("{} ({}) asks to join.\n", printable_name(device.name),
                       platform_display_name(static_cast<std::uint32_t>(device.platform)));
    out << "Its screen shows:  " << attempt_symbols_line(attempt) << "\n";
    out << "Do the symbols match? [y/N] ";
    out.flush();
    auto state = std::make_shared<LineRead>();
    const auto deadline = steady_clock::now() + wait;
    // Waiting for input blocks, so it gets its own thread and the executor stays free to serve the
    // other joins.
    std::thread reader([state, in_fd, deadline] { read_line(*state, in_fd, deadline); });
    // Joins the reader even when the coroutine is cancelled at a co_await; destroying a joinable
    // std::thread would terminate the program. Setting stop first keeps the join to about one
    // input slice.
    struct Joiner {
      std::thread& thread;
      LineRead& state;
      ~Joiner() {
        state.stop.store(true);
        thread.join();
      }
    } joiner{reader, *state};
    while (!state->done.load() && steady_clock::now() < deadline)
      co_await sleep_for(milliseconds(20));
    // The order matters: got_line may be read only after done was seen true. The newline closes
    // the prompt's line when no answer came.
    if (!state->done.load() || !state->got_line) {
      out << "\n";
      out.flush();
      co_return false;
    }
    // " y " counts as yes, while "yes" does not.
    const std::string_view answer = trim_ascii(state->line);
    co_return answer == "y" || answer == "Y";
  };
}

// Takes one connection from request to answer. The proof is checked before the owner is asked, so
// a device without the secret never raises a question. given may be null when the context can find
// another invitation; with neither, the join is refused.
Task<AcceptOutcome> accept_join(network::Connection connection, membership::Invitation* given,
                                const JoinContext& context) {
  AcceptOutcome outcome;
  // Taken from the connection itself; the proof check, the symbols and the token all use this id.
  outcome.joiner = connection.remote_id();
  auto failed = [&](std::string error) {
    outcome.kind = AcceptOutcome::Kind::failed;
    outcome.error = std::move(error);
    return outcome;
  };
  using namespace asio::experimental::awaitable_operators;
  // A silent stranger must not hold the inviter: the stream and the request come within the limit.
  const std::int64_t expires = given ? given->ticket().expires_unix_ms : 0;
  // The inner minimum keeps the remainder from going negative: for an expired ticket or no given
  // one it is 0, which yields the 10 s floor.
  const auto limit = context.request_limit
                         ? *context.request_limit
                         : request_time_limit(expires - std::min(now_unix_ms(), expires));
  // Lives outside receive() because the refusal and the final answer are written to the same
  // stream later.
  std::optional<network::Stream> stream;
  // Accepting the stream and reading the request form one task, so a single limit covers both.
  auto receive = [&]() -> Task<Result<v1::JoinRequest>> {
    auto accepted = co_await connection.accept_stream();
    if (!accepted) co_return fail("accepting a join stream: " + accepted.error().message);
    stream.emplace(std::move(*accepted));
    JoinStream js{*stream};
    co_return co_await membership::read_join_message<v1::JoinRequest>(js);
  };
  auto raced = co_await (receive() || sleep_for(limit));
  if (raced.index() == 1)
    co_return failed("reading a join message: the device sent no request in time");
  auto& request = std::get<0>(raced);
  if (!request) co_return failed(request.error().message);
  outcome.device = request->device.has_value() ? *request->device : v1::DeviceInfo{};

  // The outcome becomes refused only when the refusal was sent; otherwise the join ends as failed.
  auto refuse = [&](std::string reason) -> Task<AcceptOutcome> {
    auto sent = co_await send_join_message(connection, *stream,
                                           membership::new_join_error(std::move(reason)));
    if (!sent) co_return failed(sent.error().message);
    outcome.kind = AcceptOutcome::Kind::refused;
    co_return outcome;
  };
  // The invitation whose secret the proof shows: another one first, else the one given.
  std::shared_ptr<membership::Invitation> other;
  if (context.other_invitation)
    other = context.other_invitation(outcome.joiner, request->secret_proof, now_unix_ms());
  // The shared pointer in other keeps a found invitation alive across the suspensions below, while
  // chosen is just a plain pointer.
  membership::Invitation* chosen = other ? other.get() : given;
  if (!chosen) co_return co_await refuse(std::string(membership::kRefusedWrongSecret));
  if (auto refusal =
          chosen->verify_join_proof(outcome.joiner, request->secret_proof, now_unix_ms()))
    co_return co_await refuse(*refusal);
  outcome.other = other != nullptr;
  membership::Invitation& invitation = *chosen;
  const membership::Ticket& ticket = invitation.ticket();

  v1::JoinAttempt attempt;
  attempt.joiner = node_id_message(outcome.joiner);
  attempt.device = outcome.device;
  attempt.symbols = symbols_of(ticket, outcome.joiner);
  // True for waits above 120 s; exactly 120 s still gives false.
  attempt.batch = invitation.wait() > seconds(120);
  bool yes = false;
  if (context.owner) {
    // The sleep bounds an owner function that ignores the wait it was given.
    auto answer =
        co_await (context.owner(attempt, invitation.wait()) || sleep_for(invitation.wait()));
    // The index is tested first, as std::get<0> throws when the sleep won.
    yes = answer.index() == 0 && std::get<0>(answer);
  }
  if (!yes) co_return co_await refuse("the owner did not confirm the symbols");

  using R = membership::MemberRight;
  // The token's time is in whole seconds, hence the division.
  auto token = membership::issue_membership_token(context.cluster_key, outcome.joiner,
                                                  {R::Node, R::User}, now_unix_ms() / 1000);
  if (!token) co_return failed(token.error().message);
  v1::JoinResponse response;
  response.accepted = true;
  response.membership_token = *token;
  response.cluster_name = context.cluster_name;
  // A device that joins again may already be in the list and must not appear twice: members A with
  // joiner B give A, B, and members A, B stay as they are.
  bool listed = false;
  for (const NodeId& id : context.member_ids) {
    response.members.push_back(node_id_message(id));
    listed = listed || id == outcome.joiner;
  }
  if (!listed) response.members.push_back(node_id_message(outcome.joiner));
  if (auto sent = co_await send_join_message(connection, *stream, response); !sent)
    co_return failed(sent.error().message);
  outcome.kind = AcceptOutcome::Kind::accepted;
  // Moved only now, since the response above needed its own copy.
  outcome.token = std::move(*token);
  co_return outcome;
}

// Keeps a ticket's life between 1 and 10 minutes: 0 becomes 1, 2 stays 2, 60 becomes 10.
std::uint64_t invite_minutes(std::uint64_t minutes) {
  return std::clamp<std::uint64_t>(minutes, 1, 10);
}

// Checks membership and the cluster key before it binds an endpoint, so a device that cannot
// invite fails without touching the network.
Task<Result<std::string>> run_invite(std::filesystem::path data_dir, InviteOptions options,
                                     std::ostream& out, int in_fd) {
  auto store = device::open_state_store(data_dir);
  if (!store) co_return std::unexpected(store.error());
  auto joined = device::read_membership(*store);
  if (!joined) co_return std::unexpected(joined.error());
  if (!*joined)
    co_return fail("this device belongs to no cluster yet: run tavrin-node create first");
  auto cluster_key = read_cluster_key(data_dir);
  if (!cluster_key) co_return std::unexpected(cluster_key.error());
  if (!*cluster_key)
    co_return fail(
        "this device holds no cluster key: invite from the device that created the cluster");
  auto node_key = network::load_or_create_node_key(data_dir / "node.key");
  if (!node_key) co_return std::unexpected(node_key.error());
  auto relay_texts = device::read_relays(*store);
  if (!relay_texts) co_return std::unexpected(relay_texts.error());
  // Relays from the options join the stored ones without duplicates, as the combined list goes
  // into the ticket.
  for (const auto& r : options.relays)
    if (std::find(relay_texts->begin(), relay_texts->end(), r) == relay_texts->end())
      relay_texts->push_back(r);
  std::vector<network::Relay> relays;
  for (const auto& text : *relay_texts) {
    auto relay = network::parse_relay_address(text);
    if (!relay) co_return std::unexpected(relay.error());
    relays.push_back(std::move(*relay));
  }
  std::vector<std::string> alpns;  // (no braced list: g++ 12 miscompiles them inside coroutines)
  alpns.emplace_back(network::kAlpnJoin);
  auto endpoint = co_await network::bind_endpoint_with_relays(*node_key, std::move(alpns),
                                                              options.listen, relays);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // For error exits between the bind and the accept loop: closes the endpoint, then hands the
  // error on.
  auto release = [&](Error e) {
    (*endpoint)->close();
    return std::unexpected(std::move(e));
  };
  if (auto reachable = co_await joining::check_relay_reachable(**endpoint); !reachable)
    co_return release(reachable.error());
  const std::uint64_t minutes = invite_minutes(options.minutes);
  // The ticket carries the endpoint's id and direct addresses, so it can be made only after the
  // bind.
  auto ticket = membership::new_ticket((*joined)->cluster_id, (*endpoint)->id(),
                                       (*endpoint)->direct_addresses(), *relay_texts,
                                       std::chrono::minutes(minutes), now_unix_ms());
  if (!ticket) co_return release(ticket.error());
  // Turns the wall-clock expiry into a steady deadline, so a later clock change does not move the
  // timer. An expiry already past gives zero, not a negative wait.
  const auto deadline = steady_clock::now() + milliseconds(std::max<std::int64_t>(
                                                  ticket->expires_unix_ms - now_unix_ms(), 0));
  print_join_invitation(membership::ticket_text(*ticket), out);
  out << fmt::format("Waiting for the device (the ticket is valid for {} min)...\n", minutes);
  out.flush();
  auto run = std::make_shared<InviteRun>(co_await asio::this_coro::executor, deadline);
  run->invitation = membership::new_invitation_state(*ticket);
  auto members = device::load_members(*store);
  if (!members) co_return release(members.error());
  // Positional, so it must follow the field order of JoinContext. The empty limit lets accept_join
  // derive one from the ticket, and the null function means only this invitation is tried.
  run->context = JoinContext{**cluster_key,
                             (*joined)->cluster_name,
                             {},
                             one_at_a_time(terminal_owner(out, in_fd)),
                             std::nullopt,
                             nullptr};
  for (const auto& m : *members) run->context->member_ids.push_back(m.id);
  // The local store is moved from here on; joins reach it through the run.
  run->store.emplace(std::move(*store));

  // Join connections are served side by side: a stranger that says nothing holds only its own.
  auto endpoint_ptr = *endpoint;
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    // Each pass starts a fresh wait_done(), and the losing side of the race is cancelled.
    auto next = co_await (endpoint_ptr->accept() || run->wait_done());
    if (next.index() == 1) break;
    auto& connection = std::get<0>(next);
    if (!connection) {
      run->finish(fail("the endpoint closed"));
      break;
    }
    // Turned away before a coroutine is spawned; the invite itself goes on.
    if (run->serving >= kMaxJoinsServed) {
      connection->close(0, "too many devices are joining at once");
      continue;
    }
    run->start(serve_join(run, *connection));
  }
  // (A moment for the last answer to leave before the endpoint closes.)
  co_await sleep_for(milliseconds(100));
  endpoint_ptr->close();
  co_await run->stop();
  // Both ways out of the loop leave a result set: wait_done() returns the race only with one, and
  // a closed endpoint calls finish().
  co_return std::move(*run->result);
}

}  // namespace tavrin::joining
