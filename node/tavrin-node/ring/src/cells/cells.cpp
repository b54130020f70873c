// The head's pool of KV-cache cells: leases, waiters served by asker in turn, the kept
// conversations.
#include "tavrin/ring/cells.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tavrin::ring {

namespace asio = boost::asio;

// The one-shot grant of a waiting request. The pool keeps only a weak reference, so a request
// that is dropped while it waits is seen as gone; cells granted to a request that went away
// before it took them are given back.
struct CellPool::Grant {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The channel has room for one message, so a grant made between queueing and the start of the
  // wait in `admit` is kept and not lost.
  Grant(asio::any_io_executor ex, std::shared_ptr<CellPool> b, std::uint32_t n)
      : channel(std::move(ex), 1), pool(std::move(b)), need(n) {}
  ~Grant() {
    if (granted.load() && !taken.load()) pool->release(need);
  }
  Channel channel;
  std::shared_ptr<CellPool> pool;
  std::uint32_t need;
  std::atomic<bool> granted{false};
  std::atomic<bool> taken{false};
};

// The source is left with zero cells, so its destructor gives nothing back and the cells are
// returned once, by the new owner.
CellLease::CellLease(CellLease&& other) noexcept
    : pool_(std::move(other.pool_)), held_(other.held_) {
  other.held_ = 0;
}

CellLease& CellLease::operator=(CellLease&& other) noexcept {
  if (this != &other) {
    // The cells held so far go back before the new ones are taken over; otherwise they would stay
    // counted as used for good.
    release_all();
    pool_ = std::move(other.pool_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

CellLease::~CellLease() { release_all(); }

void CellLease::release_all() {
  if (pool_ && held_ > 0) pool_->release(held_);
  held_ = 0;
  pool_.reset();
}

// Never waits: the lease grows by all of `n` or not at all. `try_add` looks only at the capacity,
// so a running request may grow while others are queued.
bool CellLease::try_grow(std::uint32_t n) {
  if (!pool_ || !pool_->try_add(n)) return false;
  held_ += n;
  return true;
}

// Only lowers the lease; a target at or above the held count does nothing. From 500 held cells, a
// target of 300 returns 200, which may at once admit waiting requests.
void CellLease::shrink(std::uint32_t target) {
  if (!pool_ || target >= held_) return;
  const std::uint32_t back = held_ - target;
  held_ = target;
  pool_->release(back);
}

// Falls back to the second step when the first does not fit, and returns false when neither does,
// with the lease unchanged.
bool grow_lease(CellLease& lease) {
  return lease.try_grow(kGrowStep) || lease.try_grow(kGrowStepSmall);
}

void shrink_lease(CellLease& lease, std::uint32_t target) { lease.shrink(target); }

// Pools are made through a shared pointer because `admit` calls shared_from_this and the leases
// keep the pool alive.
std::shared_ptr<CellPool> CellPool::create(std::uint32_t capacity) {
  return std::shared_ptr<CellPool>(new CellPool(capacity));
}

std::uint32_t CellPool::cells_in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint32_t CellPool::free_cells() const {
  std::lock_guard lock(mutex_);
  return in_use_ > capacity_ ? 0 : capacity_ - in_use_;
}

std::size_t CellPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool CellPool::try_add(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  // Added in 64 bits, since a 32-bit sum could wrap round to a small number and pass the check.
  if (static_cast<std::uint64_t>(in_use_) + n > capacity_) return false;
  in_use_ += n;
  return true;
}

// Keeps `served_` ordered from the asker served longest ago to the one served last, each key once.
// The caller holds the lock.
void CellPool::note_served_locked(const std::string& key) {
  if (auto it = std::find(served_.begin(), served_.end(), key); it != served_.end())
    served_.erase(it);
  served_.push_back(key);
}

void CellPool::note_served(const std::string& key) {
  std::lock_guard lock(mutex_);
  note_served_locked(key);
}

// Picks the waiter whose asker was served longest ago; an asker not in `served_` ranks -1 and goes
// first. The comparison is strict, so among requests of the same asker the earliest queued wins.
// With A served before B and both waiting, A is next, even if B queued first. Waiters whose
// request went away are removed first, so the index is valid only until `waiters_` changes again.
std::optional<std::size_t> CellPool::next_waiter_locked() {
  std::erase_if(waiters_, [](const Waiter& w) { return w.grant.expired(); });
  std::optional<std::size_t> best;
  std::int64_t best_rank = 0;
  for (std::size_t i = 0; i < waiters_.size(); ++i) {
    auto it = std::find(served_.begin(), served_.end(), waiters_[i].key);
    const std::int64_t rank =
        it == served_.end() ? -1 : static_cast<std::int64_t>(it - served_.begin());
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

std::optional<std::uint32_t> CellPool::next_need() {
  std::lock_guard lock(mutex_);
  auto i = next_waiter_locked();
  if (!i) return std::nullopt;
  return waiters_[*i].need;
}

// Gives cells back and hands them straight to waiters while they fit, all under one lock, so a
// newcomer cannot take them in between.
void CellPool::release(std::uint32_t n) {
  // Grants whose requests let go meanwhile give their cells back from their destructor, which
  // takes the lock again: they are dropped only after it is released.
  std::vector<std::shared_ptr<Grant>> granted;
  {
    std::lock_guard lock(mutex_);
    in_use_ = n > in_use_ ? 0 : in_use_ - n;
    for (;;) {
      auto i = next_waiter_locked();
      if (!i) break;
      // Stops at the first waiter that does not fit instead of trying smaller ones behind it.
      // Otherwise a steady flow of small requests could keep a large one waiting for ever.
      if (static_cast<std::uint64_t>(in_use_) + waiters_[*i].need > capacity_) break;
      Waiter w = std::move(waiters_[*i]);
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(*i));
      auto grant = w.grant.lock();
      // The request can go away between the clean-up and this lock; nothing has been counted for
      // it yet, so it is simply skipped.
      if (!grant) continue;
      // Counted now, not when the request wakes. Until the request sets `taken`, the destructor of
      // its grant is what returns these cells.
      in_use_ += w.need;
      grant->granted.store(true);
      note_served_locked(w.key);
      grant->channel.try_send(boost::system::error_code{});
      granted.push_back(std::move(grant));
    }
  }
}

// Returns a lease of exactly `need` cells, waiting if it must. The need must not exceed the
// capacity: such a waiter could never be served, and `release` would stop at it whenever its turn
// came. acquire_cells checks this beforehand.
CellTask<CellLease> CellPool::admit(std::uint32_t need, const AskerScope& asker) {
  auto self = shared_from_this();
  std::shared_ptr<Grant> grant;
  std::size_t ahead = 0;
  bool at_once = false;
  {
    std::lock_guard lock(mutex_);
    // Free cells alone are not enough: while anyone is queued, a newcomer queues too and does not
    // overtake.
    if (waiters_.empty() && static_cast<std::uint64_t>(in_use_) + need <= capacity_) {
      in_use_ += need;
      note_served_locked(asker.key);
      at_once = true;
    } else {
      grant = std::make_shared<Grant>(co_await asio::this_coro::executor, self, need);
      waiters_.push_back(Waiter{asker.key, need, grant});
      // How many entries were queued before this one. It is not the request's turn, which
      // next_waiter_locked decides by asker.
      ahead = waiters_.size() - 1;
    }
  }
  if (at_once) co_return CellLease(self, need);
  if (asker.on_queued && *asker.on_queued) (*asker.on_queued)(ahead);
  co_await grant->channel.async_receive(asio::use_awaitable);
  // From here the lease owes the cells. Without this mark the grant's destructor would return them
  // as well, and they would be counted back twice.
  grant->taken.store(true);
  co_return CellLease(self, need);
}

// Division rounds down and zero counts as one: 8192 tokens over 3 requests give 2730 each.
std::uint32_t request_context_limit(std::uint32_t max_tokens, std::uint32_t parallel) {
  return max_tokens / std::max<std::uint32_t>(parallel, 1);
}

// Prompt plus room for the answer, held to the limit but never below the prompt and one token.
// With a reserve of 64, a prompt of 1000 and a limit of 1010, the sum 1064 is cut to 1010. The
// sums are made in 64 bits and capped, so a huge prompt cannot wrap.
std::uint32_t cells_needed(std::size_t prompt_tokens, std::uint32_t max_tokens,
                           std::uint32_t limit) {
  const std::uint64_t reserve =
      (max_tokens >= 1 && max_tokens < kAnswerReserve) ? max_tokens : kAnswerReserve;
  const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t prompt = std::min<std::uint64_t>(prompt_tokens, cap);
  std::uint64_t need = std::min(prompt + reserve, cap);
  need = std::min<std::uint64_t>(need, limit);
  need = std::max(need, std::min(prompt + 1, cap));
  return static_cast<std::uint32_t>(need);
}

namespace {

std::uint64_t shared_beginning(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Leaves at least one token of the prompt to be run: a prompt of 40 tokens that is shared in full
// gives 39.
std::uint64_t usable(std::uint64_t shared, std::size_t prompt) {
  return std::min<std::uint64_t>(shared, prompt == 0 ? 0 : prompt - 1);
}

}  // namespace

std::optional<ReusablePrefix> reusable_prefix(const KeptCache& kept,
                                              std::span<const std::int32_t> prompt) {
  const std::uint64_t prefix = usable(shared_beginning(kept.tokens, prompt), prompt.size());
  if (prefix < kMinReusedPrefix) return std::nullopt;
  // The index is only a filler here, as the cache is not looked up in a list; acquire_cells uses
  // the prefix alone.
  return ReusablePrefix{0, kept.request, prefix};
}

std::optional<ReusablePrefix> best_kept_cache(const std::deque<KeptCache>& kept,
                                              std::span<const std::int32_t> prompt) {
  std::optional<ReusablePrefix> best;
  std::uint64_t best_shared = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint64_t shared = shared_beginning(kept[i].tokens, prompt);
    // On a tie the later entry wins, which is the one kept more recently, since
    // keep_finished_request appends at the back.
    if (!best || shared >= best_shared) {
      best = ReusablePrefix{i, kept[i].request, usable(shared, prompt.size())};
      best_shared = shared;
    }
  }
  if (!best || best->prefix < kMinReusedPrefix) return std::nullopt;
  return best;
}

CellTask<Result<AcquireOutcome>> acquire_cells(HeadCaches& caches, const Admission& admission,
                                               std::span<const std::int32_t> prompt,
                                               std::uint32_t max_tokens, bool reuse) {
  const std::uint32_t limit = admission.limit;
  // TooLarge: the asker's client is told the prompt does not fit (context_length_exceeded), not
  // that the server failed.
  if (prompt.size() >= limit)
    co_return fail(
        ErrorKind::TooLarge,
        fmt::format("the question is {} tokens and the model's context {}", prompt.size(), limit));
  const std::uint32_t need =
      caches.whole != 0 ? caches.whole
                        : std::max(cells_needed(prompt.size(), max_tokens, limit), caches.least);

  std::optional<KeptCache> taken;
  std::optional<ReusablePrefix> fork_from;
  if (reuse) {
    std::lock_guard lock(caches.kept_mutex);
    if (auto best = best_kept_cache(caches.kept, prompt)) {
      const std::uint64_t total = caches.kept[best->index].tokens.size();
      bool take = false;
      // The whole kept conversation is a beginning of the prompt, so nothing has to be cut from
      // it. A prompt identical to the kept tokens does not get here: 500 shared tokens count as
      // 499, less than the total, so that case needs a cut.
      if (best->prefix >= total)
        take = true;
      else if (admission.all_can_cut) {
        if (caches.fork)
          fork_from = best;
        else
          take = true;
      }
      if (take) {
        // Removed from the list while the lock is held, so no other request can take over the same
        // conversation.
        taken = std::move(caches.kept[best->index]);
        caches.kept.erase(caches.kept.begin() + static_cast<std::ptrdiff_t>(best->index));
      }
    }
  }

  if (taken) {
    auto again = reusable_prefix(*taken, prompt);
    if (again && taken->lease) {
      CellLease& lease = *taken->lease;
      // The kept lease is topped up in place without waiting. If the missing cells are not free,
      // the conversation is given up below and the request is admitted like a new one.
      const bool enough = lease.held() >= need || lease.try_grow(need - lease.held());
      if (enough) {
        AcquireOutcome out;
        out.lease = std::move(lease);
        out.variant = AcquireOutcome::Variant::TakeOver;
        out.request = taken->request;
        out.prefix = again->prefix;
        co_return out;
      }
    }
    std::vector<std::uint64_t> ids{taken->request};
    taken.reset();
    if (admission.forget) co_await admission.forget(std::move(ids));
  }

  for (;;) {
    if (caches.cells->free_cells() >= need) break;
    // Makes room by dropping kept conversations, the oldest first. Each is moved out under the
    // lock, but the forgetting is awaited without it, so other requests are not held up meanwhile.
    std::optional<KeptCache> oldest;
    {
      std::lock_guard lock(caches.kept_mutex);
      if (caches.kept.empty()) break;
      oldest = std::move(caches.kept.front());
      caches.kept.pop_front();
    }
    std::vector<std::uint64_t> ids{oldest->request};
    if (admission.forget) co_await admission.forget(std::move(ids));
    // Dropped only after the forgetting was awaited, so its lease still counts its cells as used
    // until then.
    oldest.reset();
  }

  const std::uint32_t wanted = std::max<std::uint32_t>(need, 1);
  if (wanted > caches.cells->capacity())
    co_return fail(ErrorKind::TooLarge,
                   fmt::format("the question needs {} tokens of context and the model holds {}",
                               wanted, caches.cells->capacity()));

  if (caches.cells->free_cells() < wanted && caches.cells->waiting() >= kMostWaiting)
    co_return fail(ErrorKind::Capacity,
                   fmt::format("{} questions wait for the model already", kMostWaiting));
  AcquireOutcome out;
  out.lease = co_await caches.cells->admit(wanted, admission.asker);
  if (fork_from) {
    out.variant = AcquireOutcome::Variant::Fork;
    out.request = fork_from->request;
    out.prefix = fork_from->prefix;
  }
  co_return out;
}

CellTask<void> keep_finished_request(HeadCaches& caches, const ForgetRequests& forget,
                                     KeptCache kept) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(caches.kept_mutex);
    caches.kept.push_back(std::move(kept));
    while (caches.kept.size() > kMaxKeptCaches) {
      ids.push_back(caches.kept.front().request);
      caches.kept.pop_front();
    }
    for (;;) {
      // Asked afresh each time round: removing a kept conversation can return its cells, and the
      // pool may serve a waiter with them at once, which changes both the next need and the free
      // cells.
      auto need = caches.cells->next_need();
      if (!need || caches.cells->free_cells() >= *need || caches.kept.empty()) break;
      ids.push_back(caches.kept.front().request);
      caches.kept.pop_front();
    }
  }
  if (!ids.empty() && forget) co_await forget(std::move(ids));
}

}  // namespace tavrin::ring
