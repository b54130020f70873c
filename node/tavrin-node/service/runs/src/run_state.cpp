#include "tavrin/service/runs/run_state.hpp"

#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::runs {

bool EngineSetup::same_setup(const EngineSetup& o) const {
  // The engine is started with the cache type's code: "q8" and "q8_0" are one type.
  const auto kv = [](const std::string& text) { return kv_cache_type_code(text).value_or(0); };
  return model_hash == o.model_hash && windows == o.windows && kv(kv_cache) == kv(o.kv_cache) &&
         memory_allowance == o.memory_allowance && gpu == o.gpu && gpu_layers == o.gpu_layers &&
         context == o.context && threads == o.threads;
}

}  // namespace tavrin::service::runs
