// The cluster key: an Ed25519 key pair from its 32 secret bytes in an owner-only file.
#include "tavrin/commands/keys.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "tavrin/device/cluster_records.hpp"
#include "tavrin/platform/files.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

Result<void> write_cluster_key(const fs::path& data_dir, const membership::ClusterKey& key) {
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  auto w = platform::create_owner_only_file(data_dir / device::kClusterKeyFileName, secret.bytes);
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  if (!w) return fail(fmt::format("writing cluster.key: {}", w.error().message));
  return {};
}

}  // namespace tavrin::commands
