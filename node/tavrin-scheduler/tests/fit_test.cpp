/*
 * Pins fit_on_device, the derived sizes and speeds, the sort functions and OwnerRule to values
 * worked out by hand. The helpers build candidates with or without a GPU, and the sizes are chosen
 * so that a limit is met exactly or missed by one byte. In the ordering test one index list passes
 * through several sorts in turn, so each expected order depends on the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

// Fills the whole id with n, so different numbers give different nodes.
NodeId id(std::uint8_t n) {
  NodeId v;
  v.bytes.fill(n);
  return v;
}

Candidate cpu_only(std::uint8_t n, std::uint64_t memory, double cpu = 0.01) {
  Candidate c;
  c.node = id(n);
  c.memory_bytes = memory;
  c.cpu_seconds_per_layer = cpu;
  // 2 means no GPU. 0 is a GPU with memory of its own and 1 is a GPU that shares main memory.
  c.gpu_shares_memory = 2;
  return c;
}

Candidate with_gpu(std::uint8_t n, std::uint64_t memory, std::uint64_t gpu, double cpu,
                   double gpu_s, std::uint8_t shares = 0) {
  Candidate c = cpu_only(n, memory, cpu);
  c.gpu_shares_memory = shares;
  c.gpu_bytes = gpu;
  c.gpu_seconds_per_layer = gpu_s;
  return c;
}

TEST(DeviceFit, MemoryGpuAndDiskLimits) {
  // Cache is zero here, so a layer costs exactly 1 GiB and the head adds 0.5 GiB: 3 layers as head
  // need 3.5 GiB, 4 need 4.5 GiB.
  ModelShape one_gib{
      .layer_bytes = GiB, .input_bytes = GiB / 4, .output_bytes = GiB / 4, .layer_count = 40};
  ModelShape small{.layer_bytes = 900 * MiB,
                   .kv_bytes_per_layer = 100 * MiB,
                   .input_bytes = GiB / 4,
                   .output_bytes = GiB / 2,
                   .layer_count = 40};
  // Weights plus cache of one layer of the shape above. As head it adds 0.25 GiB of input and 0.5
  // GiB of output.
  const std::uint64_t P = 1000 * MiB;
  struct Case {
    const char* name;
    ModelShape shape;
    Candidate c;
    std::uint32_t layers;
    bool head;
    // Whether the window fits, then how many layers go on the GPU; a window that does not fit
    // reports 0.
    DeviceFit want;
  };
  // Memory is ample, so only the disk can refuse. 4 layers of weights exceed 3 GiB, 3 fill it
  // exactly, and 3 as head need 3.5 GiB.
  Candidate disk_limited = cpu_only(1, 100 * GiB);
  disk_limited.disk_limit_bytes = 3 * GiB;
  // The head's output goes to the GPU with the first layer placed there. So a fast GPU of 10 P +
  // 0.5 GiB takes 10 layers and the output, leaving 2 P + 0.25 GiB for main memory. A slow GPU
  // helps only when memory falls short: with 9 P + 0.25 GiB of memory, moving 3 of 12 layers is
  // just enough, while 2 would leave 10 P. A shared GPU relieves nothing, since its layers still
  // occupy main memory.
  const Case cases[] = {
      {"no gpu, 3 layers as head fit in 4 GiB", one_gib, cpu_only(1, 4 * GiB), 3, true, {true, 0}},
      {"no gpu, 4 layers as head do not", one_gib, cpu_only(1, 4 * GiB), 4, true, {false, 0}},
      {"no gpu, 4 layers fit exactly", one_gib, cpu_only(1, 4 * GiB), 4, false, {true, 0}},
      {"fast gpu takes 10 of 12, memory holds 2 and the input part",
       small,
       with_gpu(1, 2 * P + GiB / 4, 10 * P + GiB / 2, 0.02, 0.002),
       12,
       true,
       {true, 10}},
      {"fast gpu, memory one byte short",
       small,
       with_gpu(1, 2 * P + GiB / 4 - 1, 10 * P + GiB / 2, 0.02, 0.002),
       12,
       true,
       {false, 0}},
      {"slow gpu unused when memory holds all",
       small,
       with_gpu(1, 12 * P + GiB, 10 * P + GiB / 2, 0.01, 0.02),
       12,
       true,
       {true, 0}},
      {"slow gpu takes the fewest layers that make the rest fit",
       small,
       with_gpu(1, 9 * P + GiB / 4, 10 * P + GiB / 2, 0.01, 0.02),
       12,
       true,
       {true, 3}},
      {"slow gpu that cannot take enough",
       small,
       with_gpu(1, P, 10 * P + GiB / 2, 0.01, 0.02),
       12,
       true,
       {false, 0}},
      {"slow shared gpu never rescues memory",
       small,
       with_gpu(1, P, 10 * P, 0.01, 0.02, 1),
       4,
       false,
       {false, 0}},
      {"fast shared gpu: everything lives in main memory",
       small,
       with_gpu(1, 4 * P, 10 * P, 0.02, 0.002, 1),
       4,
       false,
       {true, 4}},
      {"gpu smaller than one layer plus output is no gpu",
       small,
       with_gpu(1, 3 * P + 3 * GiB / 4, P + GiB / 2 - 1, 0.02, 0.002),
       3,
       true,
       {true, 0}},
      {"gpu speed that is not a number: as the slower gpu",
       small,
       with_gpu(1, 4 * P, 10 * P, 0.01, std::nan("")),
       4,
       false,
       {true, 0}},
      {"disk limit below the window's weights", one_gib, disk_limited, 4, false, {false, 0}},
      {"disk limit holds the weights", one_gib, disk_limited, 3, false, {true, 0}},
      {"disk limit counts the head's extra bytes", one_gib, disk_limited, 3, true, {false, 0}},
      {"absurd budget does not wrap",
       one_gib,
       with_gpu(1, ~0ULL, ~0ULL, 0.02, 0.01),
       40,
       true,
       {true, 40}},
      {"zero budget", one_gib, cpu_only(1, 0), 1, false, {false, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_on_device(c.shape, c.c, c.layers, c.head), c.want) << c.name;
  }
}

TEST(DeviceFit, SizesSaturateAndErrorTexts) {
  // Both the sum per layer and the product by 3 pass 64 bits; wrapping would make a huge model
  // look small.
  ModelShape huge{.layer_bytes = ~0ULL, .kv_bytes_per_layer = 5, .layer_count = 3};
  EXPECT_EQ(model_bytes(huge), ~0ULL);
  // Sizes are printed with one decimal, so 1.125 GiB reads as 1.1.
  EXPECT_EQ(SchedulerError::does_not_fit(3 * GiB + GiB / 2, GiB + GiB / 8).text(),
            "it does not fit: the model needs 3.5 GiB and the devices offer 1.1 GiB together");
  EXPECT_EQ(SchedulerError::no_plan_in_time().text(), "no plan was found in the time allowed");
  EXPECT_EQ(SchedulerError::does_not_fit(10, 12).debug_text(),
            "DoesNotFit { needed: 10, offered: 12 }");
  EXPECT_EQ(SchedulerError::no_plan_in_time().debug_text(), "NoPlan");
  EXPECT_EQ(SchedulerError::invalid_problem().debug_text(), "InvalidProblem");
  Candidate c;
  // Below zero and not-a-number become 0, above one becomes 1.
  for (auto [held, want] : {std::pair{-0.5, 0.0}, {0.25, 0.25}, {7.0, 1.0}, {std::nan(""), 0.0}}) {
    c.held_fraction = held;
    EXPECT_EQ(clamped_held_fraction(c), want);
  }
}

TEST(Orderings, DerivedValues) {
  ModelShape shape{.layer_bytes = GiB, .layer_count = 40};
  // Has GPU figures but is marked as having no GPU, so both must be ignored.
  Candidate none = with_gpu(1, 8 * GiB, 100 * GiB, 0.02, 0.001, 2);
  EXPECT_EQ(usable_memory(none), 8 * GiB);
  EXPECT_EQ(effective_seconds_per_layer(none, shape), 0.02);
  // Shared memory counts once: 8 layers in all, 2 of them on the GPU, which averages to 0.0175 s.
  Candidate shared = with_gpu(2, 8 * GiB, 2 * GiB, 0.02, 0.01, 1);
  EXPECT_EQ(usable_memory(shared), 8 * GiB);
  EXPECT_DOUBLE_EQ(effective_seconds_per_layer(shared, shape), (0.02 * 6 + 0.01 * 2) / 8);
  // Separate memories add up: 4 layers on each side average to 0.015 s.
  Candidate own = with_gpu(3, 4 * GiB, 4 * GiB, 0.02, 0.01, 0);
  EXPECT_EQ(usable_memory(own), 8 * GiB);
  EXPECT_DOUBLE_EQ(effective_seconds_per_layer(own, shape), 0.015);
  // A GPU slower than the processor leaves the speed at the processor's.
  Candidate slow_gpu = with_gpu(4, 4 * GiB, 4 * GiB, 0.02, 0.03, 0);
  EXPECT_EQ(effective_seconds_per_layer(slow_gpu, shape), 0.02);
  Candidate tiny =
      with_gpu(5, GiB / 4, GiB / 2, 0.02, 0.01, 0);  // less than one layer counts as one
  // The GPU's half GiB is half a layer, and the other half is charged to the processor although
  // its memory holds only a quarter.
  EXPECT_DOUBLE_EQ(effective_seconds_per_layer(tiny, shape), 0.02 * 0.5 + 0.01 * 0.5);
  // The GPU claims more than the shared memory holds, so its part is capped at the whole and its
  // speed alone remains.
  Candidate all_gpu = with_gpu(6, 2 * GiB, 10 * GiB, 0.02, 0.01, 1);
  EXPECT_EQ(effective_seconds_per_layer(all_gpu, shape), 0.01);
  // At 1 byte per layer, 3 bytes make 3 layers with one on the GPU. The average runs over those 3
  // although the shape has one layer.
  ModelShape empty{.layer_count = 1};  // bytes per layer 0 count as 1
  EXPECT_DOUBLE_EQ(effective_seconds_per_layer(with_gpu(7, 3, 1, 0.02, 0.01, 1), empty),
                   (0.02 * 2 + 0.01) / 3);
  EXPECT_EQ(usable_memory(with_gpu(8, ~0ULL, 5, 1, 0.5, 0)), ~0ULL);
}

TEST(Orderings, StableAndTotal) {
  ModelShape shape{.layer_bytes = GiB, .layer_count = 40};
  std::vector<Candidate> cs;
  cs.push_back(cpu_only(0, 4 * GiB, 0.02));
  cs.push_back(cpu_only(1, 8 * GiB, std::nan("")));
  cs.push_back(cpu_only(2, 4 * GiB, 0.01));
  // The sign of a not-a-number value counts: the negative one sorts before all numbers, the
  // positive one after them. A plain less-than would not give the consistent order that sorting
  // requires.
  cs.push_back(cpu_only(3, 8 * GiB, -std::nan("")));
  cs.push_back(cpu_only(4, 2 * GiB, 0.02));
  std::vector<std::size_t> order{0, 1, 2, 3, 4};
  sort_by_usable_memory(cs, order);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  // Members 0 and 4 tie at 0.02 and keep the order left by the previous sort.
  sort_by_cpu_speed(cs, order);
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 0, 4, 1}));
  // Without GPUs the effective speed is the processor's speed, so nothing moves.
  sort_by_effective_speed(cs, order, shape);
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 0, 4, 1}));
  sort_by_input_position(order);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  // Fetch cost first (0 before any positive), then speed; both equal keeps the input order.
  cs[0].seconds_per_byte = 1e-9;
  cs[1].seconds_per_byte = 1e-9;
  cs[1].held_fraction = 2;  // holds everything: fetch cost 0
  cs[1].cpu_seconds_per_layer = 0.5;
  cs[2].seconds_per_byte = 1e-9;
  cs[3].seconds_per_byte = 0;
  cs[3].cpu_seconds_per_layer = 0.4;
  cs[4].seconds_per_byte = 1e-9;
  // Members 3 and 1 cost nothing to fetch and are split by speed, 0.4 before 0.5. The rest have
  // equal fetch costs: 2 is fastest, while 0 and 4 tie and stay in input order.
  sort_by_fetch_then_speed(cs, order, shape);
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 2, 0, 4}));

  std::vector<PlannedStage> stages(5);
  // Sizes are 3, 7, 3, reversed and 7. The reversed window must sort last; an unsigned 2 - 9 would
  // wrap and put it first.
  const std::uint32_t windows[][2] = {{0, 3}, {3, 10}, {10, 13}, {9, 2}, {13, 20}};
  for (std::size_t i = 0; i < 5; ++i) {
    stages[i].layer_begin = windows[i][0];
    stages[i].layer_end = windows[i][1];
  }
  EXPECT_EQ(by_window_size(stages), (std::vector<std::size_t>{1, 4, 0, 2, 3}));
  // Two windows begin at layer 5. Their different ends must not matter, so the input order
  // decides.
  std::vector<PlannedReplica> replicas{{id(1), 5, 6, 0}, {id(2), 0, 5, 0}, {id(3), 5, 9, 0}};
  sort_by_layer_begin(replicas);
  EXPECT_EQ(replicas[0].node, id(2));
  EXPECT_EQ(replicas[1].node, id(1));
  EXPECT_EQ(replicas[2].node, id(3));
}

TEST(Orderings, OwnerRule) {
  // Owners are looked up by the text form of the node id.
  std::map<std::string, std::string> owners{
      {id(1).text(), "ann"}, {id(2).text(), "ann"}, {id(3).text(), "bob"}};
  OwnerRule rule(owners);
  rule.start_group();
  EXPECT_TRUE(rule.owner_is_new(id(1)));
  EXPECT_FALSE(rule.owner_is_new(id(2)));
  EXPECT_TRUE(rule.owner_is_new(id(3)));
  // Node 9 has no known owner, so it is accepted however often it is asked about.
  EXPECT_TRUE(rule.owner_is_new(id(9)));
  EXPECT_TRUE(rule.owner_is_new(id(9)));
  // A new group forgets the owners seen so far, so ann's other node is now accepted.
  rule.start_group();
  EXPECT_TRUE(rule.owner_is_new(id(2)));
}

}  // namespace
}  // namespace tavrin::scheduler
