// The update rollout as the service follows it.
#include "tavrin/service/rollout/update_rollout.hpp"

#include <algorithm>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/rollout/fetch.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/pass.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/service/rollout/turn.hpp"

namespace tavrin::service::rollout {
namespace cs = consensus::state;

namespace {

// A stopped rollout is returned too; `rollout_turn_due` is what turns it away. None when there is
// no agreed state or it carries no update.
std::optional<cs::Rollout> agreed_rollout(const core::LogAccess& log) {
  auto agreed = log.agreed();
  if (!agreed) return std::nullopt;
  return agreed->update;
}

// Without a table the list is empty, and the pass then skips its search for a failed update.
std::vector<cs::UpdatingMember> updating_members(const DeviceTable* table) {
  if (!table) return {};
  auto devices = table->copy();  // released before anything is compared
  std::vector<cs::UpdatingMember> out;
  out.reserve(devices.size());
  for (const auto& [id, info] : devices)
    out.push_back(
        {to_hex(id.bytes), info.agent_version, info.updating_to, info.updating_since_unix_ms});
  return out;
}

// Both parameters are held by value in the coroutine's frame, as the fetch outlives the pass that
// started it.
network::Task<void> fetch_with(FetchParts parts, cs::Rollout rollout) {
  // `fetch_offered_installer` dereferences the endpoint, so a device without one ends here.
  if (!parts.endpoint) co_return;
  // The result is dropped: a later pass starts the fetch again while the turn holds, and an
  // installer already kept ends it at once.
  auto fetching = fetch_offered_installer(std::move(parts), std::move(rollout));
  (void)co_await std::move(fetching);
}

}  // namespace

// The members and this device go through the same `to_hex`, since the turn is found by comparing
// texts. A device missing from the set has no turn.
bool is_my_update_turn(const network::MemberSet& members, const NodeId& self,
                       const cs::Rollout& rollout) {
  std::vector<std::string> ids;
  for (const auto& id : network::list_member_set(members)) ids.push_back(to_hex(id.bytes));
  return rollout_turn_due(rollout, ids, to_hex(self.bytes), now_unix_ms());
}

// A plain function, not a coroutine: the member set is listed during the call, so the returned
// task keeps no reference to `members`.
network::Task<void> fetch_update(std::shared_ptr<network::Endpoint> endpoint,
                                 const network::MemberSet& members, NodeId self,
                                 std::filesystem::path data, cs::Rollout rollout) {
  // The fetch holds the endpoint and plain values.
  FetchParts parts{std::move(endpoint), network::list_member_set(members), self, std::move(data),
                   this_platform()};
  return fetch_with(std::move(parts), std::move(rollout));
}

Rollout::Rollout(RolloutHandles handles) : handles_(std::move(handles)) {}

// The callbacks below hold `this`, the log and `fetches` by reference. That works because the pass
// is awaited to its end before this coroutine returns.
network::Task<void> Rollout::follow(TaskGroup& fetches) {
  const auto& log = handles_.log;
  if (!log.runs_raft()) co_return;
  RolloutSteps steps;
  // Read anew on each call, so the pass sees what its own submitted changes did to the state.
  steps.rollout = [&log] { return agreed_rollout(log); };
  steps.devices = [table = handles_.devices] { return updating_members(table); };
  // This coroutine reaches `this` through the closure, so the closure must outlive the task;
  // `update_pass` keeps the steps in its own frame while it waits. Only the refusal's message is
  // passed on.
  steps.submit_people = [this](cs::Change change) -> network::Task<std::optional<std::string>> {
    auto refused = co_await handles_.submit_people(std::move(change));
    if (!refused) co_return std::nullopt;
    co_return std::move(refused->message);
  };
  steps.submit = [&log](cs::Change change) -> network::Task<std::optional<std::string>> {
    return log.submit_change(std::move(change));
  };
  steps.my_turn = [this](const cs::Rollout& rollout) {
    return is_my_update_turn(*handles_.members, handles_.self, rollout);
  };
  // Spawned and not awaited, so a download of many minutes does not hold up the pass. The task
  // gets its own copies of what it needs.
  steps.start_fetch = [this, &fetches](cs::Rollout rollout) {
    fetches.spawn(fetch_update(handles_.endpoint, *handles_.members, handles_.self, handles_.data,
                               std::move(rollout)));
  };
  steps.now_ms = [] { return now_unix_ms(); };
  steps.errors = handles_.output;
  auto pass = update_pass(handles_.data, std::move(steps));
  co_await std::move(pass);
}

std::optional<cs::Rollout> Rollout::due_rollout(std::string_view app_version) {
  // Recorded before the checks, so the version is known also on a device without the log or before
  // its turn. An empty one leaves the last version in place.
  if (!app_version.empty()) app_version_.set(std::string(app_version));
  if (!handles_.log.runs_raft()) return std::nullopt;  // a phone keeps no cluster log
  auto rollout = agreed_rollout(handles_.log);
  // The turn is judged on each request, so once a rollout is stopped neither its channel file nor
  // its installer is handed out.
  if (!rollout || !is_my_update_turn(*handles_.members, handles_.self, *rollout))
    return std::nullopt;
  return rollout;
}

std::optional<Bytes> Rollout::update_files(std::string_view name, std::string_view app_version) {
  auto rollout = due_rollout(app_version);
  if (!rollout) return std::nullopt;
  // "linux-x86_64.json" becomes the platform "linux-x86_64". Reading a channel file does not mark
  // the device as updating.
  if (name.ends_with(".json")) {
    name.remove_suffix(5);
    return channel_file_json(handles_.data, *rollout, name);
  }
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  // The name must match an offered entry, and that entry must have the form of an installer name
  // before it becomes part of a path.
  if (file == rollout->offer.files.end() || !is_installer_name(file->sha256)) return std::nullopt;
  auto bytes = read_file(installer_path(handles_.data, *file), kInstallerMost);
  if (!bytes) return std::nullopt;
  // Set only after the read succeeded, so a missing file does not make the device appear to be
  // updating.
  updating_.set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return std::move(*bytes);
}

std::optional<std::filesystem::path> Rollout::update_installer(std::string_view name,
                                                               std::string_view app_version) {
  // Returns before `due_rollout`, so this call records no app version for a channel file;
  // `update_files` does that.
  if (name.ends_with(".json")) return std::nullopt;
  auto rollout = due_rollout(app_version);
  if (!rollout) return std::nullopt;
  auto file = std::ranges::find_if(rollout->offer.files,
                                   [&](const cs::File& f) { return f.sha256 == name; });
  if (file == rollout->offer.files.end() || !is_installer_name(file->sha256)) return std::nullopt;
  auto path = installer_path(handles_.data, *file);
  std::error_code ec;
  // The error code turns a missing file into none instead of an exception.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kInstallerMost) return std::nullopt;
  // Marked when the path is given out, before the caller has read a byte.
  updating_.set(telemetry::UpdateInstall{rollout->offer.version, now_unix_ms()});
  return path;
}

}  // namespace tavrin::service::rollout
