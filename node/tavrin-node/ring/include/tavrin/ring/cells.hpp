#pragma once
// The head's KV-cache cells: a fixed number shared by its requests through leases, a queue that
// serves askers in turn when the cells run short, and the conversations kept for follow-up
// questions (at most four, oldest first), whose leases go with them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::ring {

template <class T>
using CellTask = boost::asio::awaitable<T>;

// Numbers that decide how the pool hands out cells.
inline constexpr std::uint32_t kAnswerReserve = 512;
inline constexpr std::uint32_t kGrowStep = 512;
inline constexpr std::uint32_t kGrowStepSmall = 16;
inline constexpr std::uint32_t kMinReusedPrefix = 16;
inline constexpr std::size_t kMaxKeptCaches = 4;

// Who asks: requests of one key are served in arrival order, keys in turn. on_queued is told how
// many waiters are ahead when the request has to wait.
struct AskerScope {
  std::string key;
  std::shared_ptr<std::function<void(std::size_t)>> on_queued;
};

class CellPool;

// One request's hold on cells; dropping it gives them back.
class CellLease {
 public:
  CellLease() = default;
  CellLease(std::shared_ptr<CellPool> pool, std::uint32_t held)
      : pool_(std::move(pool)), held_(held) {}
  CellLease(CellLease&& other) noexcept;
  CellLease& operator=(CellLease&& other) noexcept;
  CellLease(const CellLease&) = delete;
  CellLease& operator=(const CellLease&) = delete;
  ~CellLease();

  std::uint32_t held() const { return held_; }
  // Adds n cells when they are free now; the queue of waiters is not looked at.
  [[nodiscard]] bool try_grow(std::uint32_t n);
  // Lowers the held count to target and gives the difference back.
  void shrink(std::uint32_t target);

 private:
  void release_all();
  std::shared_ptr<CellPool> pool_;
  std::uint32_t held_ = 0;
};

// Tries 512 more cells, then 16; true when some were added.
[[nodiscard]] bool grow_lease(CellLease& lease);
void shrink_lease(CellLease& lease, std::uint32_t target);

class CellPool : public std::enable_shared_from_this<CellPool> {
 public:
  [[nodiscard]] static std::shared_ptr<CellPool> create(std::uint32_t capacity);

  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t cells_in_use() const;
  std::uint32_t free_cells() const;
  // The need of the waiter that would be served next, after dropping waiters that are gone.
  std::optional<std::uint32_t> next_need();
  // Gives n cells back and grants waiters while the next one fits.
  void release(std::uint32_t n);
  void note_served(const std::string& key);
  // Waits for `need` cells (answering at once when nobody waits and they fit); the lease holds
  // them. The caller checks that need is at least 1 and at most the capacity.
  [[nodiscard]] CellTask<CellLease> admit(std::uint32_t need, const AskerScope& asker);
  std::size_t waiting() const;

  struct Grant;

 private:
  explicit CellPool(std::uint32_t capacity) : capacity_(capacity) {}
  friend class CellLease;
  struct Waiter {
    std::string key;
    std::uint32_t need = 0;
    std::weak_ptr<Grant> grant;
  };
  // Under the lock: drops gone waiters and gives the index of the one to serve next.
  std::optional<std::size_t> next_waiter_locked();
  void note_served_locked(const std::string& key);
  bool try_add(std::uint32_t n);

  const std::uint32_t capacity_;
  mutable std::mutex mutex_;
  std::uint32_t in_use_ = 0;
  std::deque<Waiter> waiters_;
  std::deque<std::string> served_;
};

[[nodiscard]] inline std::shared_ptr<CellPool> new_cell_pool(std::uint32_t capacity) {
  return CellPool::create(capacity);
}

// A finished conversation whose cache a ring still holds: its tokens (the prompt and the answer
// but its last token), the request that owns the cache, and the cells it keeps.
struct KeptCache {
  std::vector<std::int32_t> tokens;
  std::uint64_t request = 0;
  std::optional<CellLease> lease;
};

// The head's kept conversations (oldest first) and the switches that decide what may be reused.
struct HeadCaches {
  explicit HeadCaches(std::uint32_t capacity) : cells(new_cell_pool(capacity)) {}
  std::shared_ptr<CellPool> cells;
  std::mutex kept_mutex;
  std::deque<KeptCache> kept;
  bool keep = true;   // ring generation reuses and keeps caches
  bool fork = false;  // a kept cache may be forked into a new request
  // The cells every conversation holds from its start to its end, kept or not (its cache of its
  // own in the engines); 0: as many as it needs.
  std::uint32_t whole = 0;
  // The fewest cells a conversation holds from its start to its end, kept or not, when `whole` is
  // 0: so many that the pool's conversations never pass the engines' request slots, and a
  // question beyond them waits for its turn rather than failing in an engine.
  std::uint32_t least = 0;
};

// The most questions that wait for cells at once; one more is refused with Capacity.
inline constexpr std::size_t kMostWaiting = 256;

struct AcquireOutcome {
  enum class Variant { Fresh, TakeOver, Fork };
  CellLease lease;
  Variant variant = Variant::Fresh;
  std::uint64_t request = 0;  // TakeOver: the kept request that continues; Fork: the source
  std::uint64_t prefix = 0;   // kept tokens that the new request reuses
};

// Drops conversations from the engines (and closes their accounting); awaited.
using ForgetRequests = std::function<CellTask<void>(std::vector<std::uint64_t>)>;

struct Admission {
  std::uint32_t limit = 0;   // the per-request context limit
  bool all_can_cut = false;  // every window of the ring can cut its caches back
  ForgetRequests forget;
  AskerScope asker;
};

// The per-request context limit: max_tokens / parallel, a parallel of 0 counting as 1.
std::uint32_t request_context_limit(std::uint32_t max_tokens, std::uint32_t parallel);
// Prompt plus the answer's reserve, at most the limit, at least the prompt plus one.
[[nodiscard]] std::uint32_t cells_needed(std::size_t prompt_tokens, std::uint32_t max_tokens,
                                         std::uint32_t limit);

struct ReusablePrefix {
  std::size_t index = 0;  // in the kept list (best_kept_cache only)
  std::uint64_t request = 0;
  std::uint64_t prefix = 0;
};
// The kept cache sharing the longest beginning with the prompt (the later one among equals),
// its usable prefix at most prompt - 1; none below 16 tokens.
std::optional<ReusablePrefix> best_kept_cache(const std::deque<KeptCache>& kept,
                                              std::span<const std::int32_t> prompt);
std::optional<ReusablePrefix> reusable_prefix(const KeptCache& kept,
                                              std::span<const std::int32_t> prompt);

[[nodiscard]] CellTask<Result<AcquireOutcome>> acquire_cells(HeadCaches& caches,
                                                             const Admission& admission,
                                                             std::span<const std::int32_t> prompt,
                                                             std::uint32_t max_tokens, bool reuse);
CellTask<void> keep_finished_request(HeadCaches& caches, const ForgetRequests& forget,
                                     KeptCache kept);

}  // namespace tavrin::ring
