// Timing one layer of the running model on this device.
#include "tavrin/service/runs/layer_timing.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/service/runs/restart.hpp"

namespace tavrin::service::runs {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace eh = engine_host;

namespace {

// The engine's KV cache room of the timed layer.
constexpr std::int32_t kTimingTokens = 512;
constexpr std::uint64_t kTimingRegion = 16u << 20;
// The timed run takes 4 + 32 + 4 * 8 = 68 positions of one request, which has to stay within
// kTimingTokens; raise these counts only with that sum in mind.
constexpr int kWarmUp = 4;
constexpr int kSingles = 32;
constexpr int kBatches = 4;
constexpr int kBatchTokens = 8;

void say_timing(const core::Output& output, const std::string& line) {
  output.to_errors("tavrin: " + line + "\n");
}

// Clears the probing flag however the timing ends.
struct ProbingFlag {
  // Holds a reference, so the atomic must outlive this object. In time_running_layer the
  // coroutine's own `timing` parameter holds the pointer to it, and parameters go after the
  // locals.
  std::atomic<bool>& flag;
  ~ProbingFlag() { flag.store(false); }
};

}  // namespace

// Picks the middle layer below the highest layer_end of the plan's stages: with a highest end of
// 33 it gives (33 - 1) / 2 = 16, so the window 16..17. A highest end of 0 is handled apart, since
// 0 - 1 would wrap round in unsigned arithmetic; it gives 0..1.
std::optional<LayerWindow> timed_window(const v1::PlacementPlan& plan) {
  if (!plan.model || plan.stages.empty() || plan.model->blake3.size() != 32) return std::nullopt;
  std::uint32_t last = 0;
  for (const auto& s : plan.stages) last = std::max(last, s.layer_end);
  const std::uint32_t h = last == 0 ? 0 : (last - 1) / 2;
  return LayerWindow{h, h + 1};
}

std::string layer_time_line(double seconds_per_layer) {
  return fmt::format("tavrin: one layer of the running model takes this device {:.1f} ms\n",
                     seconds_per_layer * 1000.0);
}

// Blocks from the engine's start to its shutdown, so time_running_layer runs it on the blocking
// pool. Every failure comes back as an engine error whose kind the caller reads to decide whether
// another try makes sense.
Result<LayerSpeed> probe_layer(const std::string& engine, const std::string& model,
                               std::uint32_t layer, std::uint32_t threads) {
  auto h = eh::start_engine(engine, kTimingRegion);
  if (!h) return std::unexpected(ring::engine_error(h.error()));
  // The engine stops when the handle goes, also on a failure half-way.
  auto measured = [&]() -> Result<LayerSpeed> {
    eh::LoadOptions o;
    o.path = model;
    o.layer_start = static_cast<std::int32_t>(layer);
    o.layer_end = static_cast<std::int32_t>(layer + 1);
    // Backend 1 is the processor, as in ring_settings, so the time measured is the processor's
    // whatever GPU the device has.
    o.backend = 1;
    o.max_tokens = kTimingTokens;
    auto shard = eh::load_shard(*h, o);
    if (!shard) return std::unexpected(ring::engine_error(shard.error()));
    // Zero leaves the engine its own thread count; any other value must be set before the first
    // step, or the warm-up and the timings would run on different counts.
    if (threads != 0)
      if (auto set = eh::set_threads(*h, shard->id, static_cast<std::int32_t>(threads)); !set)
        return std::unexpected(ring::engine_error(set.error()));

    // The first layer reads tokens; every other one reads hidden states, each row
    // (j mod 7) * 0.01 along the model's width.
    const bool tokens = shard->takes_tokens();
    // Token 1, or 0 when the vocabulary has no second entry, so that the id stays in range.
    const std::int32_t token = shard->info.vocab_size > 1 ? 1 : 0;
    std::vector<float> row(shard->info.embedding_length);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = static_cast<float>(j % 7) * 0.01f;
    // Holds kBatchTokens copies of the same row, so a step of fewer tokens can pass just the front
    // of the buffer.
    std::vector<std::uint8_t> rows(row.size() * sizeof(float) * kBatchTokens);
    for (int t = 0; t < kBatchTokens; ++t)
      std::memcpy(rows.data() + t * row.size() * sizeof(float), row.data(),
                  row.size() * sizeof(float));
    const std::vector<std::int32_t> ids(kBatchTokens, token);

    // Runs `count` tokens from `position` on. The input only borrows `ids` and `rows`, both
    // kBatchTokens long, so `count` may not exceed that.
    auto step = [&](std::int32_t position, int count) -> Result<void> {
      eh::EngineStep s;
      if (tokens) {
        s.input = std::span<const std::int32_t>(ids.data(), static_cast<std::size_t>(count));
      } else {
        s.input = eh::HiddenInput{
            eh::DType::F32, static_cast<std::uint64_t>(count),
            std::span<const std::uint8_t>(rows.data(), row.size() * sizeof(float) * count)};
      }
      // Every step belongs to the same request, so each one goes on from the cache the earlier
      // ones filled, and the positions must follow on without a gap.
      s.request_id = 1;
      s.position = position;
      if (auto r = eh::run(*h, *shard, s); !r)
        return std::unexpected(ring::engine_error(r.error()));
      return {};
    };
    using clock = std::chrono::steady_clock;
    std::int32_t position = 0;
    // These steps stay outside the clock, so that what the first runs cost on top does not count
    // as the layer's time.
    for (int i = 0; i < kWarmUp; ++i)
      if (auto r = step(position++, 1); !r) return std::unexpected(r.error());
    auto begin = clock::now();
    for (int i = 0; i < kSingles; ++i)
      if (auto r = step(position++, 1); !r) return std::unexpected(r.error());
    const double t1 = std::chrono::duration<double>(clock::now() - begin).count();
    begin = clock::now();
    for (int i = 0; i < kBatches; ++i) {
      if (auto r = step(position, kBatchTokens); !r) return std::unexpected(r.error());
      position += kBatchTokens;
    }
    const double t8 = std::chrono::duration<double>(clock::now() - begin).count();
    LayerSpeed speed;
    speed.seconds_per_layer = t1 / kSingles;
    // A batch costs one layer pass plus 7 further tokens. With t1 = 0.32 s a single step takes
    // 0.01 s; with t8 = 0.096 s a batch takes 0.024 s, so each further token costs (0.024 - 0.01)
    // / 7 = 0.002 s. Noise can make a batch quicker than a single step, hence the floor at 0.
    speed.seconds_per_extra_token =
        std::max((t8 / kBatches - speed.seconds_per_layer) / (kBatchTokens - 1), 0.0);
    return speed;
  }();
  (void)eh::shutdown(std::move(*h));
  return measured;
}

// Measures a layer of the plan's model once and leaves the result in timing.probe. A failure is
// printed and leaves the probe as it was, so a later plan can bring another attempt.
asio::awaitable<void> time_running_layer(LayerTiming timing, v1::PlacementPlan plan,
                                         asio::any_io_executor blocking) {
  // The flag is taken before ProbingFlag exists: a second caller that leaves here must not clear
  // the flag of the timing still running.
  if (timing.probing->exchange(true)) co_return;  // one timing at a time
  const ProbingFlag clear{*timing.probing};

  if (!plan.model || plan.stages.empty()) co_return;
  const Bytes hash = plan.model->blake3;
  // A probe already held for this same model is kept; only a different hash leads to a new
  // measurement.
  if (const auto held = timing.probe->copy(); held && held->model_blake3 == hash) co_return;
  const auto window = timed_window(plan);
  if (!window) co_return;

  // The same count that a part's engine gets from the owner's budget, so the measured time matches
  // how a part would run here.
  const std::uint32_t threads = engine_thread_count(timing.device.budget());
  const std::string engine = engine_host::engine_executable_path([](const fs::path& base) {
                               return engine_host::choose_engine_build(base);
                             }).string();
  const auto failed = [&](const std::string& why) {
    say_timing(timing.output, "measuring a layer of the running model failed: " + why);
  };
  if (!timing.models) co_return failed("this device has no model store");
  EngineRestarts restarts;
  std::optional<LayerSpeed> speed;
  while (!speed) {
    // The window's bytes, fetched from a member that holds the model when the store lacks them,
    // and checked against the model's hash before every load.
    auto readying = timing.files->ready_model(hash, {*window}, plan, blocking);
    auto file = co_await std::move(readying);
    if (!file) co_return failed(file.error().message);
    // Everything is captured by value, so the job on the pool refers to nothing in this
    // coroutine's frame.
    std::function<Result<LayerSpeed>()> job = [path = file->string(), layer = window->begin,
                                               threads, engine]() {
      return probe_layer(engine, path, layer, threads);
    };
    auto measuring = on_pool(blocking, std::move(job));
    auto measured = co_await std::move(measuring);
    if (measured) {
      speed = *measured;
      break;
    }
    // Only an engine that ended is started again; any other failure is the timing's outcome.
    if (!measured.error().is(ErrorKind::Unavailable)) co_return failed(measured.error().message);
    // `restarts` is local to this timing: its tries do not use up those of the running part's
    // engine.
    const auto next = next_engine_try(restarts, plan.version, RestartClock::now());
    if (!next)
      co_return failed(fmt::format("{}: it is not started again after {} tries",
                                   measured.error().message, kEngineTries));
    say_timing(
        timing.output,
        fmt::format("the engine timing a layer stopped ({}): starting it again (try {} of {})",
                    measured.error().message, next->number, kEngineTries));
    // After the wait the loop begins again with ready_model, so the file is checked anew before
    // the next engine loads it.
    auto waiting = network::sleep_for(next->wait);
    co_await std::move(waiting);
  }
  timing.output.to_errors(layer_time_line(speed->seconds_per_layer));
  v1::LayerProbe probe;
  // The hash goes with the numbers because the check at the start compares it to tell whether the
  // model was measured.
  probe.model_blake3 = hash;
  probe.seconds_per_layer = static_cast<float>(speed->seconds_per_layer);
  probe.seconds_per_extra_token = static_cast<float>(speed->seconds_per_extra_token);
  timing.probe->set(std::move(probe));
}

void start_layer_timing(TaskGroup& errands, LayerTiming timing, v1::PlacementPlan plan,
                        asio::any_io_executor blocking) {
  errands.spawn(time_running_layer(std::move(timing), std::move(plan), std::move(blocking)));
}

}  // namespace tavrin::service::runs
