// The cluster's key file of the data folder.
#include "tavrin/device/cluster_key.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/platform/files.hpp"

namespace tavrin::device {

// The length is checked before the fixed 32-byte copy, which would otherwise read past a shorter
// span.
Result<membership::ClusterKey> cluster_key_of_secret(std::span<const std::uint8_t> secret) {
  if (secret.size() != 32) return fail("cluster key: an Ed25519 private key is 32 bytes");
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), secret.data(), 32);
  auto key = membership::ClusterKey::from_secret(seed);
  // sodium_memzero is not optimised away, as a plain memset of a buffer about to go out of scope
  // may be.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// A missing file is a success holding an empty optional; other read failures are errors, so "no
// key here" is not confused with "key unreadable".
Result<std::optional<membership::ClusterKey>> read_cluster_key(
    const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kClusterKeyFileName, 4096);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return std::optional<membership::ClusterKey>{};
    return fail("reading cluster.key: " + bytes.error().message);
  }
  if (bytes->size() != 32) {
    // Contents of the wrong length may still be key material, so they are wiped too.
    sodium_memzero(bytes->data(), bytes->size());
    return fail("cluster.key: not a key");
  }
  auto key = cluster_key_of_secret(*bytes);
  // Wiped before the result is looked at, so the failing path clears the bytes as well.
  sodium_memzero(bytes->data(), bytes->size());
  if (!key) return fail("cluster.key: " + key.error().message);
  return std::optional<membership::ClusterKey>(std::move(*key));
}

Result<void> write_cluster_key(const std::filesystem::path& data_dir,
                               const membership::ClusterKey& key) {
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  auto w = platform::create_owner_only_file(data_dir / kClusterKeyFileName, secret.bytes);
  // The exported copy is cleared whether or not the write succeeded.
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  if (!w) return fail(fmt::format("writing cluster.key: {}", w.error().message));
  return {};
}

}  // namespace tavrin::device
