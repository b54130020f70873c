#pragma once
// Raft members in this process, each with its own endpoint on loopback, in-memory storage and the
// call server, all on one single-threaded io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavrin/consensus/raft/memory.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/network/run.hpp"

namespace tavrin::consensus::transport::testing {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

// Runs one coroutine to its end on `io`, at most `limit`; false when it did not finish.
inline bool run_on(asio::io_context& io, std::function<network::Task<void>()> body,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return network::run_to_end(io, std::move(body), limit, std::chrono::milliseconds(0),
                             std::chrono::milliseconds(20));
}

inline network::Task<void> pause(std::chrono::milliseconds d) { return network::sleep_for(d); }

// A vote call that any member answers.
inline Call vote_call() { return Call{call::Vote{VoteRequest{Vote{{0, 1}, false}, std::nullopt}}}; }

inline Config quick_config() {
  Config c;
  c.election_timeout_min_ms = 150;
  c.election_timeout_max_ms = 300;
  c.heartbeat_ms = 30;
  return c;
}

struct LocalMember {
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::AddressBook> book = std::make_shared<network::AddressBook>();
  std::shared_ptr<network::MemberSet> members = std::make_shared<network::MemberSet>();
  MemLogStore log;
  MemStateMachine machine;
  std::shared_ptr<RaftTransport> transport;
  std::shared_ptr<RaftInstance> raft;
  std::shared_ptr<RaftHandler> handler;
  std::unique_ptr<network::Router> router;
  std::function<bool(const NodeId&)> still_listed;

  ~LocalMember() {
    if (raft) raft->stop();
    if (endpoint) endpoint->close();
  }
};

class LocalCluster {
 public:
  // `n` members that know each other's addresses and let each other in.
  // `storage` may give a member other storage than its in-memory one (it must outlive the member).
  using Storage = std::function<std::pair<LogStore*, StateMachine*>(int)>;
  LocalCluster(asio::io_context& io, int n, Config config = quick_config(), Storage storage = {})
      : LocalCluster(std::vector<asio::any_io_executor>(static_cast<std::size_t>(n),
                                                        asio::any_io_executor(io.get_executor())),
                     std::move(config), std::move(storage)) {}
  // A member on each executor.
  explicit LocalCluster(const std::vector<asio::any_io_executor>& executors,
                        Config config = quick_config(), Storage storage = {}) {
    const int n = static_cast<int>(executors.size());
    for (int i = 0; i < n; ++i) {
      auto m = std::make_unique<LocalMember>();
      auto ep = network::Endpoint::bind(
          executors[static_cast<std::size_t>(i)],
          network::EndpointConfig{network::NodeKey::generate(),
                                  network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                                  {},
                                  m->book,
                                  {},
                                  {},
                                  nullptr});
      if (!ep) throw std::runtime_error(ep.error().message);
      m->endpoint = *ep;
      m->transport = std::make_shared<RaftTransport>(m->endpoint);
      m->transport->dial_limit = std::chrono::milliseconds(1000);
      m->transport->answer_limit = std::chrono::milliseconds(1000);
      std::pair<LogStore*, StateMachine*> use{&m->log, &m->machine};
      if (storage) use = storage(i);
      auto raft = RaftInstance::start(m->transport, config, *use.first, *use.second);
      if (!raft) throw std::runtime_error(raft.error().message);
      m->raft = *raft;
      follow_route_members(*m->raft);
      auto* member = m.get();
      m->handler = std::make_shared<RaftHandler>(m->raft, m->members, [member](const NodeId& id) {
        return member->still_listed && member->still_listed(id);
      });
      m->router = std::make_unique<network::Router>(m->endpoint);
      register_raft_handler(*m->router, m->handler, m->members);
      m->router->spawn();
      members.push_back(std::move(m));
    }
    for (auto& a : members)
      for (auto& b : members) {
        if (a == b) continue;
        a->book->set(network::NodeAddr{b->endpoint->id(), {b->endpoint->local_addr()}, {}});
        a->members->add(b->endpoint->id());
      }
  }

  std::vector<NodeId> ids(int count = -1) const {
    std::vector<NodeId> out;
    for (int i = 0; i < (count < 0 ? static_cast<int>(members.size()) : count); ++i)
      out.push_back(members[i]->endpoint->id());
    return out;
  }

  // Waits until one member leads and every running one follows it; its index, or -1.
  network::Task<int> leader(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int found = -1;
      bool agreed = true;
      std::optional<RaftId> named;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i]->raft->stopped()) continue;
        auto s = members[i]->raft->status();
        if (!s.leader || (named && *named != *s.leader)) agreed = false;
        named = s.leader;
        if (s.role == Role::Leader) found = static_cast<int>(i);
      }
      if (agreed && found >= 0) co_return found;
      co_await pause(std::chrono::milliseconds(20));
    }
    co_return -1;
  }

  std::vector<std::unique_ptr<LocalMember>> members;
};

// Members on io_contexts of their own, all run from this one thread, so that a test can freeze
// one as a computer that lost its power: its sockets stay open, nothing of it answers, and it
// says no goodbye. The test's own coroutine runs on a context that never freezes.
class SeparateContexts {
 public:
  explicit SeparateContexts(int n) {
    for (int i = 0; i < n; ++i) members_.push_back(std::make_unique<asio::io_context>());
    frozen.assign(static_cast<std::size_t>(n), false);
  }

  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& io : members_) out.push_back(io->get_executor());
    return out;
  }

  // Runs `body` to its end, at most `limit`, with every member's context that is not frozen.
  bool run(std::function<network::Task<void>()> body,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(test_, body(), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One handler of each context in turn, so that none keeps the others waiting.
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::size_t ran = poll_one(test_);
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (!frozen[i]) ran += poll_one(*members_[i]);
      if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (error) std::rethrow_exception(error);
    return done;
  }

  std::vector<bool> frozen;

 private:
  // A context that ran out of work stops; it is started again, for work may have come since.
  static std::size_t poll_one(asio::io_context& io) {
    if (io.stopped()) io.restart();
    return io.poll_one();
  }

  // Declared first, so that it goes last: what the test's coroutine made (timers of its context)
  // may be held by work of the members left when their contexts go.
  asio::io_context test_;
  std::vector<std::unique_ptr<asio::io_context>> members_;
};

}  // namespace tavrin::consensus::transport::testing
