// The head's cells: what a question needs, the order in which waiting askers are served, and
// which kept conversation a new question reuses or gives up.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <numeric>

#include "tavrin/ring/cells.hpp"

using namespace tavrin::ring;
namespace asio = boost::asio;

namespace {

std::vector<std::int32_t> tokens(std::size_t n, std::int32_t first = 0) {
  std::vector<std::int32_t> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// Runs one admission to its end on a fresh executor.
tavrin::Result<AcquireOutcome> acquire(HeadCaches& caches, const Admission& a,
                                       const std::vector<std::int32_t>& prompt,
                                       std::uint32_t max_tokens, bool reuse = true) {
  asio::io_context io;
  auto f =
      asio::co_spawn(io, acquire_cells(caches, a, prompt, max_tokens, reuse), asio::use_future);
  io.run();
  return f.get();
}

void keep(HeadCaches& caches, const ForgetRequests& forget, KeptCache k) {
  asio::io_context io;
  auto f =
      asio::co_spawn(io, keep_finished_request(caches, forget, std::move(k)), asio::use_future);
  io.run();
  f.get();
}

Admission admission(std::uint32_t limit, ForgetRequests forget = {}, bool all_can_cut = false) {
  Admission a;
  a.limit = limit;
  a.all_can_cut = all_can_cut;
  a.forget = std::move(forget);
  return a;
}

// Runs what is ready; waiting requests stay suspended.
// Runs every handler that is ready, and those they make ready, until none is left: the pool keeps
// no timers, so what is left waits for a cell. Not a run for some milliseconds, which a busy
// computer can spend without running the loop at all.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
  io.restart();
}

struct Forgotten {
  std::vector<std::uint64_t> ids;
  ForgetRequests fn() {
    return [this](std::vector<std::uint64_t> v) -> CellTask<void> {
      ids.insert(ids.end(), v.begin(), v.end());
      co_return;
    };
  }
};

// Answers `count` new questions of `size` tokens (requests 1 to count) and keeps each
// conversation with the cells of its tokens.
void keep_answered(HeadCaches& caches, const Admission& a, Forgotten& forgot, std::uint64_t count,
                   std::size_t size) {
  for (std::uint64_t r = 1; r <= count; ++r) {
    const auto prompt = tokens(size, static_cast<std::int32_t>(r * 1000));
    auto out = acquire(caches, a, prompt, 10);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->variant, AcquireOutcome::Variant::Fresh);
    shrink_lease(out->lease, static_cast<std::uint32_t>(size));
    keep(caches, forgot.fn(), KeptCache{prompt, r, std::move(out->lease)});
  }
}

}  // namespace

TEST(CellPool, WhatAQuestionNeedsAndWhatIsRefused) {
  EXPECT_EQ(request_context_limit(4096, 4), 1024u);
  EXPECT_EQ(request_context_limit(4096, 0), 4096u);
  struct Case {
    std::size_t prompt;
    std::uint32_t max_tokens, limit, need;
  } cases[] = {{1023, 64, 1024, 1024},
               {200, 100, 1024, 300},
               {200, 0, 1024, 712},
               {200, 600, 1024, 712},
               {10, 1, 20, 11}};
  for (const auto& c : cases)
    EXPECT_EQ(cells_needed(c.prompt, c.max_tokens, c.limit), c.need)
        << c.prompt << " " << c.max_tokens;

  HeadCaches caches(4096);
  Admission a = admission(request_context_limit(4096, 4));
  auto refused = acquire(caches, a, tokens(1024), 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the question is 1024 tokens and the model's context 1024");
  EXPECT_TRUE(refused.error().is(tavrin::ErrorKind::TooLarge));
  auto admitted = acquire(caches, a, tokens(1023), 64);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->lease.held(), 1024u);
  EXPECT_EQ(caches.cells->cells_in_use(), 1024u);
  admitted = tavrin::fail("dropped");
  EXPECT_EQ(caches.cells->cells_in_use(), 0u);

  HeadCaches none(0);
  auto zero = acquire(none, admission(0), tokens(1), 1);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "the question is 1 tokens and the model's context 0");

  // A limit above the capacity: the need does not fit at all.
  HeadCaches small(100);
  auto large = acquire(small, admission(1000), tokens(200), 10);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, tavrin::ErrorKind::TooLarge);
  EXPECT_EQ(large.error().message,
            "the question needs 210 tokens of context and the model holds 100");
}

TEST(CellPool, WaitersAreServedByAskerInTurnAndDoNotOvertake) {
  asio::io_context io;
  auto pool = new_cell_pool(100);
  std::vector<std::string> order;
  std::vector<CellLease> leases;
  auto ask = [&](std::string key, std::string name, std::uint32_t need) -> CellTask<void> {
    const AskerScope asker{key, nullptr};
    auto lease = co_await pool->admit(need, asker);
    order.push_back(name);
    leases.push_back(std::move(lease));
  };
  std::vector<std::size_t> ahead;
  auto counted = std::make_shared<std::function<void(std::size_t)>>(
      [&](std::size_t n) { ahead.push_back(n); });

  // A holds all the cells and was served last.
  pool->note_served("B");
  CellLease first;
  asio::co_spawn(
      io,
      [&]() -> CellTask<void> {
        const AskerScope a{"A", nullptr};
        first = co_await pool->admit(100, a);
      },
      asio::detached);
  drain(io);
  ASSERT_EQ(pool->cells_in_use(), 100u);

  asio::co_spawn(io, ask("A", "a1", 30), asio::detached);
  asio::co_spawn(io, ask("A", "a2", 30), asio::detached);
  asio::co_spawn(io, ask("B", "b1", 30), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> CellTask<void> {
        const AskerScope c{"C", counted};
        co_await pool->admit(10, c);
        order.push_back("c1");
      },
      asio::detached);
  drain(io);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(ahead, std::vector<std::size_t>{3});

  first.shrink(90);
  // 10 free: C (never served) is first in rank and fits.
  drain(io);
  EXPECT_EQ(order, (std::vector<std::string>{"c1"}));
  // C's request ended at once; its 10 cells are free again and nobody else fits yet.
  EXPECT_EQ(pool->cells_in_use(), 90u);
  CellLease grown(pool, 0);
  EXPECT_FALSE(grow_lease(grown));  // neither 512 nor 16 cells are free
  EXPECT_TRUE(grown.try_grow(10));  // though three requests wait
  grown = CellLease();
  EXPECT_EQ(pool->cells_in_use(), 90u);

  first = CellLease();
  drain(io);
  // B was served longest ago (A last): b1, then A's requests in arrival order.
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "b1", "a1", "a2"}));
  EXPECT_EQ(pool->cells_in_use(), 90u);
  leases.clear();
  EXPECT_EQ(pool->cells_in_use(), 0u);
}

TEST(CellPool, AWaiterThatNeedsMoreBlocksThoseBehindItAndAGoneOneIsSkipped) {
  asio::io_context io;
  auto pool = new_cell_pool(100);
  CellLease held;
  const AskerScope nobody;
  asio::co_spawn(
      io, [&]() -> CellTask<void> { held = co_await pool->admit(80, nobody); }, asio::detached);
  io.run();
  io.restart();

  std::vector<std::string> order;
  std::vector<CellLease> leases;
  auto ask = [&](std::string name, std::uint32_t need) -> CellTask<void> {
    leases.push_back(co_await pool->admit(need, nobody));
    order.push_back(name);
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, ask("gone", 50), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, ask("big", 60), asio::detached);
  asio::co_spawn(io, ask("small", 10), asio::detached);
  drain(io);
  EXPECT_TRUE(order.empty());  // small would fit but waits behind the others

  cancel.emit(asio::cancellation_type::all);
  drain(io);
  held.shrink(40);  // 60 free: the gone waiter is dropped, big fits, small does not fit after it
  drain(io);
  EXPECT_EQ(order, (std::vector<std::string>{"big"}));
  EXPECT_EQ(pool->cells_in_use(), 100u);
  held = CellLease();
  drain(io);
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(pool->cells_in_use(), 70u);
}

TEST(KeptCaches, AtMostFourAreKeptAndTheOldestGoFirst) {
  HeadCaches caches(10000);
  Forgotten forgot;
  Admission a = admission(10000, forgot.fn());
  keep_answered(caches, a, forgot, 5, 30);
  EXPECT_EQ(caches.kept.size(), 4u);
  EXPECT_EQ(forgot.ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(caches.cells->cells_in_use(), 4u * 30u);

  // Too few free cells: the oldest kept caches are given up before anyone waits.
  HeadCaches tight(100);
  Forgotten f2;
  Admission b = admission(100, f2.fn());
  keep_answered(tight, b, f2, 3, 20);
  auto out = acquire(tight, b, tokens(60, 9000), 10);  // needs 70 of the 40 free
  ASSERT_TRUE(out);
  EXPECT_EQ(f2.ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(tight.kept.size(), 1u);
  EXPECT_EQ(tight.cells->cells_in_use(), 20u + 70u);
}

TEST(KeptCaches, AQuestionReusesTheConversationItContinues) {
  auto kept20 = tokens(20, 500);
  auto longer = kept20;
  longer.push_back(7);
  longer.push_back(8);
  auto fifteen = tokens(15, 500);
  fifteen.resize(22, 1);
  struct Case {
    const char* name;
    std::vector<std::int32_t> prompt;
    bool can_cut, fork;
    AcquireOutcome::Variant variant;
    std::uint64_t prefix;
  } cases[] = {
      {"continues", longer, false, false, AcquireOutcome::Variant::TakeOver, 20},
      {"equal, cut, fork", kept20, true, true, AcquireOutcome::Variant::Fork, 19},
      {"equal, cut, no fork", kept20, true, false, AcquireOutcome::Variant::TakeOver, 19},
      {"equal, no cut", kept20, false, true, AcquireOutcome::Variant::Fresh, 0},
      {"fifteen shared", fifteen, true, true, AcquireOutcome::Variant::Fresh, 0},
  };
  for (const auto& c : cases) {
    HeadCaches caches(1000);
    caches.fork = c.fork;
    Forgotten forgot;
    Admission a = admission(1000, forgot.fn(), c.can_cut);
    auto first = acquire(caches, a, kept20, 10);
    ASSERT_TRUE(first);
    shrink_lease(first->lease, 20);
    keep(caches, forgot.fn(), KeptCache{kept20, 77, std::move(first->lease)});

    auto out = acquire(caches, a, c.prompt, 10);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->variant, c.variant) << c.name;
    if (c.variant != AcquireOutcome::Variant::Fresh) {
      EXPECT_EQ(out->request, 77u) << c.name;
      EXPECT_EQ(out->prefix, c.prefix) << c.name;
    }
    // A take-over grows the kept lease to the need; a fork leaves the kept cache in the list.
    EXPECT_EQ(out->lease.held(), cells_needed(c.prompt.size(), 10, 1000)) << c.name;
    EXPECT_EQ(caches.kept.size(), c.variant == AcquireOutcome::Variant::TakeOver ? 0u : 1u)
        << c.name;
    EXPECT_TRUE(forgot.ids.empty()) << c.name;
  }
}

// Caches of their own: every conversation holds its whole share from its start, kept or not, so no
// more conversations than the engines have caches are ever in them; the oldest kept ones go to
// make room, and a question waits while every share is in an answer.
TEST(KeptCaches, WholeSharesHoldNoMoreConversationsThanCaches) {
  HeadCaches caches(3 * 100);
  caches.whole = 100;
  Forgotten forgot;
  Admission a = admission(100, forgot.fn());
  for (std::uint64_t r = 1; r <= 3; ++r) {
    auto out = acquire(caches, a, tokens(5, static_cast<std::int32_t>(r * 1000)), 10);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->lease.held(), 100u);
    keep(caches, forgot.fn(),
         KeptCache{tokens(5, static_cast<std::int32_t>(r * 1000)), r, std::move(out->lease)});
  }
  EXPECT_EQ(caches.kept.size(), 3u);
  EXPECT_EQ(caches.cells->cells_in_use(), 300u);
  auto fourth = acquire(caches, a, tokens(5, 9000), 10);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(forgot.ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(caches.cells->cells_in_use(), 300u);

  // Three answers at once hold every share: the next question waits for one of them to end.
  HeadCaches busy(3 * 100);
  busy.whole = 100;
  asio::io_context io;
  std::vector<CellLease> held;
  int admitted = 0;
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> CellTask<void> {
          auto out = co_await acquire_cells(busy, admission(100), tokens(3, i * 100), 10, false);
          EXPECT_TRUE(out);
          if (out) held.push_back(std::move(out->lease));
          ++admitted;
        },
        asio::detached);
  drain(io);
  EXPECT_EQ(admitted, 3);
  held.erase(held.begin());
  drain(io);
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(busy.cells->cells_in_use(), 300u);
}
