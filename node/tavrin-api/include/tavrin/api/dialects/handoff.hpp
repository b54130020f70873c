#pragma once
// A one-place mailbox on the node's local API through which one program or page of this device
// hands a short token to another: one posts it, the other fetches it once within five minutes.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/http.hpp"

namespace tavrin::api {

// A grant is given out only while younger than this.
inline constexpr std::chrono::seconds kGrantLifetime{300};

// The trimmed grant when the body is one: UTF-8, and after white space is removed at both ends,
// 22 to 64 characters of A-Z, a-z, 0-9, '-' and '_'.
std::optional<std::string> read_grant(std::string_view body);

// The slot: at most one grant with the moment it was stored. A new grant replaces the old one;
// a take empties the slot whether or not the grant was still young enough to give out.
class GrantSlot {
 public:
  using Clock = std::chrono::steady_clock;
  void store(std::string grant, Clock::time_point now);
  std::optional<std::string> take(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<std::string> grant_;
  Clock::time_point stored_;
};

// POST and GET "/handoff/v1/grant", for callers on this computer only, on the process's one slot.
Router handoff_router();
// The same routes on a given slot and clock.
Router handoff_router(std::shared_ptr<GrantSlot> slot,
                      std::function<GrantSlot::Clock::time_point()> now);

}  // namespace tavrin::api
