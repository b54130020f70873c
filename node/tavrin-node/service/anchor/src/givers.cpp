// The givers' devices waiting to come in, and letting them in on the anchor.
#include "tavrin/service/anchor/givers.hpp"

#include <utility>

#include "tavrin/v1/membership.hpp"

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/anchor/routes.hpp"
#include "tavrin/service/gossip/receiver.hpp"

namespace tavrin::service::anchor {

namespace {
constexpr auto kWaitingGiver =
    json::record("struct WaitingGiver", json::field<&WaitingGiver::token>("token"),
                 json::field<&WaitingGiver::until_ms>("untilMs"));
// A few thousand waiting devices at most; a larger file is not ours.
constexpr std::uint64_t kGiversMaxBytes = 64ull << 20;
}  // namespace

TAVRIN_JSON_BY_TABLE(WaitingGiver, kWaitingGiver)

WaitingGivers::WaitingGivers(std::filesystem::path data_dir)
    : file_(std::move(data_dir) / kWaitingGiversFile) {
  // A missing or unreadable file is no waiting giver: the centre asks for their tokens again.
  auto bytes = read_file(file_, kGiversMaxBytes);
  if (!bytes) return;
  auto read = json::from_json<std::map<std::string, WaitingGiver>>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (read) waiting_ = std::move(*read);
}

void WaitingGivers::put(const NodeId& device, WaitingGiver giver, std::int64_t now_ms) {
  std::lock_guard guard(lock_);
  std::erase_if(waiting_, [&](const auto& entry) { return entry.second.until_ms <= now_ms; });
  waiting_[device.text()] = std::move(giver);
  save();
}

std::optional<WaitingGiver> WaitingGivers::find(const NodeId& device) const {
  std::lock_guard guard(lock_);
  auto it = waiting_.find(device.text());
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

void WaitingGivers::remove(const NodeId& device) {
  std::lock_guard guard(lock_);
  if (waiting_.erase(device.text()) > 0) save();
}

void WaitingGivers::save() const {
  // A failed write keeps the entries in memory; the file catches up at the next change.
  (void)write_file_atomic(file_, json::to_json(waiting_), kOwnerOnly);
}

std::optional<std::string> giver_refusal(const WaitingGiver& giver, const NodeId& device,
                                         const ClusterId& cluster,
                                         const consensus::state::Agreed& agreed,
                                         std::int64_t now_ms) {
  if (now_ms >= giver.until_ms) return "the giver's token was not used in time";
  if (agreed.removed.contains(device.text())) return "the giver was removed from the cluster";
  membership::RevokedList revoked(agreed.revoked.begin(), agreed.revoked.end());
  auto checked = membership::verify_membership_token(cluster, device, giver.token, revoked);
  if (!checked) return checked.error().message;
  return std::nullopt;
}

network::AdmitStranger giver_admission(std::weak_ptr<const Anchor> anchor,
                                       std::shared_ptr<WaitingGivers> givers) {
  return [anchor = std::move(anchor), givers](const NodeId& device) -> network::Task<bool> {
    auto held = anchor.lock();
    if (!held || !is_anchor(held->handles())) co_return false;
    const AnchorHandles& parts = held->handles();
    auto waiting = givers->find(device);
    if (!waiting) co_return false;
    auto log = parts.cluster_log;
    if (giver_refusal(*waiting, device, parts.cluster_key->id(), *log->agreed(), now_unix_ms()))
      co_return false;

    // Here first, so that the connection that brought the device goes on; then the others.
    v1::Member member;
    member.id = v1::NodeId{.ed25519_public_key = Bytes(device.bytes.begin(), device.bytes.end())};
    v1::DeviceInfo described;
    described.id = member.id;
    member.device = std::move(described);
    member.membership_token = waiting->token;
    member.joined_unix_ms = now_unix_ms();
    held->siblings().apply_member(member);
    if (!network::member_set_contains(*parts.members, device)) co_return false;
    if (auto sender = parts.sender) {
      v1::GossipPayload payload;
      payload.set_member(member);
      auto telling = gossip::broadcast_gossip(*sender, *parts.key, payload);
      co_await std::move(telling);
    }
    // The agreed members: the device waits no more once the log took it.
    consensus::state::Command command{
        consensus::state::command::AddMember{device.text(), waiting->token}};
    auto writing = log->write(std::move(command));
    if (!co_await std::move(writing)) givers->remove(device);
    co_return true;
  };
}

}  // namespace tavrin::service::anchor
