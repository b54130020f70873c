#pragma once
// The recovery file: the cluster key sealed with a password (PBKDF2-HMAC-SHA-256 and
// ChaCha20-Poly1305), its opening, and the load of the key onto a member device.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::device {

inline constexpr std::uint32_t kRecoveryRounds = 600000;

// The text of a recovery file, or an error text.
Result<std::string> seal_recovery_file(const membership::ClusterKey& key,
                                       std::string_view password);
Result<membership::ClusterKey> open_recovery_file(std::span<const std::uint8_t> file,
                                                  std::string_view password);
Result<std::array<std::uint8_t, 32>> derive_recovery_key(std::string_view password,
                                                         std::span<const std::uint8_t> salt,
                                                         std::uint32_t rounds);

// What loading needs of the device's state store: opening it (which creates the data directory and
// the store when missing) and this device's cluster id, none when it has joined no cluster. The
// part of the node that owns the store passes it; left empty, a recovery file cannot be loaded.
struct StateAccess {
  std::function<Result<void>(const std::filesystem::path& data_dir)> open;
  std::function<Result<std::optional<ClusterId>>(const std::filesystem::path& data_dir)> cluster_id;
};

Result<void> load_recovery_file(const std::filesystem::path& data_dir,
                                std::span<const std::uint8_t> file, std::string_view password,
                                const StateAccess& state);

}  // namespace tavrin::device
