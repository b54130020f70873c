#pragma once
// Serving an update: "tavrin/update/1", over which a member sends another member an installer it
// keeps, and the channel file of one platform that the desktop app's updater reads from its own
// node.
//
// A request stream carries exactly 64 hexadecimal digits, the installer's SHA-256, and then the
// asker finishes its half. The answer is the installer's length, unsigned 64-bit little-endian (0
// when this device does not keep it), followed by its bytes; then the stream is finished.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::service::rollout {

inline constexpr std::size_t kRequestBytes = 64;
// The largest installer that travels between members (2 GiB), bounded on both sides.
inline constexpr std::uint64_t kInstallerMost = 2'147'483'648;

// Serves every bidirectional stream of the connection, each in a task of its own, until the
// connection ends. A short or malformed request is dropped without an answer.
network::Task<void> serve_update_streams(std::filesystem::path data_dir,
                                         network::Connection connection);

// "tavrin/update/1" of a node: register it wrapped in `MembersOnly`.
class UpdateHandler : public network::ProtocolHandler {
 public:
  explicit UpdateHandler(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  network::Task<Result<void>> accept(network::Connection connection) override;
  std::string debug() const override { return "UpdateHandler(" + data_dir_.string() + ")"; }

 private:
  std::filesystem::path data_dir_;
};

// "pub_date" of a channel file: `since_ms` as UTC "%Y-%m-%dT%H:%M:%SZ", rounded down to the second;
// empty outside the years 0 to 9999.
std::string publication_date(std::int64_t since_ms);

// The channel file of `platform` for the rollout: compact JSON with "notes", "pub_date",
// "signature", "url" ("/updates/<sha256>") and "version", in that order. None when the offer has no
// file for the platform or its installer is not kept here with the offered size.
std::optional<Bytes> channel_file_json(const std::filesystem::path& data_dir,
                                       const consensus::state::Rollout& rollout,
                                       std::string_view platform);

}  // namespace tavrin::service::rollout
