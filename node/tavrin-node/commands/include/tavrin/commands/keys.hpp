#pragma once
// The node key and the cluster key as the entry's commands read and write them: 32 secret bytes
// of an Ed25519 key in a file of the data directory, readable by its owner only.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin::commands {

// An Ed25519 key pair from its 32 secret bytes; the secret is wiped when the key goes.
class SigningKey {
 public:
  static SigningKey from_secret(const std::array<std::uint8_t, 32>& secret);
  static SigningKey generate();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const std::array<std::uint8_t, 32>& secret() const { return secret_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_; }
  std::string public_hex() const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 32> secret_{};
  std::array<std::uint8_t, 32> public_{};
};

// Reads the node key at `path`, or makes a new one there (owner-only) when the file is missing.
Result<SigningKey> load_or_create_node_key(const std::filesystem::path& path);

// "cluster.key" of the data directory: none when missing.
Result<std::optional<SigningKey>> read_cluster_key(const std::filesystem::path& data_dir);
// Creates "cluster.key" (owner-only); an existing file is never overwritten.
Result<void> write_cluster_key(const std::filesystem::path& data_dir, const SigningKey& key);

}  // namespace tavrin::commands
