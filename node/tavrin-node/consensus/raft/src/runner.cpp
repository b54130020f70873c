#include "tavrin/consensus/raft/runner.hpp"

namespace tavrin::consensus::raft {

Runner::Runner(Node& node, LogStore& log, StateMachine& machine, Network& network)
    : node_(node),
      log_(log),
      machine_(machine),
      network_(network),
      self_(std::make_shared<Runner*>(this)) {}

Runner::~Runner() { *self_ = nullptr; }

void Runner::tick(std::uint64_t now_ms) {
  if (stopped_) return;
  now_ = std::max(now_, now_ms);
  node_.tick(now_ms);
  run();
  maybe_retry();
}

template <class R>
R Runner::halted_since(std::uint64_t halts, R answer) const {
  if (halts_ == halts) return answer;
  return R(std::unexpect, typename R::error_type{last_halt_});
}

std::optional<std::expected<AppendEntriesResponse, RaftError>> Runner::append_entries(
    const AppendEntriesRequest& r) {
  if (stopped_) return std::nullopt;
  const std::uint64_t halts = halts_;
  auto answer = node_.handle_append_entries(r);
  run();
  if (stopped_) return std::nullopt;
  return halted_since(halts, std::move(answer));
}

std::optional<std::expected<VoteResponse, RaftError>> Runner::vote(const VoteRequest& r) {
  if (stopped_) return std::nullopt;
  const std::uint64_t halts = halts_;
  auto answer = node_.handle_vote(r);
  run();
  if (stopped_) return std::nullopt;
  return halted_since(halts, std::move(answer));
}

std::optional<std::expected<InstallSnapshotResponse, SnapshotError>> Runner::install_snapshot(
    const InstallSnapshotRequest& r) {
  if (stopped_) return std::nullopt;
  const std::uint64_t halts = halts_;
  auto answer = node_.handle_install_snapshot(r);
  run();
  if (stopped_) return std::nullopt;
  return halted_since(halts, std::move(answer));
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
  return std::holds_alternative<action::SaveVote>(a) ||
         std::holds_alternative<action::AppendLog>(a) ||
         std::holds_alternative<action::TruncateLog>(a) ||
         std::holds_alternative<action::PurgeLog>(a) ||
         std::holds_alternative<action::SaveCommitted>(a) ||
         std::holds_alternative<action::Apply>(a) ||
         std::holds_alternative<action::BuildSnapshot>(a) ||
         std::holds_alternative<action::InstallSnapshot>(a);
}

// Storage work that a leader's appends to other members may go ahead of: its own log and marks,
// which it counts towards a commit only once they are durable. A vote, a truncation or an
// installed snapshot changes what the sends state, so nothing goes ahead of those.
bool may_be_overtaken(const Action& a) {
  return std::holds_alternative<action::AppendLog>(a) ||
         std::holds_alternative<action::SaveCommitted>(a) ||
         std::holds_alternative<action::Apply>(a) || std::holds_alternative<action::PurgeLog>(a) ||
         std::holds_alternative<action::BuildSnapshot>(a) ||
         std::holds_alternative<action::WriteDone>(a) ||
         std::holds_alternative<action::WriteFailed>(a);
}

}  // namespace

// One piece of storage work and its outcome: one action, or the log's appends, its commit mark
// and the applies gathered from the queue, stored in that order. Run again after a failure, it
// goes on after the parts that were stored.
struct Runner::StorageJob {
  Action action;  // a single action, when not gathered
  std::optional<action::AppendLog> appends;
  std::optional<action::SaveCommitted> mark;
  std::optional<action::Apply> applies;
  bool gathered = false;
  bool appended = false, marked = false;  // the parts already stored
  std::uint64_t first = 0;                // the number of its first action
  std::optional<StorageError> error;
  std::optional<Snapshot> built;

  void run(LogStore& log, StateMachine& machine) {
    error.reset();
    auto keep = [&](auto r) {
      if (!r && !error) error = r.error();
      return !error;
    };
    if (gathered) {
      if (appends && !appended) appended = keep(log.append_log_entries(appends->entries));
      if (mark && !error && !marked) marked = keep(log.write_committed(mark->committed));
      if (applies && !error) keep(machine.apply_log_entries(applies->entries));
      return;
    }
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, action::SaveVote>)
            keep(log.write_vote(x.vote));
          else if constexpr (std::is_same_v<T, action::TruncateLog>)
            keep(log.truncate_log_from(x.from));
          else if constexpr (std::is_same_v<T, action::PurgeLog>)
            keep(log.purge_log_through(x.upto));
          else if constexpr (std::is_same_v<T, action::BuildSnapshot>) {
            auto s = machine.build_cluster_snapshot();
            if (!s)
              error = s.error();
            else
              built = std::move(*s);
          } else if constexpr (std::is_same_v<T, action::InstallSnapshot>)
            keep(machine.install_cluster_snapshot(x.snapshot->meta, x.snapshot->data));
        },
        action);
  }
};

// Storage work made of the one action `a`.
std::shared_ptr<Runner::StorageJob> Runner::single_job(std::uint64_t seq, Action a) {
  auto job = std::make_shared<Runner::StorageJob>();
  job->first = seq;
  if (auto* ap = std::get_if<action::AppendLog>(&a)) {
    job->gathered = true;
    job->appends = std::move(*ap);
  } else if (auto* m = std::get_if<action::SaveCommitted>(&a)) {
    job->gathered = true;
    job->mark = *m;
  } else if (auto* p = std::get_if<action::Apply>(&a)) {
    job->gathered = true;
    job->applies = std::move(*p);
  } else {
    job->action = std::move(a);
  }
  return job;
}

// An attempt at the storage work that failed, and what the storage holds once it succeeds.
struct Runner::Retry {
  std::shared_ptr<StorageJob> job;
  std::optional<StorageResult<InitialState>> state;
};

void Runner::enqueue() {
  for (auto& a : node_.take_actions()) queue_.emplace_back(next_seq_++, std::move(a));
}

std::uint64_t Runner::first_undone() const {
  if (out_) return out_->first;
  return queue_.empty() ? next_seq_ : queue_.front().first;
}

void Runner::after_flush(std::function<void()> then) {
  if (node_.has_actions()) enqueue();
  const std::uint64_t last = next_seq_ - 1;
  if (stopped_ || first_undone() > last) {
    then();
    return;
  }
  flush_waiters_.emplace_back(last, std::move(then));
}

void Runner::notify_flushed() {
  while (!flush_waiters_.empty() && (stopped_ || flush_waiters_.front().first < first_undone())) {
    auto then = std::move(flush_waiters_.front().second);
    flush_waiters_.pop_front();
    then();
  }
}

void Runner::run() {
  if (running_) return;  // an answer that arrives while actions run is picked up by the loop
  running_ = true;
  while (!stopped_) {
    if (node_.has_actions()) enqueue();
    if (storing_) {
      send_ahead();
      break;
    }
    if (queue_.empty()) break;
    auto [seq, a] = std::move(queue_.front());
    queue_.pop_front();
    if (interrupt && interrupt()) {
      stopped_ = true;
      break;
    }
    if (node_.role() == Role::Halted && !std::holds_alternative<action::WriteDone>(a) &&
        !std::holds_alternative<action::WriteFailed>(a))
      continue;  // after a storage failure nothing more is written or sent
    if (offload_ && is_storage(a)) {
      store_elsewhere(seq, std::move(a));
      continue;  // what may go ahead of it does so on the next round
    }
    execute(a);
  }
  running_ = false;
  notify_flushed();
}

void Runner::send_ahead() {
  // A gathered piece holds appends, a commit mark and applies only: its `action` is unset.
  if (node_.role() == Role::Halted || !out_ || (!out_->gathered && !may_be_overtaken(out_->action)))
    return;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (std::holds_alternative<action::SendAppend>(it->second)) {
      Action a = std::move(it->second);
      it = queue_.erase(it);
      execute(a);
      if (stopped_ || node_.role() == Role::Halted) return;
      continue;
    }
    if (!may_be_overtaken(it->second)) return;
    ++it;
  }
}

namespace {

bool gathers(const Action& a) {
  return std::holds_alternative<action::AppendLog>(a) ||
         std::holds_alternative<action::SaveCommitted>(a) ||
         std::holds_alternative<action::Apply>(a);
}

}  // namespace

void Runner::store_elsewhere(std::uint64_t seq, Action a) {
  storing_ = true;
  auto job = std::make_shared<StorageJob>();
  job->first = seq;
  if (!gathers(a)) {
    job->action = std::move(a);
  } else {
    // The appends, commit marks and applies waiting in the queue go together: the appends in one
    // transaction, then the latest commit mark, then the applies in one. Storing them earlier than
    // the actions between them delays those actions only; other storage work keeps its place.
    job->gathered = true;
    auto take = [&](Action& x) {
      if (auto* ap = std::get_if<action::AppendLog>(&x)) {
        if (!job->appends) job->appends.emplace();
        job->appends->entries.insert(job->appends->entries.end(),
                                     std::make_move_iterator(ap->entries.begin()),
                                     std::make_move_iterator(ap->entries.end()));
      } else if (auto* m = std::get_if<action::SaveCommitted>(&x)) {
        job->mark = *m;
      } else if (auto* p = std::get_if<action::Apply>(&x)) {
        if (!job->applies) job->applies.emplace();
        job->applies->entries.insert(job->applies->entries.end(),
                                     std::make_move_iterator(p->entries.begin()),
                                     std::make_move_iterator(p->entries.end()));
      }
    };
    take(a);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (gathers(it->second)) {
        take(it->second);
        it = queue_.erase(it);
      } else if (is_storage(it->second)) {
        break;
      } else {
        ++it;
      }
    }
  }
  out_ = job;
  offload_([job, &log = log_, &machine = machine_] { job->run(log, machine); },
           [self = self_, job] {
             if (Runner* me = *self) me->stored(job);
           });
}

void Runner::stored(const std::shared_ptr<StorageJob>& job) {
  storing_ = false;
  out_.reset();
  complete(job);
  run();
}

void Runner::complete(const std::shared_ptr<StorageJob>& job) {
  if (job->error) {
    if (node_.role() == Role::Halted) return;  // stopped meanwhile: nothing to try again
    last_halt_ = Fatal::of(*job->error);
    node_.halt(last_halt_);
    ++halts_;
    failed_ = job;
    retry_wait_ = kFirstRetryMs;
    retry_at_ = now_ + retry_wait_;
    return;
  }
  if (job->gathered) {
    if (job->appends && !job->appends->entries.empty())
      node_.log_persisted(job->appends->entries.back().log_id);
    if (job->applies && !job->applies->entries.empty())
      node_.applied(job->applies->entries.back().log_id);
  } else if (job->built) {
    node_.snapshot_built(std::move(*job->built));
  }
}

bool Runner::storage_halted() const {
  auto reason = node_.halt_reason();
  return reason && reason->kind == Fatal::Kind::StorageError;
}

void Runner::maybe_retry() {
  if (stopped_ || retrying_ || !failed_ || now_ < retry_at_ || !storage_halted()) return;
  retrying_ = true;
  auto retry = std::make_shared<Retry>();
  retry->job = failed_;
  // The failed work first; once it is stored, the state to start again from.
  auto work = [retry, &log = log_, &machine = machine_] {
    retry->job->run(log, machine);
    if (!retry->job->error) retry->state = recover(log, machine);
  };
  auto done = [self = self_, retry] {
    if (Runner* me = *self) me->retried(*retry);
  };
  if (offload_) {
    offload_(std::move(work), std::move(done));
  } else {
    work();
    done();
  }
}

void Runner::retried(Retry& retry) {
  retrying_ = false;
  if (stopped_ || !storage_halted()) return;  // stopped for good meanwhile
  std::optional<StorageError> error = retry.job->error;
  if (!error && retry.state && !*retry.state) error = retry.state->error();
  if (error || !retry.state) {
    retry_wait_ = std::min(retry_wait_ * 2, kLastRetryMs);
    retry_at_ = now_ + retry_wait_;
    return;
  }
  failed_.reset();
  retry_wait_ = kFirstRetryMs;
  // The core starts again from its storage, as after a restart: what it held only in memory when it
  // halted is gone, and the leader sends it again.
  node_ = Node(node_.id(), node_.config(), std::move(**retry.state), now_);
  run();
}

void Runner::execute(Action& a) {
  if (is_storage(a)) {
    auto job = single_job(0, std::move(a));
    job->run(log_, machine_);
    complete(job);
    return;
  }
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, action::SendAppend>) {
          // The answer needs the request only to know what it covered: keep its last entry.
          AppendEntriesRequest sent;
          sent.vote = x.request.vote;
          sent.prev_log_id = x.request.prev_log_id;
          sent.leader_commit = x.request.leader_commit;
          if (!x.request.entries.empty()) sent.entries.push_back(x.request.entries.back());
          network_.send_append_entries(x.to, x.node, std::move(x.request),
                                       [self = self_, to = x.to, sent = std::move(sent)](
                                           RpcResult<AppendEntriesResponse> r) {
                                         if (Runner* me = *self; me && !me->stopped_) {
                                           me->node_.on_append_answer(to, sent, r);
                                           me->run();
                                         }
                                       });
        } else if constexpr (std::is_same_v<T, action::SendVote>) {
          network_.send_vote(
              x.to, x.node, x.request,
              [self = self_, to = x.to, sent = x.request](RpcResult<VoteResponse> r) {
                if (Runner* me = *self; me && !me->stopped_) {
                  me->node_.on_vote_answer(to, sent, r);
                  me->run();
                }
              });
        } else if constexpr (std::is_same_v<T, action::SendSnapshot>) {
          InstallSnapshotRequest sent = x.request;
          network_.send_install_snapshot(x.to, x.node, std::move(x.request),
                                         [self = self_, to = x.to, sent = std::move(sent)](
                                             RpcResult<InstallSnapshotResponse> r) {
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
