#pragma once
// What a download of a model hub's file is made of: where the hub is, the outcome, the headers in
// which the hub publishes the file's SHA-256 and size, the file's address, and its SHA-256 here.
// The download itself lives with the models, over the node's outgoing client.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::store {

inline constexpr std::string_view kDownloadUserAgent = "tavrin-node/0.1.0";
inline constexpr long kDownloadRedirects = 10;
inline constexpr std::size_t kSha256ReadSize = 8u << 20;
inline constexpr std::string_view kPublicHub = "https://huggingface.co";

// How long a hub may send nothing before its answer is given up: the download then ends as a
// cut body does ("the download stopped at ... run it again to resume") and keeps what came.
inline constexpr std::chrono::seconds kDownloadStall{60};

// Where hub files come from: the base address (scheme, host, optional port) and the certificates
// that its answers are trusted by beside the system's authorities (empty: none more).
struct HubSource {
  std::string address;
  std::filesystem::path ca_file;
  std::chrono::seconds stall = kDownloadStall;
};

struct DownloadResult {
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  bool published = false;  // the hub published a SHA-256, which matched
};

// Bytes done, whether the total is known, the total.
using DownloadProgress = std::function<void(std::uint64_t, bool, std::uint64_t)>;

// "x-linked-etag" as a SHA-256 in lower case, when it holds one.
std::optional<std::string> parse_linked_etag(std::string_view value);
// "x-linked-size" as a number of bytes, when it is one.
std::optional<std::uint64_t> parse_linked_size(std::string_view value);
// "{source}/{repo}/resolve/main/{file}", trailing "/" of the source dropped.
std::string hub_file_address(std::string_view source, std::string_view repo, std::string_view file);

// A file's SHA-256 in lower-case hexadecimal, read kSha256ReadSize bytes at a time.
[[nodiscard]] Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace tavrin::store
