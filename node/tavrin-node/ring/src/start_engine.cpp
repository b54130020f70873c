// The start of a ring on a node: its engine sized for the ring, the windows loaded (on a GPU when a
// plan asks for one, with fewer layers when they do not fit) and the draft model.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "tavrin/platform/gpu_counters.hpp"
#include "tavrin/ring/plan.hpp"
#include "tavrin/ring/say.hpp"

namespace tavrin::ring {

using namespace engine_host;

namespace {

// The probe engine gets this fixed region of 1,048,576 because it only reports its ABI and
// inspects the model; no window is loaded into it.
constexpr std::uint64_t kProbeRegion = 1 << 20;

// Whether a failed load may be retried with fewer GPU layers.
bool retry_with_fewer(const EngineError& e) {
  // Another try is made only for these two statuses reported by the engine itself. After any other
  // failure start_ring_engine gives up, even with smaller layer counts left to try.
  return e.kind == EngineError::Kind::Engine &&
         (e.status == EngineStatus::OutOfMemory || e.status == EngineStatus::Backend);
}

}  // namespace

// Only a failed start is an error here. When the limit cannot be applied, that is said and the
// running engine is returned all the same, so a caller cannot take a returned handle as proof of a
// limit.
EngineResult<EngineHandle> start_limited_engine(const RingSettings& s, std::uint64_t area,
                                                double share) {
  auto handle = start_engine(s.engine, area * 2);
  if (!handle) return handle;
  if (auto limited = limit_engine(*handle, s.memory_limit, share); !limited)
    say(fmt::format("the system does not hold the engine to the owner's offer: {}",
                    limited.error().display()));
  else if (handle->processor_cap().kind() != platform::ProcessorCap::Kind::None)
    say(fmt::format("the engine is held to {} {} time by {}", s.threads,
                    s.threads == 1 ? "processor's" : "processors'",
                    handle->processor_cap().description()));
  return handle;
}

Result<RingContextPtr> start_ring_engine(const RingSettings& s) {
  // The model's facts, from a small engine of their own.
  EngineModelInfo model;
  // The ABI outlives the probe: it helps to size the real engine's area and later decides the
  // context's gather setting.
  std::uint32_t abi = 0;
  {
    auto probe = start_engine(s.engine, kProbeRegion);
    if (!probe) return std::unexpected(engine_error(probe.error()));
    abi = probe->abi();
    auto info = inspect_model(*probe, s.model);
    if (!info) return std::unexpected(engine_error(info.error()));
    model = *info;
    // The probe is stopped explicitly, before the real engine starts, so that a failure to stop it
    // ends the start instead of going unnoticed.
    if (auto down = shutdown(std::move(*probe)); !down)
      return std::unexpected(engine_error(down.error()));
  }
  const std::uint32_t n = model.n_layer;

  const std::uint64_t area = engine_area_size(s, abi, model);
  // hardware_concurrency may return 0 when the count is unknown; at least 1 keeps the division
  // below defined.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The share of the processors the engine may use: 6 threads on 8 cores give 0.75. With threads
  // at 0 the share is 0.0, and set_threads is not called for the loaded shards either.
  const double share =
      s.threads == 0
          ? 0.0
          : static_cast<double>(static_cast<float>(s.threads) / static_cast<float>(cores));
  auto engine = start_limited_engine(s, area, share);
  if (!engine) return std::unexpected(engine_error(engine.error()));

  const bool plan = s.gpu != 0 && s.gpu_layers != 0;
  std::uint32_t m = s.gpu_layers;
  std::optional<std::size_t> gpu_index;
  if (plan) {
    auto devices = list_devices(*engine);
    if (!devices) return std::unexpected(engine_error(devices.error()));
    // A device with the plan's name is looked for first, passing over backend 1, which the loads
    // below use when no layer goes to the GPU. The first match wins; without one, pick_gpu has
    // only s.gpu to go by.
    std::optional<std::size_t> by_name;
    if (!s.gpu_name.empty())
      for (std::size_t i = 0; i < devices->size(); ++i)
        if ((*devices)[i].backend != 1 && (*devices)[i].name == s.gpu_name) {
          by_name = i;
          break;
        }
    gpu_index = pick_gpu(by_name, *devices, s.gpu);
    if (!gpu_index) return fail("the plan's GPU is not among this device's");
    // Other programs' use of the GPU, where the system counts it, is not the ring's to plan into.
    const std::uint64_t per_layer =
        s.bytes_per_layer != 0 ? s.bytes_per_layer : model.total_bytes / (std::uint64_t{n} + 1);
    // Without a size in the settings, per_layer spreads the model's bytes over its layers and the
    // output head: 3,300 MB with 32 layers is 3,300 / 33 = 100 MB each.
    m = gpu_layers_that_fit((*devices)[*gpu_index], platform::adapter_gpu_memory_in_use(),
                            per_layer, s.gpu_layers);
  }

  // Window ends are exclusive and the output head is layer n, so with 32 layers an end of 33 is
  // accepted and 34 refused. The sum is made in 64 bits so that it cannot wrap.
  for (const auto& w : s.layers)
    if (w.end > std::uint64_t{n} + 1)
      return fail(fmt::format("window {} ends after the output head (layer {})", w.text(), n));

  if (m < s.gpu_layers)
    say(fmt::format(
        "the GPU has room for {} of the plan's {} layers now; other programs hold the rest", m,
        s.gpu_layers));

  const auto tries = gpu_tries(m, plan);
  std::vector<WindowSpec> windows;
  std::uint32_t on_gpu = 0;
  // Each try loads all the windows with one GPU layer count or leaves none loaded. `windows` is
  // filled only after a whole try succeeds, so it never holds a shard of an engine that was
  // replaced.
  for (std::size_t t = 0; t < tries.size(); ++t) {
    const std::uint32_t g = tries[t];
    const bool without_gpu = g == 0 || !plan;
    // Settings that name a GPU fall back to backend 1 when this try or the plan puts no layers on
    // it. Settings without a GPU keep their own backend.
    const std::int32_t backend =
        (s.gpu != 0 && (g == 0 || s.gpu_layers == 0)) ? 1 : static_cast<std::int32_t>(s.backend);
    std::vector<EngineShard> loaded;
    std::optional<EngineError> failure;
    for (const auto& w : s.layers) {
      LoadOptions o;
      o.path = s.model;
      o.layer_start = static_cast<std::int32_t>(w.begin);
      o.layer_end = static_cast<std::int32_t>(w.end);
      o.backend = backend;
      // The setting is unsigned and the option signed: 3,000,000,000 would turn negative, so it is
      // capped at 2,147,483,647.
      o.max_tokens = static_cast<std::int32_t>(
          std::min<std::uint32_t>(s.max_tokens, std::numeric_limits<std::int32_t>::max()));
      o.kv_cache_type = static_cast<std::int32_t>(s.kv);
      o.conversations = static_cast<std::int32_t>(window_conversations(s));
      o.processor_speed = s.processor_speed;
      o.gpu_speed = s.gpu_speed;
      if (!without_gpu) {
        // The output head is not counted among a window's layers. For layers 0 to 33 of a 32-layer
        // model, e is 32: g = 20 passes 20, while g = 32 covers the window and passes 0. Since 0
        // here means no partial count, a try with g = 0 must leave o.gpu unset instead. The test e
        // > w.begin keeps the subtraction from wrapping for a window that starts at the head.
        const std::uint32_t e = std::min(w.end, n);
        const std::int32_t layers =
            (e > w.begin && g < e - w.begin) ? static_cast<std::int32_t>(g) : 0;
        // gpu_index has a value here: without_gpu is false only with a plan, and a plan without a
        // GPU has already returned.
        o.gpu = GpuChoice{static_cast<std::uint32_t>(*gpu_index), layers};
      }
      auto shard = load_shard(*engine, o);
      if (!shard) {
        failure = shard.error();
        break;
      }
      // The shard is recorded before its threads are set, so that a failure there unloads it with
      // the others.
      loaded.push_back(*shard);
      if (s.threads != 0) {
        if (auto th = set_threads(*engine, shard->id, static_cast<std::int32_t>(s.threads)); !th) {
          failure = th.error();
          break;
        }
      }
      say(fmt::format("layers {} loaded on {}", w.text(), backend_name(shard->backend)));
    }
    if (!failure) {
      for (const auto& shard : loaded) windows.push_back(WindowSpec::from_shard(shard));
      on_gpu = without_gpu ? 0 : g;
      break;
    }
    // The results are ignored because the load's own failure decides what follows: a new engine or
    // the error returned.
    for (const auto& shard : loaded) (void)unload_shard(*engine, shard.id);
    if (t + 1 < tries.size() && retry_with_fewer(*failure)) {
      say(fmt::format("{} layers do not fit on the GPU ({}); trying {}", g, failure->display(),
                      tries[t + 1]));
      *engine = EngineHandle();  // the old engine stops before the new one starts
      // The new engine gets the same area and share as the first, so its limits do not change
      // between tries.
      engine = start_limited_engine(s, area, share);
      if (!engine) return std::unexpected(engine_error(engine.error()));
      continue;
    }
    return std::unexpected(engine_error(*failure));
  }

  // The draft model: a whole small model beside the windows, guessing with the model's vocabulary.
  std::optional<WindowSpec> draft;
  if (s.draft_model) {
    auto info = inspect_model(*engine, *s.draft_model);
    if (!info) return std::unexpected(engine_error(info.error()));
    // The draft's guesses are token numbers of the main model, so a different vocabulary size is
    // refused before anything of the draft is loaded.
    if (info->vocab_size != model.vocab_size)
      return fail(fmt::format("the draft model has {} tokens in its vocabulary, the model {}",
                              info->vocab_size, model.vocab_size));
    LoadOptions o;
    o.path = *s.draft_model;
    o.layer_start = 0;
    // The end takes in the draft's output head: 12 layers give 0 to 13.
    o.layer_end = static_cast<std::int32_t>(std::min<std::uint64_t>(
        std::uint64_t{info->n_layer} + 1, std::numeric_limits<std::int32_t>::max()));
    o.backend = static_cast<std::int32_t>(s.backend);
    o.max_tokens = static_cast<std::int32_t>(
        std::min<std::uint32_t>(s.max_tokens, std::numeric_limits<std::int32_t>::max()));
    o.processor_speed = s.processor_speed;
    auto shard = load_shard(*engine, o);
    if (!shard) return std::unexpected(engine_error(shard.error()));
    if (s.threads != 0)
      if (auto th = set_threads(*engine, shard->id, static_cast<std::int32_t>(s.threads)); !th)
        return std::unexpected(engine_error(th.error()));
    say(fmt::format("draft model {} loaded ({} layers)", *s.draft_model, info->n_layer));
    draft = WindowSpec::from_shard(*shard);
  }

  auto context = std::make_shared<RingContext>();
  context->windows = std::move(windows);
  context->draft = std::move(draft);
  // The engine is moved into the context, so `*engine` must not be used after this line, and the
  // calls object is made from the context's copy, which has to be set first.
  context->engine = std::make_shared<EngineLock>(std::move(*engine));
  context->calls = process_engine_calls(context->engine);
  context->work = s.work ? s.work : std::make_shared<WorkAccounting>();
  context->hidden_size = model.embedding_length;
  context->vocab_size = model.vocab_size;
  context->max_tokens = s.max_tokens;
  context->check_all = s.check_all;
  context->gather = gather_steps(abi);
  context->wire = s.wire;
  context->gpu_layers_loaded = on_gpu;
  return context;
}

}  // namespace tavrin::ring
