// The engine host against the fake engine: region, start, calls and their failures.
// kill(pid, 0) straight from the system: whether an engine process is gone; kill(pid, SIGKILL) to
// take one down from outside.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "tavrin/engine_host/operations.hpp"

using namespace tavrin::engine_host;

namespace {

EngineHandle start(std::vector<std::string> args = {}, std::uint64_t size = 65536) {
  auto h = start_engine(TAVRIN_FAKE_ENGINE, size, args);
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  return std::move(*h);
}

EngineShard shard(std::int32_t start, std::int32_t end, std::uint32_t n_layer = 4,
                  std::uint32_t embd = 8) {
  EngineShard s;
  s.id = 1;
  s.layer_start = start;
  s.layer_end = end;
  s.info.n_layer = n_layer;
  s.info.embedding_length = embd;
  s.info.vocab_size = 16;
  return s;
}

}  // namespace

TEST(Region, SizesAndNames) {
  EXPECT_EQ(round_region_size(0), 65536u);
  EXPECT_EQ(round_region_size(65536), 65536u);
  EXPECT_EQ(round_region_size(65537), 131072u);
  auto a = create_shared_region(1);
  auto b = create_shared_region(1);
  ASSERT_TRUE(a && b);
  std::string prefix = "Local\\tavrin-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(a->name.rfind(prefix, 0), 0u);
  // Numbers go up; one that a gone process of the same id left behind is passed over.
  auto n = std::stoull(a->name.substr(prefix.size()));
  ASSERT_EQ(b->name.rfind(prefix, 0), 0u);
  EXPECT_GT(std::stoull(b->name.substr(prefix.size())), n);
}

TEST(Start, HelloAndRefusals) {
  auto h = start({}, 65537);
  EXPECT_EQ(h.abi(), 10u);
  EXPECT_EQ(h.version(), "0.1.0");
  EXPECT_EQ(h.region().size, 131072u);
  EXPECT_TRUE(shutdown(std::move(h)));

  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--abi", "1"}, "engine protocol: engine ABI 1 is older than 2"},
      {{"--lie"}, "engine protocol: the engine mapped 65536 bytes of 131072"},
  };
  for (auto& c : cases) {
    auto r = start_engine(TAVRIN_FAKE_ENGINE, 131072, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto missing = start_engine("/nonexistent/tavrin-engine", 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Process);
}

TEST(Call, StatusesAndBrokenReplies) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--status", "6", "--message", "no slot"}, "engine: Capacity: no slot"},
      {{"--status", "9", "--message", ""}, "engine: Unknown(9): "},
      {{"--status", "1", "--message", "-"}, "engine: InvalidArgument: "},
      {{"--len3"}, "engine protocol: response length 3"},
  };
  for (auto& c : cases) {
    auto h = start(c.args);
    auto r = prefetch(h, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A dead engine is a process error, and one whose input was closed is refused without touching
  // the pipes.
  auto h = start({"--die"});
  auto r = prefetch(h, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Process);
  auto closed = start();
  closed.process().close_stdin();
  EXPECT_EQ(prefetch(closed, 1).error().display(), "engine protocol: the engine was stopped");
}

// Callers branch on the kind, never the text; the general error keeps the text as it reads.
TEST(Call, ErrorsCarryTheirKind) {
  using tavrin::ErrorKind;
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    std::string prefix;
  } cases[] = {
      {{"--status", "6", "--message", "no slot"}, ErrorKind::Capacity, "engine: Capacity: no slot"},
      {{"--status", "1", "--message", "bad"}, ErrorKind::Invalid, "engine: InvalidArgument: bad"},
      {{"--status", "7", "--message", "no"}, ErrorKind::NotBuilt, "engine: Unsupported: no"},
      {{"--status", "9", "--message", "?"}, ErrorKind::Failed, "engine: Unknown(9): ?"},
      {{"--len3"}, ErrorKind::Corrupt, "engine protocol: response length 3"},
      {{"--die"}, ErrorKind::Unavailable, "engine process: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto h = start(c.args);
    auto r = prefetch(h, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_kind, c.kind);
    const tavrin::Error e = r.error().to_error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, r.error().display());
    EXPECT_EQ(e.message.rfind(c.prefix, 0), 0u);
  }

  auto h = start();
  std::vector<std::uint8_t> huge(h.region().half() + 1);
  EXPECT_TRUE(restore_request(h, 1, 7, huge).error().is(ErrorKind::Capacity));
  h.process().close_stdin();
  EXPECT_TRUE(prefetch(h, 1).error().is(ErrorKind::Unavailable));
  auto old6 = start({"--abi", "6"});
  EXPECT_TRUE(probe_gpu(old6, 0, std::chrono::seconds(1)).error().is(ErrorKind::NotBuilt));
  // A program that cannot start keeps the system's error.
  auto missing = start_engine("/nonexistent/tavrin-engine", 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_error().os_error, ENOENT);
}

// The developer's texts of the errors, one form per kind.
TEST(Call, ErrorsDebugTexts) {
  using tavrin::engine_host::EngineError;
  const std::pair<EngineError, std::string> cases[] = {
      {EngineError::engine(6, "no \"slot\""),
       "Engine { status: Capacity, message: \"no \\\"slot\\\"\" }"},
      {EngineError::engine(9, "?"), "Engine { status: Unknown(9), message: \"?\" }"},
      {EngineError::protocol("response length 3"), "Protocol(\"response length 3\")"},
      {EngineError::process("gone", tavrin::ErrorKind::Unavailable, 2),
       "Io(Os { code: 2, message: \"gone\" })"},
      {EngineError::process("the engine closed its pipe"), "Io(\"the engine closed its pipe\")"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug_text(), text);
}

TEST(Call, ResponseCursor) {
  std::vector<std::uint8_t> b{10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  ResponseBody body(b);
  EXPECT_EQ(body.read_bytes().error().message, "string past the end");
  ResponseBody bad(std::vector<std::uint8_t>{2, 0, 0, 0, 0xC3, 0x28});
  EXPECT_EQ(bad.read_string().error().message, "string is not UTF-8");
  ResponseBody shortb(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(shortb.read_u32().error().message, "response too short");
}

TEST(Operations, GatesBeforeSending) {
  auto old4 = start({"--abi", "4"});
  LoadOptions kv{"m.gguf", 0, 2, 0, 512, 1, std::nullopt};
  EXPECT_EQ(load_shard(old4, kv).error().display(),
            "engine protocol: engine ABI 4 holds only an f16 KV cache");
  auto old6 = start({"--abi", "6"});
  LoadOptions gpu{"m.gguf", 0, 2, 0, 512, 0, GpuChoice{0, 10}};
  EXPECT_EQ(load_shard(old6, gpu).error().display(),
            "engine protocol: engine ABI 6 puts no part of a window on a GPU");
  EXPECT_EQ(probe_gpu(old6, 0, std::chrono::seconds(1)).error().display(),
            "engine protocol: engine ABI 6 cannot measure a GPU");
  auto old5 = start({"--abi", "5"});
  auto prompt = chat_template(old5, 1, {});
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(prompt->has_value());

  auto h = start();
  EXPECT_EQ(restore_request(h, 1, 7, {}).error().display(),
            "engine: InvalidArgument: the KV cache is empty");
  std::vector<std::uint8_t> huge(h.region().half() + 1);
  EXPECT_EQ(restore_request(h, 1, 7, huge).error().display(),
            "engine: Capacity: the KV cache is larger than the shared region");
  auto probe = probe_gpu(h, 0, std::chrono::milliseconds(1500));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, 1500.0);
}

TEST(Operations, RunInputChecks) {
  auto h = start();
  auto middle = shard(1, 3);
  std::vector<std::uint8_t> f16(4 * 8 * 2);
  EngineStep step{HiddenInput{DType::F16, 4, f16}, 1, 0, false, DType::F16};
  auto out = run(h, middle, step);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->rows, 4u);
  EXPECT_EQ(out->bytes, 4u * 8 * 2);

  std::vector<std::uint8_t> off_by_one(4 * 8 * 2 - 1);
  step.input = HiddenInput{DType::F16, 4, off_by_one};
  EXPECT_EQ(run(h, middle, step).error().display(),
            "engine: InvalidArgument: the hidden states do not match the token count and the "
            "hidden size");
  std::int32_t ids[] = {1, 2};
  step.input = std::span<const std::int32_t>(ids);
  EXPECT_EQ(run(h, middle, step).error().display(),
            "engine: InvalidArgument: this shard takes hidden states, not tokens");
  std::vector<std::uint8_t> f8(4 * 8);
  step.input = HiddenInput{DType::F8E4M3, 4, f8};
  EXPECT_EQ(run(h, middle, step).error().display(),
            "engine protocol: the engine takes hidden states as f32, f16 or bf16, not F8E4M3");

  std::vector<std::uint8_t> f32(2 * 8 * 4);
  EngineStep a{HiddenInput{DType::F16, 4, f16}, 1, 0, false, DType::F16};
  EngineStep b{HiddenInput{DType::F32, 2, f32}, 2, 0, false, DType::F16};
  EngineStep steps[] = {a, b};
  EXPECT_EQ(run_many(h, middle, steps).error().display(),
            "engine: InvalidArgument: the steps of one run take different input types");
  EXPECT_EQ(run_many(h, middle, {}).error().display(),
            "engine: InvalidArgument: run_many needs at least one step");
}

TEST(Operations, SampleLogitsTakesTheLastRow) {
  auto h = start();
  std::vector<float> rows(3 * 4, 0.0f);
  rows[0 * 4 + 1] = 5;  // first row's best is 1
  rows[2 * 4 + 3] = 9;  // last row's best is 3
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rows.data()),
                                      rows.size() * 4);
  auto t = sample_logits(h, 1, 4, bytes);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(*t, 3);
  EXPECT_EQ(sample_logits(h, 1, 4, bytes.first(15)).error().display(),
            "engine protocol: 15 bytes of logits, a row is 16");
}

// A caller that sends a request and never reads its reply (a task that is gone) must not leave
// that reply to answer the next request.
TEST(Call, AReplyLeftUnreadDoesNotAnswerTheNext) {
  auto h = start();
  // Prefetch answers one byte, which would not read as a sampled token.
  const std::uint8_t shard_one[4] = {1, 0, 0, 0};
  ASSERT_TRUE(send_request(h, static_cast<std::uint16_t>(RequestKind::Prefetch), shard_one));
  std::vector<float> row{0, 0, 0, 9};
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.data()),
                                      row.size() * 4);
  auto t = sample_logits(h, 1, 4, bytes);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(*t, 3);
  EXPECT_FALSE(receive_reply(h)) << "no request waits for a reply";
}

TEST(Lifecycle, DroppingAHangingEngineEndsIt) {
  pid_t pid;
  {
    auto h = start({"--hang"});
    pid = h.process().pid();
    ASSERT_GT(pid, 0);
  }
  // The process is gone (reaped) once the handle is dropped.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A reply that does not come within its limit stops the engine: the call fails as Unavailable with
// the reason, the process is gone (reaped), and every later call fails at once with the same
// reason, without writing to the pipes of a process that is no more.
TEST(Deadline, AHungEngineIsStoppedAndStaysStopped) {
  auto h = start({"--hang"});
  const pid_t pid = h.process().pid();
  auto end = h.end_record();
  const std::uint8_t shard_one[4] = {1, 0, 0, 0};
  auto r = call_engine(h, static_cast<std::uint16_t>(RequestKind::Prefetch), shard_one,
                       std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Process);
  EXPECT_TRUE(r.error().is(tavrin::ErrorKind::Unavailable));
  EXPECT_EQ(r.error().display(),
            "engine process: the engine did not answer within 0.3 s and was stopped");
  EXPECT_TRUE(h.stopped());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(end->reason(), "the engine did not answer within 0.3 s and was stopped");
  for (int i = 0; i < 2; ++i) {
    auto again = prefetch(h, 1);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(tavrin::ErrorKind::Unavailable));
    EXPECT_EQ(again.error().display(), r.error().display());
  }
  // A request sent before the deadline passed on another is done with too: nothing waits for it.
  EXPECT_FALSE(receive_reply(h));
}

// An engine that dies (by itself or killed from outside) is reaped and named by how it ended, and
// the calls after fail with that at once.
TEST(Deadline, ADeadEngineSaysHowItEnded) {
  struct Case {
    std::vector<std::string> args;
    bool kill_first;
    std::string text;
  } cases[] = {
      {{"--die"}, false, "engine process: the engine stopped (exit status 3)"},
      {{}, true, "engine process: the engine stopped (killed by signal 9)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = start(c.args);
    if (c.kill_first) ::kill(h.process().pid(), SIGKILL);
    auto r = prefetch(h, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tavrin::ErrorKind::Unavailable));
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(prefetch(h, 1).error().display(), c.text);
    EXPECT_EQ(h.end_record()->reason(), c.text.substr(std::string("engine process: ").size()));
  }
}

// The limits of the calls that name their work grow with it, from their floor.
TEST(Deadline, LimitsFollowTheWork) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(reply_limit(static_cast<std::uint16_t>(RequestKind::Tokenize)), seconds(15));
  EXPECT_EQ(load_limit(0), seconds(120));
  EXPECT_EQ(load_limit(1'000'000'000), seconds(220));
  // 22 layers of hidden size 2048 and the output head of 32000 rows: one token, then 512.
  auto s = shard(0, 23, 22, 2048);
  s.info.vocab_size = 32000;
  const auto one = run_limit(s, 1, 1);
  EXPECT_GT(one, seconds(32));
  EXPECT_LT(one, seconds(33));
  EXPECT_GT(run_limit(s, 512, 1), seconds(1000));
  // A middle window has no output head; a window past the layers counts only the layers there are.
  EXPECT_EQ(run_limit(shard(1, 3, 4, 0), 1000, 1000), seconds(30));
  // A window on a GPU (Vulkan) has the load's floor; one on the processor keeps the run's.
  auto on_gpu = shard(1, 3, 4, 0);
  on_gpu.backend = 4;
  EXPECT_EQ(run_limit(on_gpu, 1000, 1000), seconds(120));
  on_gpu.backend = 1;
  EXPECT_EQ(run_limit(on_gpu, 1000, 1000), seconds(30));
  EXPECT_GE(run_limit(shard(0, 1'000'000, 4, 1 << 20), ~0ull, ~0ull),
            milliseconds(24 * 3600 * 1000));
}

// A run's limit from the speed of the device that runs it: a slow device is given time to match, a
// fast one keeps a tight limit, and one not measured keeps the limit of a billion operations a
// second.
TEST(Deadline, RunLimitsFollowTheDevicesSpeed) {
  using std::chrono::seconds;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double operations, speed;
    seconds limit;
  } cases[] = {
      {"not measured", 1e12, 0, seconds(30 + 1000)},
      {"a figure that is no number", 1e12, nan, seconds(30 + 1000)},
      {"a negative figure", 1e12, -5, seconds(30 + 1000)},
      {"a device of the reference speed", 1e12, kReferenceSpeed, seconds(30 + 1000)},
      {"a fast GPU", 1e12, 1e13, seconds(30 + 10)},
      {"a fast GPU, a step of little work", 1e6, 1e13, seconds(30)},
      {"beyond the fastest", 1e15, inf, seconds(30 + 100)},
      {"ten times slower than the reference", 1e12, 1e10, seconds(30 + 10'000)},
      // Mesa's software device on a busy processor measures below the slowest figure.
      {"a software GPU, a step of little work", 1e6, 2.5e9, seconds(30)},
      {"a software GPU", 1e12, 2.5e9, seconds(30 + 20'000)},
      {"a day at most, with the floor", 1e30, 1, seconds(30 + 24 * 3600)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::chrono::round<seconds>(run_limit_at(c.operations, c.speed)), c.limit) << c.text;

  // The speed a window gets is its slowest device's; a device not measured counts as the reference.
  LoadOptions cpu;
  cpu.backend = 1;
  LoadOptions gpu;
  gpu.backend = 4;
  gpu.gpu = GpuChoice{0, 0};
  LoadOptions part = gpu;
  part.gpu = GpuChoice{0, 2};
  struct SpeedCase {
    const char* text;
    LoadOptions options;
    double processor, gpu;
    double speed;
  } speeds[] = {
      {"the processor, measured", cpu, 2e11, 3e9, 2e11},
      {"the processor, not measured", cpu, 0, 3e9, 0},
      {"all layers on a slow GPU", gpu, 2e11, 3e9, 3e9},
      {"all layers on a fast GPU", gpu, 2e11, 1e13, 1e13},
      {"all layers on a GPU not measured", gpu, 2e11, 0, 0},
      {"some layers on a slow GPU, the processor not measured", part, 0, 3e9, 3e9},
      {"some layers on a fast GPU, the processor not measured", part, 0, 1e13, kReferenceSpeed},
      {"some layers on a fast GPU, the processor measured", part, 2e11, 1e13, 2e11},
  };
  for (auto c : speeds) {
    c.options.processor_speed = c.processor;
    c.options.gpu_speed = c.gpu;
    EXPECT_EQ(window_speed(c.options, 3), c.speed) << c.text;
  }
}
