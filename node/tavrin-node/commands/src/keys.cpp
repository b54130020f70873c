// The cluster key: an Ed25519 key pair from its 32 secret bytes in an owner-only file.
#include "tavrin/commands/keys.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/files.hpp"
#include "system_text.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;
Result<std::optional<membership::ClusterKey>> read_cluster_key(const fs::path& data_dir) {
  fs::path path = data_dir / "cluster.key";
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::optional<membership::ClusterKey>();
  auto bytes = read_file(path, 1 << 20);
  if (!bytes) return fail(fmt::format("reading cluster.key: {}", system_text(bytes.error())));
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail("cluster.key: not a key");
  }
  std::array<std::uint8_t, 32> secret;
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  sodium_memzero(bytes->data(), bytes->size());
  auto key = membership::ClusterKey::from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return std::optional<membership::ClusterKey>(std::move(key));
}

Result<void> write_cluster_key(const fs::path& data_dir, const membership::ClusterKey& key) {
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  auto w = platform::create_owner_only_file(data_dir / "cluster.key", secret.bytes);
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  if (!w) return fail(fmt::format("writing cluster.key: {}", w.error().message));
  return {};
}

}  // namespace tavrin::commands
