// The router: one accept loop that hands each connection to its protocol's handler, and the
// member set with its wrapper.
#include "tavrin/network/router.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tasks.hpp"
#include "tavrin/network/members.hpp"

namespace tavrin::network {

// The accept loop and the handlers' connections run in `tasks`, which the router cancels when it
// stops or goes away.
struct Router::State {
  explicit State(const asio::any_io_executor& ex) : tasks(ex) {}
  // The transparent comparison lets the loop look a protocol up without building a string for it.
  std::map<std::string, std::shared_ptr<ProtocolHandler>, std::less<>> handlers;
  bool running = false;
  bool stopped = false;
  TaskGroup tasks;
};

// The state's executor is read through endpoint_, since the parameter has been moved from by then;
// endpoint_ must therefore be declared before state_.
Router::Router(std::shared_ptr<Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), state_(std::make_shared<State>(endpoint_->executor())) {}
// The accept loop holds its own share of the state, so dropping state_ would not end it; the
// cancellation does.
Router::~Router() { state_->tasks.cancel(); }

// A second handler for the same protocol replaces the first. The endpoint gets the full list each
// time, not just the new name.
Router& Router::add(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  state_->handlers[std::move(alpn)] = std::move(handler);
  std::vector<std::string> alpns;
  for (auto& [name, h] : state_->handlers) alpns.push_back(name);
  endpoint_->set_alpns(std::move(alpns));
  return *this;
}

namespace {

// Handler and connection are taken by value, so the coroutine keeps both alive even if the handler
// is replaced meanwhile. An error or exception ends up in the log and leaves the accept loop and
// the other connections alone.
Task<void> serve(std::shared_ptr<ProtocolHandler> handler, Connection conn) {
  try {
    auto r = co_await handler->accept(conn);
    if (!r)
      spdlog::debug("protocol handler {} for {}: {}", conn.alpn(), conn.remote_id().short_text(),
                    r.error().message);
  } catch (const std::exception& e) {
    if (detail::is_cancellation(std::current_exception())) throw;  // the router stopped: no failure
    spdlog::warn("protocol handler {} failed: {}", conn.alpn(), e.what());
  }
}

// The state is shared with the loop so that a connection that arrives as the router goes away
// still finds the handlers; the loop stops at its next wait.
Task<void> accept_loop(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Router::State> state) {
  while (!state->stopped) {
    auto conn = co_await endpoint->accept();
    if (!conn) break;
    auto it = state->handlers.find(conn->alpn());
    if (it == state->handlers.end()) {
      conn->close(0, "this protocol is not served here");
      continue;
    }
    // Spawned rather than awaited, so that a long-lived connection does not keep the next one
    // waiting.
    detail::spawn(state->tasks, serve(it->second, *conn));
  }
}

}  // namespace

void Router::spawn() {
  if (state_->running) return;
  state_->running = true;
  detail::spawn(state_->tasks, accept_loop(endpoint_, state_));
}

// `stopped` is set before the first wait, so a second call returns at once, without waiting for
// the first to finish. Handlers shut down while the endpoint is still open; only then does it
// close, and the remaining tasks are cancelled last.
Task<void> Router::shutdown() {
  auto state = state_;
  if (state->stopped) co_return;
  state->stopped = true;
  for (auto& [name, handler] : state->handlers) co_await handler->shutdown();
  endpoint_->close();
  state->tasks.cancel();
}

MemberSet::MemberSet(const std::vector<NodeId>& ids) : ids_(ids.begin(), ids.end()) {}

std::vector<NodeId> MemberSet::list() const {
  std::shared_lock lock(lock_);
  // The caller gets a copy taken under the lock, which later changes do not touch.
  return {ids_.begin(), ids_.end()};
}
bool MemberSet::add(const NodeId& id) {
  std::unique_lock lock(lock_);
  // True only when the id was not in the set yet.
  return ids_.insert(id).second;
}
bool MemberSet::remove(const NodeId& id) {
  std::unique_lock lock(lock_);
  return ids_.erase(id) > 0;
}
bool MemberSet::contains(const NodeId& id) const {
  std::shared_lock lock(lock_);
  return ids_.contains(id);
}

std::vector<NodeId> list_member_set(const MemberSet& set) { return set.list(); }
bool add_to_member_set(MemberSet& set, const NodeId& id) { return set.add(id); }
bool member_set_remove(MemberSet& set, const NodeId& id) { return set.remove(id); }
bool member_set_contains(const MemberSet& set, const NodeId& id) { return set.contains(id); }

Task<Result<void>> MembersOnly::accept(Connection connection) {
  const NodeId remote = connection.remote_id();
  bool member = members_->contains(remote);
  // A yes from the admission is not enough: the set is asked again, so the admission must also
  // have added the id. Without an admission a stranger is refused directly.
  if (!member && admit_) member = co_await admit_(remote) && members_->contains(remote);
  if (!member) {
    connection.close(kCloseNotMember, kNotMemberReason);
    // A refusal counts as handled, so the router logs no failure for it.
    co_return Result<void>{};
  }
  auto r = co_await inner_->accept(std::move(connection));
  if (!r) {
    Error e = r.error();
    // Only the text gains a prefix; the rest of the inner error is passed on as it was.
    e.message = fmt::format("protocol handler: {}", e.message);
    co_return std::unexpected(std::move(e));
  }
  co_return Result<void>{};
}

Task<void> MembersOnly::shutdown() { co_await inner_->shutdown(); }

std::string MembersOnly::debug() const {
  return fmt::format("MembersOnly {{ inner: {}, members: MemberSet({}) }}", inner_->debug(),
                     members_->list().size());
}

}  // namespace tavrin::network
