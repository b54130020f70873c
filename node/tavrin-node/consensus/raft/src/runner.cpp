#include <tavrin/consensus/raft/runner.hpp>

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

namespace {

bool is_storage(const Action& a) {
  return std::holds_alternative<action::SaveVote>(a) || std::holds_alternative<action::AppendLog>(a) ||
         std::holds_alternative<action::TruncateLog>(a) || std::holds_alternative<action::PurgeLog>(a) ||
         std::holds_alternative<action::SaveCommitted>(a) || std::holds_alternative<action::Apply>(a) ||
         std::holds_alternative<action::BuildSnapshot>(a) || std::holds_alternative<action::InstallSnapshot>(a);
}

}  // namespace

// One piece of storage work: the action (consecutive appends joined into one), and its outcome.
struct Runner::StorageJob {
  Action action;
  std::uint64_t actions = 1;
  std::optional<StorageError> error;
  std::optional<Snapshot> built;

  void run(LogStore& log, StateMachine& machine) {
    auto keep = [&](auto r) {
      if (!r) error = r.error();
    };
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, action::SaveVote>) keep(log.write_vote(x.vote));
          else if constexpr (std::is_same_v<T, action::AppendLog>) keep(log.append_log_entries(x.entries));
          else if constexpr (std::is_same_v<T, action::TruncateLog>) keep(log.truncate_log_from(x.from));
          else if constexpr (std::is_same_v<T, action::PurgeLog>) keep(log.purge_log_through(x.upto));
          else if constexpr (std::is_same_v<T, action::SaveCommitted>) keep(log.write_committed(x.committed));
          else if constexpr (std::is_same_v<T, action::Apply>) keep(machine.apply_log_entries(x.entries));
          else if constexpr (std::is_same_v<T, action::BuildSnapshot>) {
            auto s = machine.build_cluster_snapshot();
            if (!s) error = s.error();
            else built = std::move(*s);
          } else if constexpr (std::is_same_v<T, action::InstallSnapshot>)
            keep(machine.install_cluster_snapshot(x.snapshot->meta, x.snapshot->data));
        },
        action);
  }
};

void Runner::enqueue() {
  for (auto& a : node_.take_actions()) {
    queue_.push_back(std::move(a));
    ++queued_;
  }
}

void Runner::after_flush(std::function<void()> then) {
  if (node_.has_actions()) enqueue();
  if (stopped_ || carried_ >= queued_) {
    then();
    return;
  }
  flush_waiters_.emplace_back(queued_, std::move(then));
}

void Runner::notify_flushed() {
  while (!flush_waiters_.empty() && (stopped_ || flush_waiters_.front().first <= carried_)) {
    auto then = std::move(flush_waiters_.front().second);
    flush_waiters_.pop_front();
    then();
  }
}

void Runner::run() {
  if (running_ || storing_) return;  // an answer that arrives meanwhile is picked up afterwards
  running_ = true;
  while (!stopped_) {
    if (queue_.empty()) {
      if (!node_.has_actions()) break;
      enqueue();
    }
    Action a = std::move(queue_.front());
    queue_.pop_front();
    if (interrupt && interrupt()) {
      stopped_ = true;
      break;
    }
    if (node_.role() == Role::Halted && !std::holds_alternative<action::WriteDone>(a) &&
        !std::holds_alternative<action::WriteFailed>(a)) {
      ++carried_;
      continue;  // after a storage failure nothing more is written or sent
    }
    if (offload_ && is_storage(a)) {
      store_elsewhere(std::move(a));
      break;
    }
    execute(a);
    ++carried_;
  }
  running_ = false;
  notify_flushed();
}

void Runner::store_elsewhere(Action a) {
  storing_ = true;
  auto job = std::make_shared<StorageJob>();
  job->action = std::move(a);
  // Appends that follow one another go in one transaction.
  if (auto* append = std::get_if<action::AppendLog>(&job->action)) {
    while (!queue_.empty() && std::holds_alternative<action::AppendLog>(queue_.front())) {
      auto& more = std::get<action::AppendLog>(queue_.front()).entries;
      append->entries.insert(append->entries.end(), std::make_move_iterator(more.begin()),
                             std::make_move_iterator(more.end()));
      queue_.pop_front();
      ++job->actions;
    }
  }
  offload_([job, &log = log_, &machine = machine_] { job->run(log, machine); },
           [self = self_, job] {
             if (Runner* me = *self) me->stored(*job);
           });
}

void Runner::stored(StorageJob& job) {
  storing_ = false;
  carried_ += job.actions;
  if (job.error) {
    node_.halt(Fatal::of(*job.error));
  } else if (auto* append = std::get_if<action::AppendLog>(&job.action); append && !append->entries.empty()) {
    node_.log_persisted(append->entries.back().log_id);
  } else if (auto* apply = std::get_if<action::Apply>(&job.action); apply && !apply->entries.empty()) {
    node_.applied(apply->entries.back().log_id);
  } else if (job.built) {
    node_.snapshot_built(std::move(*job.built));
  }
  run();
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
