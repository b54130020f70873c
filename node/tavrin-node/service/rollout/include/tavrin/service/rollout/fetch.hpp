#pragma once
// Fetching the offered installer for this device from the members that keep it, over
// "tavrin/update/1". The bytes are held in memory (2 GiB at most) until their SHA-256 matches the
// offer; only then are they written to "<sha256>.partial" and renamed to the installer's name, so
// that name only ever holds a complete, verified installer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::service::rollout {

inline constexpr std::string_view kNotHeld = "the member does not hold it";
inline constexpr std::string_view kNotOffered = "what came is not the installer offered";

// How long one attempt may take to connect and bring an installer of `size` bytes: a minute, and a
// second more for every mebibyte.
std::chrono::seconds attempt_limit(std::uint64_t size);

// One attempt at one member, within its time limit (`limit`, else `attempt_limit`; "the member sent
// it too slowly"); on success the installer is kept. The connection is closed at the end.
network::Task<Result<void>> fetch_from_member(
    network::Endpoint& endpoint, NodeId member, std::filesystem::path data_dir,
    consensus::state::File file, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A fetch's hold on the installer it brings: while it is held, a second fetch of the same
// installer into the same folder is skipped, so two fetches never write one temporary file.
class FetchClaim {
 public:
  // None while another fetch holds the installer.
  static std::optional<FetchClaim> take(const std::filesystem::path& installer);
  FetchClaim(FetchClaim&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  FetchClaim& operator=(FetchClaim&&) = delete;
  ~FetchClaim();

 private:
  explicit FetchClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// What a fetch works with: the endpoint, the members in the member set's order, this device's id
// and data folder, and its platform.
struct FetchParts {
  std::shared_ptr<network::Endpoint> endpoint;
  std::vector<NodeId> members;
  NodeId self;
  std::filesystem::path data_dir;
  std::string platform;
};

// Keeps the installer of the rollout's offer for `parts.platform`: nothing when the offer has no
// file for it, when it is kept already or another fetch is bringing it; otherwise the members other
// than this device are tried in order until one sends it. True when the installer is kept at the
// end.
network::Task<bool> fetch_offered_installer(FetchParts parts, consensus::state::Rollout rollout);

}  // namespace tavrin::service::rollout
