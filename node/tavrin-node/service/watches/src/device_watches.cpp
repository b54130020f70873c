// The GPU-memory watch and the engine-core adjustment.
#include "tavrin/service/watches/device_watches.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "tavrin/platform/process_table.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/service/telemetry/machine.hpp"
#include "tavrin/service/telemetry/measurements.hpp"

namespace tavrin::service::watches {
namespace asio = boost::asio;

namespace {

// Memory figures come from separate readings and can disagree, so a plain unsigned subtraction
// could wrap to a huge number; here it stops at zero.
std::uint64_t less_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What the watch reads of the run under the run lock.
struct RunningPart {
  // Values copied out under the lock, so that the slow measuring afterwards needs neither the lock
  // nor the engine.
  std::uint32_t planned = 0;
  std::uint32_t loaded = 0;
  std::filesystem::path model;
};

}  // namespace

// Keeps two opposing streaks: a round that counts for one clears the other, so the cap moves only
// after enough rounds agree.
GpuDecision gpu_watch_round(GpuWatchStreaks& streaks, const GpuRound& r) {
  const std::uint64_t others = less_or_zero(r.memory.in_use, r.memory.engine);
  // The engine's own memory counts as available, since it could be given back and taken again.
  const std::uint64_t available = less_or_zero(r.memory.total, others);
  // A tenth is held back, and dividing before multiplying avoids overflow. With 20,000,000,000
  // bytes available and 500,000,000 per layer, 36 layers fit.
  const std::uint64_t fit = available / 10 * 9 / std::max<std::uint64_t>(r.bytes_per_layer, 1);
  GpuDecision d;
  // The minimum is taken in 64 bits first, so the narrowing cast cannot cut off a larger value.
  d.target = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, r.planned));
  const std::uint64_t unused = less_or_zero(r.memory.total, r.memory.in_use);

  // Little unused memory alone is no reason to lower: the loaded layers must also exceed what
  // fits.
  if (unused < kGpuMemoryLow && r.loaded > d.target) {
    ++streaks.taken;
    streaks.free = 0;
    if (streaks.taken >= kTakenRounds) {
      streaks = {};
      d.act = GpuDecision::Act::lower;
      d.cap = d.target;
    }
    return d;
  }
  // A raise must gain a quarter of the plan, or 2 layers for plans under 12, so that small swings
  // do not reopen the engine. A plan of 40 gives 10.
  const std::uint32_t step = r.planned / 4 >= 3 ? r.planned / 4 : 2;
  // The target never exceeds the plan, so near the top the step shrinks to what is missing. With
  // 35 of 40 loaded the margin is 5, and a target of 40 is enough.
  const std::uint64_t margin = std::min<std::uint64_t>(less_or_zero(r.planned, r.loaded), step);
  if (r.loaded >= r.planned || d.target < std::uint64_t{r.loaded} + margin) {
    streaks = {};
    return d;
  }
  ++streaks.free;
  streaks.taken = 0;
  if (streaks.free >= kFreeRounds) {
    streaks = {};
    d.act = GpuDecision::Act::raise;
    // When the whole plan fits, the cap is lifted rather than set to the planned count.
    d.cap = d.target < r.planned ? d.target : UINT32_MAX;
  }
  return d;
}

std::string gpu_decision_line(const GpuDecision& d, std::uint32_t loaded) {
  switch (d.act) {
    case GpuDecision::Act::lower:
      return fmt::format(
          "tavrin: other programs took the GPU's memory: {} layers there become {}\n", loaded,
          d.target);
    case GpuDecision::Act::raise:
      return fmt::format("tavrin: the GPU's memory is free again: {} layers there become {}\n",
                         loaded, d.target);
    case GpuDecision::Act::wait: break;
  }
  return {};
}

std::uint64_t gpu_bytes_per_layer(std::uint64_t need, std::uint64_t file_bytes,
                                  std::uint32_t largest_end) {
  // A need of zero means unknown, and the file size shared over the layers replaces it:
  // 8,000,000,000 bytes over 32 layers gives 250,000,000. The result is at least 1, so it can be
  // divided by.
  if (need != 0) return need;
  return std::max<std::uint64_t>(file_bytes / std::max<std::uint32_t>(largest_end, 1), 1);
}

std::optional<GpuMemory> measure_gpu_memory(const std::vector<v1::Accelerator>& gpus) {
  std::uint64_t total = 0;
  // Only the largest GPU's memory is used as the total; the sizes are not added up.
  for (const auto& g : gpus) total = std::max(total, g.memory_bytes);
  if (total == 0) return std::nullopt;
  std::vector<telemetry::ProcessName> processes;
  for (const auto& p : platform::process_table()) processes.push_back({p.pid, p.parent, p.name});
  auto use = telemetry::measure_gpu_memory(total, processes);
  if (!use) return std::nullopt;
  return GpuMemory{use->total_bytes, use->in_use_bytes, use->ours_bytes};
}

// Loops without an end of its own: wait, copy the run's state, measure, decide, and on a decision
// store the cap and apply the plan again. A round lacking a plan, an engine or a reading is
// skipped and leaves the streaks as they are.
asio::awaitable<void> watch_gpu_memory(GpuWatchParts parts, GpuWatchSetup setup) {
  const auto& follower = *parts.follower;
  if (!setup.measure)
    setup.measure = [device = follower.device] { return measure_gpu_memory(device.gpus()); };
  auto& run = *follower.run;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  telemetry::ReadingThread readings;
  GpuWatchStreaks streaks;
  for (;;) {
    timer.expires_after(setup.period);
    co_await timer.async_wait(asio::use_awaitable);

    if (const auto budget = follower.device.budget(); budget && budget->hold_gpu) continue;
    auto plan = follower.board.current();
    if (!plan) continue;
    std::optional<RunningPart> running;
    {
      auto guard = co_await run.run_lock.lock();
      const auto& local = run.local;
      if (local.part && local.engine && local.engine->engine)
        running = RunningPart{local.part->gpu_layers, local.engine->engine->gpu_layers_loaded,
                              local.engine->model_path};
    }
    if (!running || running->planned == 0) continue;
    // The measure reads the process table: on the watch's own thread, not this loop.
    auto measured = std::make_shared<std::optional<GpuMemory>>();
    // The job shares ownership of the result slot, so its write stays valid even if this coroutine
    // is destroyed first.
    auto measuring = readings.run([measure = setup.measure, measured] { *measured = measure(); });
    co_await std::move(measuring);
    const auto memory = *measured;
    if (!memory) continue;

    std::uint32_t largest_end = 0;
    for (const auto& s : plan->stages) largest_end = std::max(largest_end, s.layer_end);
    std::error_code ec;
    // On failure this overload does not throw but returns the largest possible value, hence the
    // check of ec before the size is used.
    const auto file_bytes = std::filesystem::file_size(running->model, ec);
    // The model's own layer figures are not read here yet: the file's share of a layer stands in.
    const GpuRound round{running->planned, running->loaded, *memory,
                         gpu_bytes_per_layer(0, ec ? 0 : file_bytes, largest_end)};
    const auto decision = gpu_watch_round(streaks, round);
    if (decision.act == GpuDecision::Act::wait) continue;

    parts.output.to_errors(gpu_decision_line(decision, running->loaded));
    // Stored before the plan is applied, so that whatever reads the cap during the reopening gets
    // the new one.
    parts.gpu_cap->store(decision.cap);
    {
      // A cleared part makes the application start the engine again rather than keep it.
      auto guard = co_await run.run_lock.lock();
      run.local.part.reset();
    }
    auto applying = runs::apply_plan(parts.follower, std::move(*plan), setup.blocking);
    auto applied = co_await std::move(applying);
    if (!applied) {
      parts.output.to_errors(
          fmt::format("tavrin: the part did not open again ({}); the GPU's cap is lifted\n",
                      applied.error().message));
      // The streaks were cleared with the decision, so another change needs a full streak again.
      parts.gpu_cap->store(UINT32_MAX);
    }
  }
}

asio::awaitable<void> adjust_engine_cores(EngineCoreParts parts, asio::any_io_executor blocking) {
  const std::uint32_t count = runs::engine_thread_count(parts.device.budget());
  auto& run = *parts.run;
  auto guard = co_await run.run_lock.lock();
  auto& setup = run.local.engine;
  // Cores are only ever reduced here: an engine on 8 threads goes down to 4, but an offer of 12
  // changes nothing.
  if (!setup || !setup->engine || count >= setup->threads) co_return;

  std::function<Result<void>()> job = [context = setup->engine, count]() -> Result<void> {
    auto set = ring::set_window_threads(*context, static_cast<std::int32_t>(count));
    if (!set) return fail(set.error().display());
    return {};
  };
  Result<void> done = fail("the work on the blocking pool ended abnormally");
  if (blocking) {
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
    // An exception must not escape here: it would skip the post back to the home executor and
    // unwind the coroutine, run lock included, on a pool thread.
    try {
      done = job();
    } catch (const std::exception& e) {
      done = fail(std::string("the work on the blocking pool ended abnormally (") + e.what() + ")");
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  } else {
    // Without a pool, the job goes through the engine's own runner.
    auto running = ring::run_on_engine(std::move(job));
    done = co_await std::move(running);
  }
  if (!done) {
    parts.output.to_errors(
        fmt::format("tavrin: the engine's cores stay as they were: {}\n", done.error().message));
    co_return;
  }
  parts.output.to_errors(
      fmt::format("tavrin: the engine runs on {} cores now, as its owner offers\n", count));
  // Updated only after success; a failed attempt keeps the old count, so a later call still sees a
  // difference and tries again.
  setup->threads = count;  // the run lock was held throughout: still this engine's setup
}

void start_engine_core_adjustment(EngineCoreParts parts, TaskGroup& errands) {
  errands.spawn(adjust_engine_cores(std::move(parts)));
}

}  // namespace tavrin::service::watches
