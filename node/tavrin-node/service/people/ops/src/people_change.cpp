// An administrator's change: who may make it, whether it waits for a key app, and the checks
// before it is written to the cluster log.
#include "tavrin/service/people/people_change.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/phone_path.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

bool goes_without_key(const consensus::state::Agreed& state, const consensus::state::Change& change,
                      std::int64_t now_ms, const std::optional<ClusterId>& cluster) {
  if (state.approvers.empty()) return true;
  if (state.methods.system_lock) return people::within_daily_tokens(state, change, now_ms, cluster);
  return false;
}

std::string own_device_name(const PeopleParts& parts) {
  auto name = parts.devices->with([&](const auto& devices) -> std::string {
    auto it = devices.find(parts.device.id());
    return it == devices.end() ? std::string() : it->second.name;
  });
  return name.empty() ? std::string("this computer") : name;
}

std::optional<Error> queue_unless_without_key(const PeopleParts& parts,
                                              const consensus::state::Agreed& snapshot,
                                              const consensus::state::Change& change,
                                              std::int64_t now_ms) {
  if (goes_without_key(snapshot, change, now_ms, parts.device.cluster())) return std::nullopt;
  return queue_for_approval(*parts.waiting, change, own_device_name(parts));
}

network::Task<std::optional<Error>> submit_people_change(PeopleParts parts,
                                                         consensus::state::Change change,
                                                         bool check_presence) {
  // The presence and clock checks, and a log that did not take the change, all say the state is
  // not as the change needs.
  const auto precondition = [](std::optional<std::string> refused) -> std::optional<Error> {
    if (!refused) return std::nullopt;
    return Error(ErrorKind::Precondition, std::move(*refused));
  };
  // 1. A device without the cluster log asks a computer.
  const std::optional<consensus::state::Agreed> agreed = parts.log.agreed();
  if (!agreed)
    co_return co_await submit_from_phone(std::move(parts), std::move(change), check_presence);
  // 2-3. One snapshot for every check below.
  const consensus::state::Agreed& snapshot = *agreed;
  const std::string me = to_hex(parts.device.id().bytes);
  const std::optional<ClusterId> cluster = parts.device.cluster();
  // 4-5.
  if (!people::is_admin(snapshot, me, cluster))
    co_return Error(ErrorKind::Forbidden, std::string(kOnlyAdmin));
  if (auto refused = log::check_change(snapshot, change, cluster)) co_return refused;
  // 6-7. A change that needs a key app waits for it; nothing is written.
  const std::int64_t now_ms = log::now_unix_ms();
  if (auto waiting = queue_unless_without_key(parts, snapshot, change, now_ms)) co_return waiting;
  // 8-9.
  if (check_presence)
    if (auto refused = log::presence_check(parts.device.data(), now_ms))
      co_return precondition(std::move(refused));
  if (auto refused = log::clock_check(snapshot, now_ms)) co_return precondition(std::move(refused));
  // 10.
  co_return precondition(co_await parts.log.submit_change(std::move(change)));
}

network::Task<std::optional<Error>> run_people_change(PeopleParts parts,
                                                      consensus::state::Change change) {
  co_return co_await submit_people_change(std::move(parts), std::move(change), true);
}

network::Task<std::optional<Error>> run_update_change(PeopleParts parts,
                                                      consensus::state::Change change) {
  co_return co_await submit_people_change(std::move(parts), std::move(change), false);
}

}  // namespace tavrin::service::people
