#include "tavrin/service/runs/run_state.hpp"

namespace tavrin::service::runs {

bool EngineSetup::same_setup(const EngineSetup& o) const {
  return model_hash == o.model_hash && windows == o.windows && kv_cache == o.kv_cache &&
         memory_allowance == o.memory_allowance && gpu == o.gpu && gpu_layers == o.gpu_layers &&
         context == o.context && threads == o.threads;
}

}  // namespace tavrin::service::runs
