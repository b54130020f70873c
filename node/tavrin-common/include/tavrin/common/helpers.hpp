#pragma once
// Small process-wide helpers: a fresh unguessable text, the rules for names and keys, a
// comparison of secrets in constant time, error texts with context, and a few probes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

// 32 bytes from the system's secure random source in unpadded base64url (43 characters); a
// failure of the source is reported, never replaced by a weaker one.
Result<std::string> new_secret_text();

bool is_plain_name(std::string_view s);        // 1-64 of letters, digits, "-", "." and "_"
bool is_lower_name(std::string_view s);        // 1-40 of lower-case letters, digits and "-"
bool is_stream_name(std::string_view s);       // 1-40 of letters, digits and "-"
bool is_tool_server_name(std::string_view s);  // 1-32 of letters, digits, "-" and "_"; not "tavrin"
bool is_assistant_key(std::string_view s);     // 40-300 of letters, digits, "-", "_", with the provider's prefix

inline constexpr std::string_view kPlainNameRefusal = "a name of letters, digits, -, _ and ., 64 at most";
inline constexpr std::string_view kToolServerNameRefusal = "a name of letters, digits, - and _, 32 at most";

// Equal length and bytes; the time taken does not depend on where the first difference lies.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool same_bytes(std::string_view a, std::string_view b);

// "<context>: <error>"
std::string with_context(std::string_view context, std::string_view error);
inline Error with_context(std::string_view context, const Error& e) {
  Error out = e;
  out.message = with_context(context, e.message);
  return out;
}

// The agent's log file named by TAVRIN_LOG, when it is an existing regular file (not a link).
std::optional<std::filesystem::path> log_file_path();
// A small text file with white space trimmed from both ends; nothing when missing or unreadable.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& folder, std::string_view name);

// An IP address with a port ("10.0.0.1:7700", "[::1]:7700").
struct SocketAddress {
  std::string address;  // without brackets
  bool v6 = false;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// The one reader of socket-address texts: an IPv4 address, a colon and the port, or an IPv6
// address in square brackets, a colon and the port. Fails with "invalid socket address syntax".
inline constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
Result<SocketAddress> parse_socket_address(std::string_view text);
// Not the unspecified address (0.0.0.0 or ::).
bool is_specified_address(const SocketAddress& a);

// Filters of node ids.
template <class Id>
bool quiet_for_15_s(const std::map<Id, std::chrono::steady_clock::time_point>& last_seen, const Id& id,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  auto it = last_seen.find(id);
  return it == last_seen.end() || now - it->second > std::chrono::seconds(15);
}
template <class Id>
bool not_in_set(const std::set<Id>& set, const Id& id) {
  return !set.contains(id);
}
template <class Id>
bool none_of_two(const Id& id, const Id& first, const std::optional<Id>& second = std::nullopt) {
  return id != first && (!second || id != *second);
}

// Fixed names of feature documents and folders.
inline constexpr std::string_view kModelNamesFile = "model-names.json";
inline constexpr std::string_view kApiFeaturesFile = "api-features.json";
inline constexpr std::string_view kModelStylesFile = "model-styles.json";
inline constexpr std::string_view kDatasetsFolder = "datasets";
inline constexpr std::string_view kBatchFolder = "batch";
inline constexpr std::string_view kSynthFolder = "synth";
inline constexpr std::string_view kStreamsFolder = "streams";

}  // namespace tavrin
