// Becoming a member: the cluster key file, the membership and the first member records.
#include "tavrin/device/cluster_records.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::device {

namespace {

// Writes the key whole and readable by its owner only, and never replaces an existing file.
Result<void> write_cluster_key_file(const std::filesystem::path& dir,
                                    const membership::ClusterKey& key) {
  // This first look refuses an existing key before the secret bytes are exported. It cannot rule
  // out a file that appears afterwards; the result of write_file_new covers that.
  const std::filesystem::path target = dir / kClusterKeyFileName;
  std::error_code ec;
  if (std::filesystem::exists(target, ec))
    return fail(ErrorKind::Refused, "writing cluster.key: " + std::string(std::strerror(EEXIST)));
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  // Two results come back: an error when writing failed, and a success holding false when the file
  // already existed. Both have to be tested, or a key that was not stored would pass for a stored
  // one.
  auto written = write_file_new(target, std::span<const std::uint8_t>(secret.bytes), kOwnerOnly);
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  if (!written) return fail("writing cluster.key: " + written.error().message);
  if (!*written)
    return fail(ErrorKind::Refused, "writing cluster.key: " + std::string(std::strerror(EEXIST)));
  return {};
}

MemberRecord own_record(const NodeId& node_id, const v1::DeviceInfo& device, const Bytes& token,
                        std::int64_t now) {
  MemberRecord r;
  r.id = node_id;
  r.device = device;
  r.membership_token = token;
  r.joined_unix_ms = now;
  return r;
}

}  // namespace

membership::ClusterKey generate_cluster_key() { return membership::ClusterKey::generate(); }

// The order matters: an existing membership is refused before a key is made, and the key file is
// written before the membership, so this function does not save a membership whose key failed to
// reach the disk. This device's own member record comes last, with the token just issued.
Result<ClusterMembership> store_new_cluster(const StateStore& store,
                                            const std::string& cluster_name, const NodeId& node_id,
                                            const v1::DeviceInfo& device,
                                            std::int64_t now_unix_ms) {
  auto existing = read_membership(store);
  if (!existing) return std::unexpected(existing.error());
  if (*existing)
    return fail(ErrorKind::Precondition,
                "creating a cluster: this device already belongs to " + (*existing)->cluster_name);
  const membership::ClusterKey key = generate_cluster_key();
  using R = membership::MemberRight;
  // The token takes its time in seconds while the member record keeps milliseconds: 1700000000123
  // becomes 1700000000 here.
  auto token = membership::issue_membership_token(key, node_id, {R::Node, R::User, R::Admin},
                                                  now_unix_ms / 1000);
  if (!token) return fail("creating a cluster: " + token.error().message);
  if (auto w = write_cluster_key_file(store.data_dir(), key); !w) return std::unexpected(w.error());
  ClusterMembership m{key.id(), cluster_name, *token};
  if (auto r = save_membership(store, m); !r) return std::unexpected(r.error());
  if (auto r = save_member(store, own_record(node_id, device, *token, now_unix_ms)); !r)
    return std::unexpected(r.error());
  return m;
}

// The joining side holds no cluster key, so no key file is written; the token that came with the
// join goes into both the membership and this device's own record. The other members get bare
// records with nothing but their id set.
Result<ClusterMembership> store_join_result(const StateStore& store, const JoinedCluster& joined,
                                            const NodeId& node_id, const v1::DeviceInfo& device,
                                            std::int64_t now_unix_ms) {
  auto existing = read_membership(store);
  if (!existing) return std::unexpected(existing.error());
  if (*existing)
    return fail(ErrorKind::Precondition,
                "joining: this device already belongs to " + (*existing)->cluster_name);
  ClusterMembership m{joined.cluster_id, joined.cluster_name, joined.token};
  if (auto r = save_membership(store, m); !r) return std::unexpected(r.error());
  for (const NodeId& id : joined.members) {
    // The list may name this device itself; it is skipped so that it is saved once, below, with
    // its device information and token.
    if (id == node_id) continue;
    MemberRecord fresh;
    fresh.id = id;
    if (auto r = save_member(store, fresh); !r) return std::unexpected(r.error());
  }
  if (auto r = save_member(store, own_record(node_id, device, joined.token, now_unix_ms)); !r)
    return std::unexpected(r.error());
  return m;
}

namespace {

// Length of the white-space character (as Unicode defines it) that `s` starts with, or 0.
std::size_t space_prefix(std::string_view s) {
  // Needed before s[0] is read, and it also ends the loops of trim_unicode_space when nothing is
  // left.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // 0x09 to 0x0d are tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Compared as UTF-8 bytes: the first two entries take two bytes each, the others three. No entry
  // is the beginning of another, so their order does not matter.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Tries the last one, two and three bytes, and the match must fill the whole tail. For "x"
// followed by U+00A0, one byte fails and two succeed. For a tail of " ab", space_prefix returns 1
// and not 3, so a space further in is not taken for a trailing one.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Text made up of white space alone comes out empty, which join_anchored_cluster relies on to pick
// its default name.
std::string trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return std::string(s);
}

void set_device_id(v1::DeviceInfo& device, const NodeId& node_id) {
  device.id = v1::NodeId{.ed25519_public_key = Bytes(node_id.bytes.begin(), node_id.bytes.end())};
}

}  // namespace

Result<ClusterMembership> create_home_cluster(const std::filesystem::path& data_dir,
                                              const std::string& cluster_name,
                                              v1::DeviceInfo device,
                                              const std::vector<std::string>& relays,
                                              const NodeIdLoader& node_id_of) {
  // Checked before the store is opened, so a bad relay address ends the call with nothing saved.
  // The parsed form is dropped; the strings are stored as they were given.
  if (auto checked = parse_relay_urls(relays); !checked) return std::unexpected(checked.error());
  auto store = open_state_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto node_id = node_id_of(data_dir);
  if (!node_id) return std::unexpected(node_id.error());
  // Replaces whatever id the caller's device information carried, so the stored record matches the
  // key this data folder really uses.
  set_device_id(device, *node_id);
  auto m = store_new_cluster(*store, cluster_name, *node_id, device, now_unix_ms());
  if (!m) return m;
  if (auto r = save_relays(*store, relays); !r) return std::unexpected(r.error());
  return m;
}

// Checks the request's cluster id, anchor key, token and relays before the first save, so a
// request refused on one of them leaves no membership behind. The saves then follow in order:
// membership and member records, relays, and last the anchor's addresses.
Result<ClusterMembership> join_anchored_cluster(const std::filesystem::path& data_dir,
                                                const v1::JoinPoolRequest& request,
                                                v1::DeviceInfo device,
                                                const NodeIdLoader& node_id_of) {
  auto store = open_state_store(data_dir);
  if (!store) return std::unexpected(store.error());
  // store_join_result repeats this test; making it here as well refuses a device that is already a
  // member before its node id is loaded or the request is examined.
  auto existing = read_membership(*store);
  if (!existing) return std::unexpected(existing.error());
  if (*existing)
    return fail(ErrorKind::Precondition,
                "this device already belongs to " + (*existing)->cluster_name);
  auto cluster = membership::parse_cluster_id(request.cluster);
  if (!cluster) return std::unexpected(cluster.error());
  // The length test comes first and also protects the 32-byte copy below.
  if (request.anchor.size() != 32 || !membership::check_ed25519_public_key(request.anchor))
    return fail("the anchor is named by its 32-byte key");
  NodeId anchor;
  std::memcpy(anchor.bytes.data(), request.anchor.data(), 32);
  auto node_id = node_id_of(data_dir);
  if (!node_id) return std::unexpected(node_id.error());
  // The token is checked against both the cluster and this device's own id, so one issued to
  // another device is refused.
  if (auto v = membership::verify_membership_token(*cluster, *node_id, request.token, {}); !v)
    return fail("the token is not this device's for that cluster: " + v.error().message);
  if (auto r = parse_relay_urls(request.relays); !r) return std::unexpected(r.error());
  // An address that does not parse is left out without an error, unlike a bad relay, which fails
  // the join; the list may end up empty.
  std::vector<SocketAddr> addrs;
  for (const std::string& t : request.addrs)
    if (auto a = membership::parse_socket_addr(t)) addrs.push_back(*a);
  std::string name = trim_unicode_space(request.name);
  if (name.empty()) name = kAnchoredClusterDefaultName;
  // The anchor is the only other member known at this point, so it is the only one to get a bare
  // record.
  const JoinedCluster joined{*cluster, name, request.token, {anchor}};
  set_device_id(device, *node_id);
  auto m = store_join_result(*store, joined, *node_id, device, now_unix_ms());
  if (!m) return m;
  if (auto r = save_relays(*store, request.relays); !r) return std::unexpected(r.error());
  // Runs after store_join_result has saved the anchor's bare record. The parsed addresses are used
  // nowhere else in this function, and only a failure of the call matters here, not the record it
  // returns.
  if (auto r = find_member_record(*store, anchor, std::nullopt, addrs); !r)
    return std::unexpected(r.error());
  return m;
}

}  // namespace tavrin::device
