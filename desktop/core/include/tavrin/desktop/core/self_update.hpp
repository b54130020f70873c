#pragma once
// The app's self-update: 20 s after start and every 6 hours it asks its agent's channel, then the
// maker's, for a newer version, downloads the installer, checks its minisign signature with the
// update key, keeps it waiting and says so in the menu, the tooltip and the page; on request it
// stops the agent, runs the installer and restarts, or starts the agent again when that fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/desktop/core/shell.hpp"

namespace tavrin::desktop::core {

inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
// The agent's channel, on the agent's address.
inline constexpr std::string_view kAgentChannelPath =
    "/updates/{{target}}-{{arch}}.json?v={{current_version}}";
// The maker's channel, unless the setting below names another.
inline constexpr std::string_view kMakerChannel =
    "https://centre.tavrin.app/updates/stable/{{target}}-{{arch}}.json";
inline constexpr std::string_view kChannelSetting = "TAVRIN_UPDATE_CHANNEL";

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(20);
inline constexpr auto kCheckPeriod = std::chrono::seconds(21'600);
inline constexpr auto kChannelRequestLimit = std::chrono::seconds(30);
inline constexpr auto kDownloadLimit = std::chrono::minutes(30);
inline constexpr std::size_t kChannelMostBytes = std::size_t{1} << 20;
inline constexpr std::size_t kInstallerMostBytes = std::size_t{2} << 30;

// `endpoint` with its placeholders filled for this platform and `version`.
std::string fill_endpoint(std::string_view endpoint, std::string_view version);

// True when `candidate` comes after `current` in semantic-version order (a leading "v" is
// allowed; a pre-release comes before its release; build metadata counts for nothing). A text
// that is no version is never newer.
bool is_newer_version(std::string_view candidate, std::string_view current);

// What a channel file offers.
struct ChannelUpdate {
  std::string version;
  std::string url;
  std::string signature;  // the base64 of a minisign signature file
};
Result<ChannelUpdate> read_channel_file(std::string_view body);

// Checks `bytes` against `signature` (as a channel file carries it) with the minisign key line
// `key`.
Result<void> verify_installer(std::string_view key, std::string_view signature,
                              std::string_view bytes);

// One HTTP or HTTPS GET, the answer read whole (to at most `most` bytes) within `limit`. HTTPS
// checks the server's certificate and name against this system's roots (SSL_CERT_FILE names
// others).
struct FetchAnswer {
  unsigned status = 0;
  std::string body;
};
Result<FetchAnswer> fetch_url(const std::string& url, std::chrono::seconds limit, std::size_t most,
                              std::string_view accept);

// Writes `installer` to a new owner-only file in a new private folder, runs it with no arguments
// and waits for it; the folder is removed afterwards. Success is exit 0.
Result<void> run_installer(std::string_view installer);

struct PendingUpdate {
  std::string version;
  std::string installer;
};

class SelfUpdate {
 public:
  // What the app does around an installation; each may be empty.
  struct Hooks {
    std::function<void()> stop_agent;
    std::function<void()> start_agent;
    // Restarts the program with the same arguments; does not return when it works.
    std::function<void()> restart;
  };

  // `channels`: the endpoints in order, with their placeholders; `key`: the update key.
  SelfUpdate(std::vector<std::string> channels, std::string key, std::string version, Hooks hooks);
  // The agent's channel, then the maker's (the setting's, else the built-in one), the update key
  // (TAVRIN_UPDATE_KEY, else the built-in one) and the app's version.
  static std::vector<std::string> channels_for(const AgentAddress& agent);

  // The shell that carries the menu, the tooltip and the page.
  void attach(Shell& shell) { shell_ = &shell; }

  // One check from start to end; nothing when an update waits already.
  void check();
  // Installs the update that waits, if any.
  void install_pending();
  std::optional<std::string> pending_version();
  // The loop on a thread of its own: 20 s, then a check every 6 hours.
  void start_loop();

 private:
  void say(std::string text);

  std::vector<std::string> channels_;
  std::string key_;
  std::string version_;
  Hooks hooks_;
  Shell* shell_ = nullptr;
  std::mutex mutex_;
  std::optional<PendingUpdate> pending_;
};

}  // namespace tavrin::desktop::core
