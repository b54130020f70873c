/*
 * Makes a device without a cluster a member, either of a cluster it creates or of one that
 * accepted its join. Both ways first read the stored membership and stop if there is one, then
 * save the membership before the member records, with this device's own record last. Creating a
 * cluster also makes its key, which signs this device's token and goes to disk before the
 * membership does. Each save commits in a transaction of its own.
 */
#include "tavrin/facilities/cluster_records.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavrin/common/files.hpp"

namespace tavrin::facilities {

namespace {

// Writes the key whole and readable by its owner only, and never replaces an existing file: the
// bytes go to a side file first, which is then hard-linked to the final name (the link fails when
// the name exists).
Result<void> write_cluster_key_file(const std::filesystem::path& dir, const membership::ClusterKey& key) {
  const std::filesystem::path target = dir / kClusterKeyFileName;
  const std::filesystem::path side = dir / (std::string(kClusterKeyFileName) + ".new");
  std::error_code ec;
  // Stops before the secret touches the disk. The link below still decides if the name appears in
  // the meantime, and reports the same error text.
  if (std::filesystem::exists(target, ec)) return fail("writing cluster.key: " + std::string(std::strerror(EEXIST)));
  membership::Key32 secret = membership::cluster_key_secret_bytes(key);
  auto written = write_file_atomic(side, std::span<const std::uint8_t>(secret), kOwnerOnly);
  // Wiped before the result is looked at, so the copy is cleared after a failed write too.
  sodium_memzero(secret.data(), secret.size());
  if (!written) {
    std::filesystem::remove(side, ec);
    return fail("writing cluster.key: " + written.error().message);
  }
  const int rc = ::link(side.c_str(), target.c_str());
  // Kept at once, because the remove that follows may change errno.
  const int err = errno;
  // After a successful link the bytes stay under cluster.key; only the side name goes.
  std::filesystem::remove(side, ec);
  if (rc != 0) return fail("writing cluster.key: " + std::string(std::strerror(err)));
  return {};
}

MemberRecord own_record(const Key32& node_id, const v1::DeviceInfo& device, const Bytes& token, std::int64_t now) {
  MemberRecord r;
  r.id = node_id;
  r.device = device;
  r.membership_token = token;
  r.joined_unix_ms = now;
  return r;
}

}  // namespace

membership::ClusterKey generate_cluster_key() { return membership::ClusterKey::generate(); }

Result<ClusterMembership> store_new_cluster(const StateStore& store, const std::string& cluster_name,
                                            const Key32& node_id, const v1::DeviceInfo& device, std::int64_t now_unix_ms) {
  auto existing = read_membership(store);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return fail("creating a cluster: this device already belongs to " + (*existing)->cluster_name);
  const membership::ClusterKey key = generate_cluster_key();
  using R = membership::MemberRight;
  // The token is given seconds while the member record keeps milliseconds: 1700000000123 becomes
  // 1700000000.
  auto token = membership::issue_membership_token(key, node_id, {R::Node, R::User, R::Admin}, now_unix_ms / 1000);
  if (!token) return fail("creating a cluster: " + token.error().message);
  // An existing cluster.key ends the call here, with nothing saved in the store.
  if (auto w = write_cluster_key_file(store.data_dir(), key); !w) return std::unexpected(w.error());
  ClusterMembership m{key.id().bytes, cluster_name, *token};
  if (auto r = save_membership(store, m); !r) return std::unexpected(r.error());
  if (auto r = save_member(store, own_record(node_id, device, *token, now_unix_ms)); !r) return std::unexpected(r.error());
  return m;
}

Result<ClusterMembership> store_join_result(const StateStore& store, const JoinedCluster& joined, const Key32& node_id,
                                            const v1::DeviceInfo& device, std::int64_t now_unix_ms) {
  auto existing = read_membership(store);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return fail("joining: this device already belongs to " + (*existing)->cluster_name);
  ClusterMembership m{joined.cluster_id, joined.cluster_name, joined.token};
  if (auto r = save_membership(store, m); !r) return std::unexpected(r.error());
  for (const Key32& id : joined.members) {
    // The list may name this device too. It is skipped because its full record, with token and
    // join time, is saved below; the others start with their id alone.
    if (id == node_id) continue;
    MemberRecord fresh;
    fresh.id = id;
    if (auto r = save_member(store, fresh); !r) return std::unexpected(r.error());
  }
  if (auto r = save_member(store, own_record(node_id, device, joined.token, now_unix_ms)); !r)
    return std::unexpected(r.error());
  return m;
}

}  // namespace tavrin::facilities
