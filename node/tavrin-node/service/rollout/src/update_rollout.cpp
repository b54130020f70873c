// The update rollout as the service follows it.
#include "tavrin/service/rollout/update_rollout.hpp"

#include <algorithm>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/rollout/fetch.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/pass.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/service/rollout/turn.hpp"

namespace tavrin::service::rollout {
namespace cs = consensus::state;

namespace {

std::optional<cs::Rollout> agreed_rollout(const core::LogAccess& log) {
  auto agreed = log.agreed();
  if (!agreed) return std::nullopt;
  return agreed->update;
}

std::vector<cs::UpdatingMember> updating_members(const RolloutParts& parts) {
  auto devices = parts.devices->copy();  // released before anything is compared
  std::vector<cs::UpdatingMember> out;
  out.reserve(devices.size());
  for (const auto& [id, info] : devices)
    out.push_back(
        {to_hex(id.bytes), info.agent_version, info.updating_to, info.updating_since_unix_ms});
  return out;
}

network::Task<void> fetch_with(FetchParts parts, cs::Rollout rollout) {
  if (!parts.endpoint) co_return;
  auto fetching = fetch_offered_installer(std::move(parts), std::move(rollout));
  (void)co_await std::move(fetching);
}

}  // namespace

bool is_my_update_turn(const core::Peers& peers, const core::DeviceFacts& device,
                       const cs::Rollout& rollout) {
  std::vector<std::string> members;
  for (const auto& id : network::list_member_set(*peers.members()))
    members.push_back(to_hex(id.bytes));
  return rollout_turn_due(rollout, members, to_hex(device.id().bytes), now_unix_ms());
}

network::Task<void> fetch_update(const core::Peers& peers, const core::DeviceFacts& device,
                                 cs::Rollout rollout) {
  // The fetch holds the endpoint and plain values, not the handles (which keep the service).
  FetchParts parts{peers.endpoint(), network::list_member_set(*peers.members()), device.id(),
                   device.data(), this_platform()};
  return fetch_with(std::move(parts), std::move(rollout));
}

network::Task<void> follow_update_rollout(RolloutParts parts, TaskGroup& fetches) {
  if (!parts.log.runs_raft()) co_return;
  RolloutSteps steps;
  const RolloutParts* p = &parts;  // alive in this frame for the whole pass
  steps.rollout = [p] { return agreed_rollout(p->log); };
  steps.devices = [p] { return updating_members(*p); };
  steps.submit_people = [p](cs::Change change) -> network::Task<std::optional<std::string>> {
    auto refused = co_await p->submit_people(std::move(change));
    if (!refused) co_return std::nullopt;
    co_return std::move(refused->message);
  };
  steps.submit = [p](cs::Change change) -> network::Task<std::optional<std::string>> {
    return p->log.submit_change(std::move(change));
  };
  steps.my_turn = [p](const cs::Rollout& rollout) {
    return is_my_update_turn(p->peers, p->device, rollout);
  };
  steps.start_fetch = [p, &fetches](cs::Rollout rollout) {
    fetches.spawn(fetch_update(p->peers, p->device, std::move(rollout)));
  };
  steps.now_ms = [] { return now_unix_ms(); };
  steps.errors = parts.output;
  auto pass = update_pass(parts.device.data(), std::move(steps));
  co_await std::move(pass);
}

std::optional<Bytes> update_files(const RolloutParts& parts, std::string_view name,
                                  std::string_view app_version) {
  if (!app_version.empty()) parts.app_version->set(std::string(app_version));
  if (!parts.log.runs_raft()) return std::nullopt;  // a phone keeps no cluster log
  auto rollout = agreed_rollout(parts.log);
  if (!rollout || !is_my_update_turn(parts.peers, parts.device, *rollout)) return std::nullopt;
  if (name.ends_with(".json")) {
    name.remove_suffix(5);
    return channel_file_json(parts.device.data(), *rollout, name);
  }
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  if (file == rollout->offer.files.end() || !is_installer_name(file->sha256)) return std::nullopt;
  auto bytes = read_file(installer_path(parts.device.data(), *file), kInstallerMost);
  if (!bytes) return std::nullopt;
  parts.updating->set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return std::move(*bytes);
}

std::optional<std::filesystem::path> update_installer(const RolloutParts& parts,
                                                      std::string_view name,
                                                      std::string_view app_version) {
  if (name.ends_with(".json")) return std::nullopt;
  if (!app_version.empty()) parts.app_version->set(std::string(app_version));
  if (!parts.log.runs_raft()) return std::nullopt;
  auto rollout = agreed_rollout(parts.log);
  if (!rollout || !is_my_update_turn(parts.peers, parts.device, *rollout)) return std::nullopt;
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  if (file == rollout->offer.files.end() || !is_installer_name(file->sha256)) return std::nullopt;
  auto path = installer_path(parts.device.data(), *file);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kInstallerMost) return std::nullopt;
  parts.updating->set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return path;
}

}  // namespace tavrin::service::rollout
