#pragma once
// The givers' devices that the anchor made a token for and that have not come yet. The token
// route keeps each one here with its token; when the device then connects to the anchor (its id
// proved by the connection) and its token still holds, the anchor lets it in: it becomes a member
// here at once and a member of the agreed state through the cluster log.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/anchor/anchor.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::anchor {

inline constexpr std::string_view kWaitingGiversFile = "givers.json";

// One device that was given a token: the token as issued and the time until which it may come
// (the end of its first probation).
struct WaitingGiver {
  Bytes token;
  std::int64_t until_ms = 0;
  friend bool operator==(const WaitingGiver&, const WaitingGiver&) = default;
};

// The waiting devices by id (64 lower-case hexadecimal digits), kept whole in "givers.json" so
// that a giver that comes after the anchor restarted is still let in. Safe to share between tasks.
class WaitingGivers {
 public:
  explicit WaitingGivers(std::filesystem::path data_dir);

  // Keeps the device's newest token (replacing an older one) and drops the entries that ended.
  void put(const NodeId& device, WaitingGiver giver, std::int64_t now_ms);
  std::optional<WaitingGiver> find(const NodeId& device) const;
  void remove(const NodeId& device);

 private:
  void save() const;  // under `lock_`
  std::filesystem::path file_;
  mutable std::mutex lock_;  // "waiting givers"
  std::map<std::string, WaitingGiver> waiting_;
};

// Whether a device that proved the id `device` may come in with what the anchor kept for it: the
// time is before its end, the agreed state has not removed the device, and the token is the
// cluster's, was issued to that very device and is not revoked. The reason otherwise.
std::optional<std::string> giver_refusal(const WaitingGiver& giver, const NodeId& device,
                                         const ClusterId& cluster,
                                         const consensus::state::Agreed& agreed,
                                         std::int64_t now_ms);

// Lets a waiting giver in on the anchor: recorded as a member here (so that its connection goes
// on), told to the other members, and written to the cluster log. False for any other device,
// on a device that is not the anchor, and once the anchor is gone.
network::AdmitStranger giver_admission(std::weak_ptr<const Anchor> anchor,
                                       std::shared_ptr<WaitingGivers> givers);

}  // namespace tavrin::service::anchor
