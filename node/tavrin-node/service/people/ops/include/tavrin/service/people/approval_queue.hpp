#pragma once
// The changes that wait for a key app's approval: a short, bounded queue in memory. A change waits
// at most ten minutes; the same change queued twice waits once. The key app lists the waiting
// changes, then finds the one it approves and removes it, or removes the one it refuses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/consensus/state/change.hpp"
#include "tavrin/service/status/named.hpp"

namespace tavrin::service::people {

struct WaitingChange {
  std::string id;  // 16 lower-case hexadecimal digits, from the system's random source
  consensus::state::Change change;
  std::string asker;           // the name of the device that asked
  std::int64_t queued_ms = 0;  // Unix milliseconds
  friend bool operator==(const WaitingChange&, const WaitingChange&) = default;
};

class ApprovalQueue {
 public:
  static constexpr std::size_t kRoom = 50;
  // A change queued this long before now is forgotten.
  static constexpr std::int64_t kKeepMs = 600'000;

  enum class Queued : std::uint8_t { added, already_waiting, full };

  // Forgets stale changes, then adds `change` unless an equal one waits or the queue is full.
  Queued add(consensus::state::Change change, std::string asker, std::int64_t now_ms);
  // The changes that wait now, oldest first.
  std::vector<WaitingChange> list(std::int64_t now_ms);
  // How many changes wait now.
  std::size_t count(std::int64_t now_ms) const;
  // A copy of the first change with this id, stale or not (nothing is forgotten here).
  std::optional<WaitingChange> find(std::string_view id) const;
  // Takes every change with this id out, stale or not; whether any was there.
  bool remove(std::string_view id);

 private:
  status::Named<std::vector<WaitingChange>> waiting_{"waiting"};
};

}  // namespace tavrin::service::people
