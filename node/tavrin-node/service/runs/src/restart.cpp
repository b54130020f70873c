// The tries of a part's engine that stopped.
#include "tavrin/service/runs/restart.hpp"

namespace tavrin::service::runs {

std::optional<EngineTry> next_engine_try(EngineRestarts& record, std::uint64_t version,
                                         RestartClock::time_point now) {
  if (record.plan_version != version) {
    record = EngineRestarts{version, 0, std::nullopt};
  } else if (record.back_at) {
    // The first try after an engine that came back: it ran long enough to start the count again,
    // or it did not.
    if (now - *record.back_at >= kSteadyEngine) record.tries = 0;
    record.back_at.reset();
  }
  if (record.tries >= kEngineTries) return std::nullopt;
  ++record.tries;
  return EngineTry{record.tries, kFirstRestartWait * (1u << (record.tries - 1))};
}

void engine_back(EngineRestarts& record, RestartClock::time_point now) { record.back_at = now; }

}  // namespace tavrin::service::runs
