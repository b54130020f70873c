// The recovery file on the service's side.
#include "tavrin/service/people/recovery_ops.hpp"

#include <sodium.h>

#include <system_error>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/recovery_file.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/people/authorize.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace fs = std::filesystem;

// Seals the cluster key into a recovery file for an administrator, and gives a device recovered
// with such a file the administrator's role. The second part starts from a marker in the data
// directory and signs the role change with the cluster key itself. It works in rounds, looking at
// the agreed state, writing if needed and pausing, until that state shows the role or the attempts
// run out. The log is reached through a small interface, and the state store through a pair of
// callbacks.
std::expected<v1::SaveRecoveryResponse, Refusal> save_recovery(
    const PeopleParts& parts, const v1::SaveRecoveryRequest& request) {
  auto admin = authorize_caller(parts);
  // Two levels: an error means the caller's role could not be determined, while a false value
  // means it was determined and is not administrator.
  if (!admin)
    return std::unexpected(Refusal{admin.error().message, RefusalKind::failed_precondition});
  if (!*admin)
    return std::unexpected(
        Refusal{"only an admin makes the recovery file", RefusalKind::permission_denied});
  if (!parts.cluster_key)
    return std::unexpected(
        Refusal{"this computer holds no cluster key: make it on the one that made the cluster",
                RefusalKind::failed_precondition});
  auto text = device::seal_recovery_file(*parts.cluster_key, request.password);
  if (!text)
    return std::unexpected(Refusal{text.error().message, RefusalKind::failed_precondition});
  v1::SaveRecoveryResponse response;
  response.text = std::move(*text);
  return response;
}

device::StateAccess recovery_state_access() {
  device::StateAccess access;
  // Opened only to learn whether it can be; the store is released when the callback returns.
  access.open = [](const fs::path& data) -> Result<void> {
    auto store = device::open_state_store(data);
    if (!store) return std::unexpected(store.error());
    return {};
  };
  access.cluster_id = [](const fs::path& data) -> Result<std::optional<ClusterId>> {
    auto store = device::open_state_store(data);
    if (!store) return std::unexpected(store.error());
    auto membership = device::read_membership(*store);
    if (!membership) return std::unexpected(membership.error());
    // Belonging to no cluster is a success with an empty value, so the caller can tell it from a
    // store that could not be read.
    if (!*membership) return std::optional<ClusterId>{};
    return std::optional<ClusterId>((*membership)->cluster_id);
  };
  return access;
}

namespace {

class ClusterRecoveryLog final : public RecoveryLog {
 public:
  explicit ClusterRecoveryLog(std::shared_ptr<log::ClusterLog> log) : log_(std::move(log)) {}
  std::shared_ptr<const consensus::state::Agreed> applied() const override {
    return log_->agreed();
  }
  network::Task<std::optional<std::string>> write(consensus::state::Command command) override {
    return log_->write(std::move(command));
  }

 private:
  std::shared_ptr<log::ClusterLog> log_;
};

}  // namespace

// A null log stays null instead of being wrapped, because take_admin_by_recovery_file tests the
// pointer to see whether there is a log.
std::shared_ptr<RecoveryLog> recovery_log(std::shared_ptr<log::ClusterLog> log) {
  if (!log) return nullptr;
  return std::make_shared<ClusterRecoveryLog>(std::move(log));
}

network::Task<void> take_admin_by_recovery_file(RecoveryParts parts) {
  if (!parts.cluster_key || !parts.log) co_return;
  const fs::path marker = parts.data / kRecoveredMarker;
  std::error_code ec;
  if (!fs::exists(marker, ec) || ec)
    co_return;  // a marker that cannot be looked at counts as absent
  const std::string self = parts.self.text();
  const std::optional<ClusterId> cluster = parts.cluster_key->id();
  // When the attempts run out the marker stays, so a later call can go on. That also covers a
  // write in the last round, whose effect is not looked at here.
  for (int attempt = 0; attempt < parts.attempts; ++attempt) {
    const auto agreed = parts.log->applied();
    if (agreed && is_admin(*agreed, self, cluster)) {
      fs::remove(marker, ec);  // a marker that stays is only tried again
      parts.out.to_person(kAdminByRecovery);
      co_return;
    }
    // Until the agreed state lists this device as a member, the round writes nothing and only
    // waits.
    if (agreed && agreed->members.contains(self)) {
      consensus::state::Person person;
      // SetPerson carries the whole person, so the existing entry is copied first; otherwise the
      // department, group and reserve would be lost with the change of role.
      if (auto it = agreed->people.find(self); it != agreed->people.end()) person = it->second;
      person.role = consensus::state::Role::Admin;
      consensus::state::Change change{consensus::state::change::SetPerson{self, person}};
      SecretKey secret = membership::cluster_key_secret_bytes(*parts.cluster_key);
      auto signer = consensus::state::SigningKey::from_seed(secret.span());
      // The seed is wiped once the signer exists, and the signer right after signing, so neither
      // copy stays in the coroutine's frame while the write below is awaited.
      sodium_memzero(secret.bytes.data(), secret.bytes.size());
      // Signed anew in each round from the change count and time of that round, so a retry does
      // not repeat a command made for an older state.
      auto command = consensus::state::sign_change(signer, agreed->changes, change, now_unix_ms());
      sodium_memzero(signer.secret.data(), signer.secret.size());
      // Whether it took shows in the next look at the agreed state.
      (void)co_await parts.log->write(std::move(command));
    }
    co_await network::sleep_for(parts.pause);
  }
}

}  // namespace tavrin::service::people
