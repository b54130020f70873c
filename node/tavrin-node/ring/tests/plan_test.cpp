// The pure pieces of a ring's start: backend names, the shared region's size, the GPU layer tries
// and the plan's GPU, how many layers fit beside other programs, and the head's window check.
#include <gtest/gtest.h>

#include "tavrin/ring/plan.hpp"

using namespace tavrin;
using namespace tavrin::ring;

namespace {

// Memory defaults to 0 because the cases that pick a GPU give only a name and a backend number;
// the cases on fitting layers pass both sizes.
engine_host::EngineDevice device(std::string name, std::int32_t backend, std::uint64_t total = 0,
                                 std::uint64_t free = 0) {
  engine_host::EngineDevice d;
  d.name = std::move(name);
  d.backend = backend;
  d.memory_total = total;
  d.memory_free = free;
  return d;
}

// The window is half open and layers is the model's own count N, so with 40 layers spec(40, 41,
// 40) is the output head alone.
WindowSpec spec(std::uint32_t begin, std::uint32_t end, std::uint32_t layers) {
  WindowSpec w;
  w.window = LayerWindow{begin, end};
  w.layer_count = layers;
  return w;
}

}  // namespace

TEST(RingPlan, BackendsPrintByName) {
  // Zero, a negative number and one past the highest named backend must all give a name too.
  const std::pair<std::int32_t, const char*> cases[] = {
      {1, "cpu"},         {2, "cuda"},         {4, "vulkan"},      {13, "sglang"},
      {0, "unspecified"}, {14, "unspecified"}, {-1, "unspecified"}};
  for (auto [number, name] : cases) EXPECT_EQ(backend_name(number), name) << number;
}

// The larger of logits and hidden rows, at 4 bytes a value, decides the size, plus 65536. In
// "head, level 8" the hidden rows win: 4096 * 512 * 4 = 8388608 against 32000 * 64 * 4 = 8192000.
// In "long drafts" 99 drafts need 100 rows of logits, 12800000 bytes, which win.
TEST(RingPlan, TheSharedRegionHoldsTheLargestInputAndOutput) {
  engine_host::EngineModelInfo model;
  model.n_layer = 40;
  model.vocab_size = 32000;
  model.embedding_length = 4096;
  struct Case {
    const char* name;
    std::vector<LayerWindow> layers;
    std::uint32_t draft, chunk, abi;
    std::uint64_t area;
  } cases[] = {
      // A head on a newer engine: room for 64 rows of logits and steps of 512 tokens.
      {"head, level 8",
       {{0, 20}, {40, 41}},
       4,
       256,
       8,
       std::max<std::uint64_t>(32000ull * 64 * 4, 4096ull * 512 * 4) + 65536},
      {"node, level 8",
       {{20, 40}},
       4,
       256,
       8,
       std::max<std::uint64_t>(32000ull * 5 * 4, 4096ull * 512 * 4) + 65536},
      {"head, level 7",
       {{0, 41}},
       4,
       256,
       7,
       std::max<std::uint64_t>(32000ull * 5 * 4, 4096ull * 256 * 4) + 65536},
      {"long chunks",
       {{0, 41}},
       0,
       1024,
       8,
       std::max<std::uint64_t>(32000ull * 64 * 4, 4096ull * 1024 * 4) + 65536},
      {"long drafts", {{0, 41}}, 99, 16, 8, 32000ull * 100 * 4 + 65536},
  };
  for (const auto& c : cases) {
    RingSettings s;
    s.layers = c.layers;
    s.draft = c.draft;
    s.chunk = c.chunk;
    EXPECT_EQ(engine_area_size(s, c.abi, model), c.area) << c.name;
  }
}

// With a plan the tries go down by quarters of m, rounded down, with repeats dropped: 2 gives 2,
// 1, 1, 0, 0 and so 2, 1, 0. The largest 32-bit count catches a product m * 3 that wraps. Without
// a plan the one try is m itself.
TEST(RingPlan, FewerGpuLayersAreTriedInTurn) {
  struct Case {
    std::uint32_t m;
    bool plan;
    std::vector<std::uint32_t> tries;
  } cases[] = {
      {20, true, {20, 15, 10, 5, 0}},
      {2, true, {2, 1, 0}},
      {1, true, {1, 0}},
      {0, true, {0}},
      {20, false, {20}},
      {0xFFFFFFFFu, true, {0xFFFFFFFFu, 0xBFFFFFFFu, 0x7FFFFFFFu, 0x3FFFFFFFu, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_tries(c.m, c.plan), c.tries) << c.m << (c.plan ? " with a plan" : "");
}

TEST(RingPlan, ThePlansGpuIsFoundByNameOrByNumberAmongTheGpus) {
  // CPUs stand between the GPUs so that a GPU's number, counted from 1, differs from its index in
  // the list, counted from 0: GPU 2 is "b" at index 3.
  const std::vector<engine_host::EngineDevice> devices{device("cpu", 1), device("a", 2),
                                                       device("cpu2", 1), device("b", 4)};
  EXPECT_EQ(pick_gpu(std::nullopt, devices, 1), 1u);
  EXPECT_EQ(pick_gpu(std::nullopt, devices, 2), 3u);
  EXPECT_EQ(pick_gpu(std::nullopt, devices, 3), std::nullopt);
  EXPECT_EQ(pick_gpu(std::nullopt, devices, 0), std::nullopt);
  EXPECT_EQ(pick_gpu(3, devices, 1), 3u);  // the name wins over the number
  EXPECT_EQ(pick_gpu(std::nullopt, {device("cpu", 1)}, 1), std::nullopt);
}

// Nine tenths of the room is divided by a layer's size and capped at the plan. With 12 of 16 GiB
// held by others, 4 are left, less than the 10 reported free: 3.6 GiB at half a GiB a layer gives
// 7. Use beyond the total leaves 0 and must not wrap. A layer size of 0 counts as 1 byte, and the
// tenth is taken first: 1073741824 / 10 * 9 = 966367638.
TEST(RingPlan, LayersFitInNineTenthsOfWhatOtherProgramsLeave) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    const char* name;
    std::uint64_t total, free;
    std::optional<std::uint64_t> in_use;
    std::uint64_t per_layer;
    std::uint32_t planned, fit;
  } cases[] = {
      {"free memory", 16 * GiB, 10 * GiB, std::nullopt, GiB / 2, 32, 18},
      {"the plan is smaller", 16 * GiB, 10 * GiB, std::nullopt, GiB / 2, 8, 8},
      {"free reads 0: the total", 10 * GiB, 0, std::nullopt, GiB, 32, 9},
      {"others hold more than the engine says", 16 * GiB, 10 * GiB, 12 * GiB, GiB / 2, 32, 7},
      {"others hold less", 16 * GiB, 10 * GiB, 2 * GiB, GiB / 2, 32, 18},
      {"others hold it all", 16 * GiB, 10 * GiB, 17 * GiB, GiB / 2, 32, 0},
      {"layers of no size", GiB, GiB, std::nullopt, 0, 0xFFFFFFFFu, 966367638},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        gpu_layers_that_fit(device("gpu", 2, c.total, c.free), c.in_use, c.per_layer, c.planned),
        c.fit)
        << c.name;
}

// Layer 0 is reported first: windows that start at 20 fail on it even though they reach the output
// head, and so does an empty list.
TEST(RingPlan, AHeadHoldsLayerZeroAndTheOutputHead) {
  struct Case {
    std::vector<WindowSpec> windows;
    const char* error;  // empty: passes
  } cases[] = {
      {{spec(0, 20, 40), spec(40, 41, 40)}, ""},
      {{spec(0, 41, 40)}, ""},
      {{spec(0, 40, 40)}, "the head must hold the output head too (layer N, e.g. N:N+1)"},
      {{spec(20, 41, 40)}, "the head holds no window at layer 0"},
      {{}, "the head holds no window at layer 0"},
  };
  for (const auto& c : cases) {
    auto r = check_head_windows(c.windows);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      // A pass here has no error to read, so the test must stop before the next line.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}
