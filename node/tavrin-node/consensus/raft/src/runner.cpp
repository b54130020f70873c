#include "tavrin/consensus/raft/runner.hpp"

namespace tavrin::consensus::raft {

Runner::Runner(Node& node, LogStore& log, StateMachine& machine, Network& network)
    : node_(node), log_(log), machine_(machine), network_(network),
      self_(std::make_shared<Runner*>(this)) {}

Runner::~Runner() { *self_ = nullptr; }

void Runner::tick(std::uint64_t now_ms) {
  if (stopped_) return;
  node_.tick(now_ms);
  run();
}

std::optional<std::expected<AppendEntriesResponse, RaftError>> Runner::append_entries(
    const AppendEntriesRequest& r) {
  if (stopped_) return std::nullopt;
  auto answer = node_.handle_append_entries(r);
  run();
  if (stopped_) return std::nullopt;
  return answer;
}

std::optional<std::expected<VoteResponse, RaftError>> Runner::vote(const VoteRequest& r) {
  if (stopped_) return std::nullopt;
  auto answer = node_.handle_vote(r);
  run();
  if (stopped_) return std::nullopt;
  return answer;
}

std::optional<std::expected<InstallSnapshotResponse, SnapshotError>> Runner::install_snapshot(
    const InstallSnapshotRequest& r) {
  if (stopped_) return std::nullopt;
  auto answer = node_.handle_install_snapshot(r);
  run();
  if (stopped_) return std::nullopt;
  return answer;
}

void Runner::client_write(std::string command, WriteCallback done) {
  if (stopped_) return;
  std::uint64_t request = next_request_++;
  auto id = node_.client_write(request, std::move(command));
  if (!id) {
    done(std::unexpected(id.error()));
    return;
  }
  writes_.emplace(request, std::move(done));
  run();
}

void Runner::change_membership(const MembershipChange& change, WriteCallback done) {
  if (stopped_) return;
  std::uint64_t request = next_request_++;
  auto id = node_.change_membership(request, change);
  if (!id) {
    done(std::unexpected(id.error()));
    return;
  }
  writes_.emplace(request, std::move(done));
  run();
}

void Runner::finish(std::uint64_t request, std::expected<LogId, WriteError> outcome) {
  auto it = writes_.find(request);
  if (it == writes_.end()) return;
  WriteCallback cb = std::move(it->second);
  writes_.erase(it);
  cb(std::move(outcome));
}

void Runner::run() {
  if (running_) return;  // an answer that arrives while actions run is picked up by the loop
  running_ = true;
  while (!stopped_ && node_.has_actions()) {
    auto actions = node_.take_actions();
    for (auto& a : actions) {
      if (stopped_) break;
      if (interrupt && interrupt()) {
        stopped_ = true;
        break;
      }
      if (node_.role() == Role::Halted && !std::holds_alternative<action::WriteDone>(a) &&
          !std::holds_alternative<action::WriteFailed>(a))
        continue;  // after a storage failure nothing more is written or sent
      execute(a);
    }
  }
  running_ = false;
}

void Runner::execute(Action& a) {
  auto failed = [&](const StorageError& e) { node_.halt(Fatal::of(e)); };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, action::SaveVote>) {
          if (auto r = log_.write_vote(x.vote); !r) failed(r.error());
        } else if constexpr (std::is_same_v<T, action::AppendLog>) {
          if (auto r = log_.append_log_entries(x.entries); !r) failed(r.error());
          else if (!x.entries.empty()) node_.log_persisted(x.entries.back().log_id);
        } else if constexpr (std::is_same_v<T, action::TruncateLog>) {
          if (auto r = log_.truncate_log_from(x.from); !r) failed(r.error());
        } else if constexpr (std::is_same_v<T, action::PurgeLog>) {
          if (auto r = log_.purge_log_through(x.upto); !r) failed(r.error());
        } else if constexpr (std::is_same_v<T, action::SaveCommitted>) {
          if (auto r = log_.write_committed(x.committed); !r) failed(r.error());
        } else if constexpr (std::is_same_v<T, action::Apply>) {
          if (auto r = machine_.apply_log_entries(x.entries); !r) failed(r.error());
          else if (!x.entries.empty()) node_.applied(x.entries.back().log_id);
        } else if constexpr (std::is_same_v<T, action::BuildSnapshot>) {
          auto s = machine_.build_cluster_snapshot();
          if (!s) failed(s.error());
          else node_.snapshot_built(std::move(*s));
        } else if constexpr (std::is_same_v<T, action::InstallSnapshot>) {
          if (auto r = machine_.install_cluster_snapshot(x.snapshot->meta, x.snapshot->data); !r)
            failed(r.error());
        } else if constexpr (std::is_same_v<T, action::SendAppend>) {
          // The answer needs the request only to know what it covered: keep its last entry.
          AppendEntriesRequest sent;
          sent.vote = x.request.vote;
          sent.prev_log_id = x.request.prev_log_id;
          sent.leader_commit = x.request.leader_commit;
          if (!x.request.entries.empty()) sent.entries.push_back(x.request.entries.back());
          network_.send_append_entries(
              x.to, x.node, std::move(x.request),
              [self = self_, to = x.to, sent = std::move(sent)](RpcResult<AppendEntriesResponse> r) {
                if (Runner* me = *self; me && !me->stopped_) {
                  me->node_.on_append_answer(to, sent, r);
                  me->run();
                }
              });
        } else if constexpr (std::is_same_v<T, action::SendVote>) {
          network_.send_vote(x.to, x.node, x.request,
                             [self = self_, to = x.to, sent = x.request](RpcResult<VoteResponse> r) {
                               if (Runner* me = *self; me && !me->stopped_) {
                                 me->node_.on_vote_answer(to, sent, r);
                                 me->run();
                               }
                             });
        } else if constexpr (std::is_same_v<T, action::SendSnapshot>) {
          InstallSnapshotRequest sent = x.request;
          network_.send_install_snapshot(
              x.to, x.node, std::move(x.request),
              [self = self_, to = x.to, sent = std::move(sent)](RpcResult<InstallSnapshotResponse> r) {
                if (Runner* me = *self; me && !me->stopped_) {
                  me->node_.on_snapshot_answer(to, sent, r);
                  me->run();
                }
              });
        } else if constexpr (std::is_same_v<T, action::WriteDone>) {
          finish(x.request, x.log_id);
        } else if constexpr (std::is_same_v<T, action::WriteFailed>) {
          finish(x.request, std::unexpected(x.error));
        }
      },
      a);
}

}  // namespace tavrin::consensus::raft
