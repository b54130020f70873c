#pragma once
// When the engine of this device's part, once it has stopped, is started again: a few tries, each
// after a longer wait, counted afresh once an engine has run for a minute (an engine that comes
// back only to stop again soon uses up the same tries). The decisions take the time from the
// caller.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrin::service::runs {

using RestartClock = std::chrono::steady_clock;

// The tries of a part's engine before it is given up.
inline constexpr std::uint32_t kEngineTries = 4;
// The wait before the first try, doubled before each one after: 1, 2, 4 and 8 seconds.
inline constexpr std::chrono::seconds kFirstRestartWait{1};
// An engine that has run this long since it came back counts its tries afresh.
inline constexpr std::chrono::seconds kSteadyEngine{60};

// The tries of the engine of one plan's part.
struct EngineRestarts {
  std::uint64_t plan_version = 0;
  std::uint32_t tries = 0;
  std::optional<RestartClock::time_point> back_at;  // when the last try brought the engine back
};

struct EngineTry {
  std::uint32_t number = 0;  // from 1
  std::chrono::milliseconds wait{};
};

// The next try of plan `version`'s engine, which stopped (or whose last try failed) at `now`,
// counted in `record`; none once kEngineTries are spent.
[[nodiscard]] std::optional<EngineTry> next_engine_try(EngineRestarts& record,
                                                       std::uint64_t version,
                                                       RestartClock::time_point now);
// The try brought the engine back at `now`.
void engine_back(EngineRestarts& record, RestartClock::time_point now);

}  // namespace tavrin::service::runs
