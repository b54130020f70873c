// The update rollout as the service follows it.
#include "tavrin/service/node/update_rollout.hpp"

#include <algorithm>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/node/people_change.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/rollout/fetch.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/pass.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/service/rollout/turn.hpp"

namespace tavrin::service::node {
namespace cs = consensus::state;

namespace {

// Connects the rollout agreed in the cluster's log with this device: it follows the rollout,
// fetches the offered installer and hands update files to the local app. The follower bundles its
// access to the service into a set of steps and passes them to one update pass. Both file calls
// ask the same question first, whether a rollout is agreed and this member's turn has come, and
// answer none otherwise. Without consensus there is no agreed rollout, so none is also the answer
// here.
std::optional<cs::Rollout> agreed_rollout(const NodeService& service) {
  if (!service.log.consensus) return std::nullopt;
  return service.log.consensus->agreed().update;
}

// Ids become hex text here, the same form in which the turn check lists the members and names this
// device.
std::vector<cs::UpdatingMember> updating_members(const NodeService& service) {
  auto devices = service.status.devices.copy();  // released before anything is compared
  std::vector<cs::UpdatingMember> out;
  out.reserve(devices.size());
  for (const auto& [id, info] : devices)
    out.push_back(
        {to_hex(id.bytes), info.agent_version, info.updating_to, info.updating_since_unix_ms});
  return out;
}

}  // namespace

// The answer depends on the current time as well as on the rollout and the members, so two calls
// with the same state can differ.
bool is_my_update_turn(const NodeService& service, const cs::Rollout& rollout) {
  std::vector<std::string> members;
  for (const auto& id : network::list_member_set(*service.peers.members))
    members.push_back(to_hex(id.bytes));
  return rollout::rollout_turn_due(rollout, members, to_hex(service.id().bytes), now_unix_ms());
}

network::Task<void> fetch_update(std::shared_ptr<NodeService> service, cs::Rollout rollout) {
  // Everything the fetch needs is gathered before the service is let go below; a read through the
  // pointer after the reset would be a null dereference.
  rollout::FetchParts parts{service->peers.endpoint,
                            network::list_member_set(*service->peers.members), service->id(),
                            service->device.data, rollout::this_platform()};
  service.reset();  // the fetch holds the endpoint, not the whole service
  // With no endpoint there is nothing to fetch through, so the task ends without an error.
  if (!parts.endpoint) co_return;
  auto fetching = rollout::fetch_offered_installer(std::move(parts), std::move(rollout));
  (void)co_await std::move(fetching);
}

network::Task<void> follow_update_rollout(std::shared_ptr<NodeService> service,
                                          TaskGroup& fetches) {
  // The fetch step holds the service weakly, so that step alone does not keep it alive; once the
  // service is gone, the step starts nothing.
  std::weak_ptr<NodeService> weak = service;
  rollout::RolloutSteps steps;
  NodeService* s = service.get();  // alive while `service` is held, for the whole pass
  steps.rollout = [s] { return agreed_rollout(*s); };
  steps.devices = [s] { return updating_members(*s); };
  // None means the change was accepted; a refusal is reduced to its message, which is the form
  // both submit steps answer in.
  steps.submit_people = [service](cs::Change change) -> network::Task<std::optional<std::string>> {
    auto refused = co_await submit_people_change(service, std::move(change), false);
    if (!refused) co_return std::nullopt;
    co_return std::move(refused->message);
  };
  steps.submit = [s](cs::Change change) -> network::Task<std::optional<std::string>> {
    return s->log.consensus->cluster_log->submit_change(std::move(change));
  };
  steps.my_turn = [s](const cs::Rollout& rollout) { return is_my_update_turn(*s, rollout); };
  // The fetch is spawned into the caller's group and not awaited here, so the pass can go on while
  // it runs. The group is captured by reference and must outlive the steps.
  steps.start_fetch = [weak, &fetches](cs::Rollout rollout) {
    if (auto held = weak.lock()) fetches.spawn(fetch_update(std::move(held), std::move(rollout)));
  };
  steps.now_ms = [] { return now_unix_ms(); };
  // The submit step dereferences the consensus without looking, so this return has to come before
  // the pass is given the steps.
  if (!service->log.consensus) co_return;
  auto pass = rollout::update_pass(service->device.data, std::move(steps));
  co_await std::move(pass);
}

// Serves both kinds of file by name: a name ending in ".json" is answered with channel text built
// from the rollout, any other name must be the digest of an offered file.
std::optional<Bytes> update_files(NodeService& service, std::string_view name,
                                  std::string_view app_version) {
  // The app's version is noted before the checks, so it is recorded even when the answer is none.
  if (!app_version.empty()) service.device.app_version.set(std::string(app_version));
  if (!service.runs_raft()) return std::nullopt;  // a phone keeps no cluster log
  auto rollout = agreed_rollout(service);
  if (!rollout || !is_my_update_turn(service, *rollout)) return std::nullopt;
  if (name.ends_with(".json")) {
    name.remove_suffix(5);
    return rollout::channel_file_json(service.device.data, *rollout, name);
  }
  // The name is only compared with the offer's digests; the path read below is built from the
  // matching entry, not from the caller's text.
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  if (file == rollout->offer.files.end() || !rollout::is_installer_name(file->sha256))
    return std::nullopt;
  auto bytes =
      read_file(rollout::installer_path(service.device.data, *file), rollout::kInstallerMost);
  if (!bytes) return std::nullopt;
  // Marked as updating only after the read succeeded, so a missing installer leaves the device's
  // state as it was.
  service.device.updating.set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return std::move(*bytes);
}

// Gives the installer's path where the call above gives its bytes, under the same turn and digest
// checks. A ".json" name is turned away before the app's version is noted.
std::optional<std::filesystem::path> update_installer(NodeService& service, std::string_view name,
                                                      std::string_view app_version) {
  if (name.ends_with(".json")) return std::nullopt;
  if (!app_version.empty()) service.device.app_version.set(std::string(app_version));
  if (!service.runs_raft()) return std::nullopt;
  auto rollout = agreed_rollout(service);
  if (!rollout || !is_my_update_turn(service, *rollout)) return std::nullopt;
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  if (file == rollout->offer.files.end() || !rollout::is_installer_name(file->sha256))
    return std::nullopt;
  auto path = rollout::installer_path(service.device.data, *file);
  // With an error code, a missing file sets `ec` and ends in none instead of throwing. A file of
  // exactly the largest size still passes.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > rollout::kInstallerMost) return std::nullopt;
  service.device.updating.set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return path;
}

}  // namespace tavrin::service::node
