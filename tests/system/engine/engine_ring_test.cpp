// A model split over two engine processes gives the tokens of one engine holding it whole; caches
// move between requests; a killed engine is an error, never a hang.
// kill() straight from the system: the test kills an engine process mid-request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/fixture/fixture.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace tavrin::engine_host;

namespace {

// Runs a small fixture model in real engine processes and compares token streams. A reference
// comes from one engine holding all the layers; the same prompt then goes through a ring, where
// the first engine's hidden states feed the second and the second samples. Greedy sampling on both
// sides makes the streams comparable token by token. Each engine keeps its own cache per request
// id, so dropping, saving, restoring and forking are done on both engines alike. The last test
// kills an engine and times how soon the caller sees the error.
constexpr std::int32_t kLayers = 6;
// First layer of the second window: the windows run from 0 to 3 and from 3 to 7, sharing the bound
// so that no layer is left out.
constexpr std::int32_t kSplit = 3;

// The model file on disk, written once with a fixed seed. `dir` is declared before `model` because
// the path is built from it. Failures are EXPECTs, as gtest's ASSERT macros cannot be used in a
// constructor.
struct Fixture {
  tavrin::test_support::TempFolder dir;
  fs::path model = dir / "model.gguf";
  Fixture() {
    tavrin::fixture::ModelSpec s;
    s.n_layer = kLayers;
    s.seed = 11;
    auto r = tavrin::fixture::write_model(s, model);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
};

// Built on the first load and kept until the process ends, so both tests and all their engines
// read the same file.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The build the node would start on this machine.
std::string engine() {
  return choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string();
}

EngineHandle start() {
  auto h = start_engine(engine(), 1 << 20);
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  return std::move(*h);
}

// Loads one window of the fixture into an engine. An end of `kLayers + 1` is used for the windows
// whose output is sampled as logits. A failed load is recorded here and gives an empty shard.
EngineShard load(EngineHandle& h, std::int32_t s, std::int32_t e) {
  LoadOptions o;
  o.path = fixture().model.string();
  o.layer_start = s;
  o.layer_end = e;
  o.max_tokens = 128;
  auto r = load_shard(h, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (r) {  // tiny fixtures on a shared machine
    EXPECT_TRUE(set_threads(h, r->id, 1));
  }
  return r ? *r : EngineShard{};
}

// Two windows in two engines: tokens into the first, f16 hidden states into the second, which
// samples greedily.
struct Ring {
  // Members are initialised in the order they are declared: the engines must be started before the
  // shards and the sampler that use them.
  EngineHandle a = start(), b = start();
  EngineShard first = load(a, 0, kSplit), second = load(b, kSplit, kLayers + 1);
  std::uint32_t sampler = *new_sampler(b, {});

  // One pass round the ring, giving the next token or -1 on failure, which ends `generate`. Both
  // engines get the same request id and position, because each holds the cache for its own layers.
  std::int32_t step(std::uint64_t request, std::span<const std::int32_t> tokens, std::int32_t pos) {
    auto h = run(a, first,
                 {.input = tokens, .request_id = request, .position = pos, .output = DType::F16});
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    if (!h) return -1;
    // The output of the first engine is copied into a buffer of this function, which stays alive
    // through the second engine's run.
    std::vector<std::uint8_t> hidden(h->data, h->data + h->bytes);
    auto l = run(b, second,
                 {.input = HiddenInput{DType::F16, tokens.size(), hidden},
                  .request_id = request,
                  .position = pos});
    EXPECT_TRUE(l) << (l ? "" : l.error().display());
    if (!l) return -1;
    auto t = sample_logits(b, sampler, l->width, {l->data, l->bytes});
    return t ? *t : -1;
  }
};

// Feeds the whole prompt at position 0, then one token at a time. With a prompt of 10 tokens the
// later calls are at positions 10, 11 and so on. For 16 steps `step` is called 17 times, and the
// last token is dropped.
std::vector<std::int32_t> generate(
    std::function<std::int32_t(std::span<const std::int32_t>, std::int32_t)> step,
    std::vector<std::int32_t> prompt, int steps) {
  std::vector<std::int32_t> out;
  std::int32_t t = step(prompt, 0);
  std::int32_t pos = static_cast<std::int32_t>(prompt.size());
  for (int i = 0; i < steps && t >= 0; ++i) {
    out.push_back(t);
    std::vector<std::int32_t> one{t};
    t = step(one, pos++);
  }
  return out;
}

}  // namespace

TEST(EngineRing, TwoWindowsGiveTheWholeModelsTokens) {
  auto whole_h = start();
  auto whole = load(whole_h, 0, kLayers + 1);
  auto greedy = *new_sampler(whole_h, {});
  auto prompt = *tokenize(whole_h, whole.id, "The quick brown fox jumps over the lazy dog", true);
  auto ref = generate(
      [&](std::span<const std::int32_t> t, std::int32_t pos) {
        auto l = run(whole_h, whole, {.input = t, .request_id = 1, .position = pos});
        EXPECT_TRUE(l);
        return l ? *sample_logits(whole_h, greedy, l->width, {l->data, l->bytes}) : -1;
      },
      prompt, 16);
  // Checked before the comparison: a failed step shortens the list, and two short lists could be
  // equal.
  ASSERT_EQ(ref.size(), 16u);

  Ring ring;
  auto split = generate(
      [&](std::span<const std::int32_t> t, std::int32_t pos) { return ring.step(1, t, pos); },
      prompt, 16);
  EXPECT_EQ(split, ref);

  // Save both windows' caches after the prompt, restore them under a new request and fork a third:
  // all continue with the same tokens.
  ASSERT_TRUE(drop_request(ring.a, ring.first.id, 1));
  ASSERT_TRUE(drop_request(ring.b, ring.second.id, 1));
  // Just the prompt is run, so the caches hold `n` positions and `first` is sampled but not yet
  // fed. That is the state the restored and forked requests take over.
  const auto first = ring.step(1, prompt, 0);
  auto sa = save_request(ring.a, ring.first.id, 1);
  auto sb = save_request(ring.b, ring.second.id, 1);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(restore_request(ring.a, ring.first.id, 2, *sa));
  ASSERT_TRUE(restore_request(ring.b, ring.second.id, 2, *sb));
  const auto n = static_cast<std::int32_t>(prompt.size());
  ASSERT_TRUE(fork_request(ring.a, ring.first.id, 2, 3, n));
  ASSERT_TRUE(fork_request(ring.b, ring.second.id, 2, 3, n));
  // A window's cache does not restore into the other window.
  auto wrong = restore_request(ring.b, ring.second.id, 9, *sa);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, EngineStatus::Backend);
  // Request 1 is the original, 2 the restored one and 3 the fork of 2. Each starts with `first`
  // and makes four steps from position `n`, giving the five tokens compared with the start of
  // `ref`.
  for (std::uint64_t r : {1, 2, 3}) {
    std::vector<std::int32_t> out{first};
    std::int32_t pos = n;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::int32_t> one{out.back()};
      out.push_back(ring.step(r, one, pos++));
    }
    EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.end()),
              std::vector<std::int32_t>(ref.begin(), ref.begin() + 5))
        << "request " << r;
  }
}

TEST(EngineRing, KilledEngineIsAnErrorWithinASecond) {
  auto h = start();
  auto s = load(h, 0, kLayers + 1);
  std::vector<std::int32_t> tokens(100, 1);
  std::chrono::steady_clock::time_point killed{};
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken before the signal is sent, so the measured time includes the kill itself.
    killed = std::chrono::steady_clock::now();
    ::kill(h.process().pid(), SIGKILL);
  });
  EngineResult<EngineOutput> r;
  std::uint64_t req = 0;
  // Runs go on until one fails. Ids cycle through 0 to 31 and are dropped after each run, so the
  // prompt starts afresh at the default position. The drop's result is ignored, since the kill may
  // land there and the next run then reports it.
  do {
    r = run(h, s, {.input = std::span<const std::int32_t>(tokens), .request_id = req % 32});
    (void)drop_request(h, s.id, req % 32);
    ++req;
  } while (r);
  // Read before the join, so waiting for the thread adds nothing to the time. `killed` is read
  // after the join, when the thread no longer writes it.
  const auto seen = std::chrono::steady_clock::now();
  killer.join();
  EXPECT_EQ(r.error().kind, EngineError::Kind::Process) << r.error().display();
  EXPECT_LT(seen - killed, std::chrono::seconds(1));
}
