// The app's self-update: the channels, the versions, the signature and the installation.
#include "tavrin/desktop/core/self_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/minisign.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/desktop/core/panel.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::desktop::core {

namespace fs = std::filesystem;

namespace {

// Finds, checks and installs a newer version of the app. check() asks the channels in turn, keeps
// an offer that is_newer_version() accepts, downloads it and passes the bytes through
// verify_installer() before they become pending_. install_pending() takes them out, stops the
// agent and hands them to run_installer(), then restarts the app or, on failure, starts the agent
// again. pending_ is shared between the loop's thread and other callers, so it is touched under
// mutex_. Failures end as text on the "update" item, not as errors to the caller.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a value that contains the placeholder itself
  // cannot make this loop endless.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The parts in pre are views into the text given to parse_version(), so that text must outlive the
// Version.
struct Version {
  std::uint64_t numbers[3]{};
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros and values past 64 bits: "0" and "10" are numbers, "01" and "" are not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, so the callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(by);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Reads "v1.2.3-rc.1+b5" as the numbers 1, 2, 3 and the pre-release parts "rc" and "1"; the
// leading v and the build part do not count.
std::optional<Version> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part goes first, so that a dash inside it is not taken for the start of a
  // pre-release.
  s = s.substr(0, s.find('+'));
  Version v;
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto p : v.pre)
      if (p.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  const auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(parts[i]);
    if (!n) return std::nullopt;
    v.numbers[i] = *n;
  }
  return v;
}

// <0, 0, >0 as a comes before, with or after b.
int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i)
    if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
  // With equal numbers, a version without pre-release parts comes after one that has them:
  // 1.2.0-rc.1 is older than 1.2.0.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto na = all_digits(a.pre[i]), nb = all_digits(b.pre[i]);
    if (na && nb) {
      // Digits are compared by length and then as text, which cannot overflow: "9" comes before
      // "10" by length, and "10" before "12" by text.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (na != nb) {
      // A part of digits comes before a part with other characters, so 1.0.0-1 is older than
      // 1.0.0-rc.
      return na ? -1 : 1;
    }
    if (const int c = a.pre[i].compare(b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared parts are equal the shorter list comes first: rc is older than rc.1.
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

// Values go in as they are, without URL escaping. An endpoint without placeholders comes back
// unchanged.
std::string fill_endpoint(std::string_view endpoint, std::string_view version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", kUpdateTarget);
  replace_all(out, "{{arch}}", kUpdateArch);
  replace_all(out, "{{current_version}}", version);
  return out;
}

// If either text is not a version the answer is false, so an unreadable version never leads to an
// update; neither does an equal one.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate), b = parse_version(current);
  return a && b && compare(*a, *b) > 0;
}

Result<ChannelUpdate> read_channel_file(std::string_view body) {
  // The last argument turns exceptions off; malformed JSON gives a discarded value, which is
  // tested next.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return fail("the update channel's answer is not a JSON object");
  ChannelUpdate update;
  // All three fields must be non-empty strings. Other fields in the object are ignored.
  for (auto [name, into] : {std::pair<const char*, std::string*>{"version", &update.version},
                            {"url", &update.url},
                            {"signature", &update.signature}}) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return fail(fmt::format("the update channel's answer has no \"{}\"", name));
    *into = it->get<std::string>();
  }
  // Checked here because is_newer_version() would only say false, and a broken answer would then
  // be shown as "up to date".
  if (!parse_version(update.version))
    return fail(fmt::format("the update channel names no version: {}", update.version));
  return update;
}

// The signature arrives as base64 around the text of a minisign signature file, so it is decoded
// first and parsed second. The key is parsed before that, so a bad key is reported as such and not
// as a bad signature.
Result<void> verify_installer(std::string_view key_text, std::string_view signature,
                              std::string_view bytes) {
  auto key = parse_minisign_key(key_text);
  if (!key) return fail(fmt::format("the update key: {}", key.error().message));
  auto decoded = from_base64(trim_unicode(signature));
  // A view into decoded, which must stay alive until the signature is parsed.
  const std::string_view text =
      decoded ? std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())
              : std::string_view();
  if (!decoded || !is_valid_utf8(text)) return fail("the signature is not one");
  auto parsed = parse_minisign_signature(text);
  if (!parsed) return fail(fmt::format("the signature is not one: {}", parsed.error().message));
  if (!minisign_verifies(*key, *parsed,
                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
    return fail(ErrorKind::Refused, "the update key did not sign this installer");
  return {};
}

Result<void> run_installer(std::string_view installer) {
  fs::path base = fs::temp_directory_path();
  // A relative path is ignored and the system's temporary folder stays in use.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    base = runtime;
  // mkdtemp writes the chosen name over the six X characters in place, so this must be a string of
  // its own that can change.
  std::string folder_name = (base / "tavrin-update-XXXXXX").string();
  // mkdtemp makes the folder for this user alone.
  if (::mkdtemp(folder_name.data()) == nullptr)
    return fail(fmt::format("no folder for the installer: {}", system_error_text(errno)));
  const fs::path folder(folder_name);
  const fs::path program = folder / "tavrin-installer";
  Result<void> outcome;
  if (auto written = write_file_atomic(program, installer, kOwnerOnly); !written) {
    outcome = fail(fmt::format("the installer could not be written: {}", written.error().message));
  } else {
    std::error_code ec;
    // The file is written without the right to run and gets it only once its content is complete.
    fs::permissions(program, fs::perms::owner_all, ec);
    auto ran = ec ? Result<platform::ExitStatus>(fail(system_error_text(ec.value())))
                  : platform::run_and_wait({program.string()});
    if (!ran)
      outcome = fail(ran.error().message);
    else if (!ran->code)
      outcome = fail(fmt::format("the installer was ended by signal {}", ran->signal));
    else if (*ran->code != 0)
      outcome = fail(fmt::format("the installer ended with status {}", *ran->code));
  }
  // Removed after the installer has ended, whether it worked or not. A failure to remove must not
  // hide the outcome, so its error is dropped.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return outcome;
}

SelfUpdate::SelfUpdate(std::vector<std::string> channels, std::string key, std::string version,
                       Hooks hooks)
    : channels_(std::move(channels)),
      key_(std::move(key)),
      version_(std::move(version)),
      hooks_(std::move(hooks)) {}

// The order matters, as check() takes the first usable answer: the agent's channel comes before
// the maker's. The environment variable replaces only the maker's.
std::vector<std::string> SelfUpdate::channels_for(const AgentAddress& agent) {
  std::string maker(kMakerChannel);
  if (const char* v = std::getenv(std::string(kChannelSetting).c_str()); v && *v) maker = v;
  return {fmt::format("http://{}{}", agent.api, kAgentChannelPath), maker};
}

// Without an attached shell the text is dropped, and the check itself still goes on.
void SelfUpdate::say(std::string text) {
  if (shell_) shell_->set_item_text("update", std::move(text));
}

std::optional<std::string> SelfUpdate::pending_version() {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  return pending_->version;
}

void SelfUpdate::check() {
  // An installer already waiting is kept, and no channel is asked until install_pending() has
  // taken it.
  if (pending_version()) return;
  const std::string& product = app_settings().product_name;
  say("Looking for an update…");
  // The first channel that answers 200 or 204 decides; one that cannot be reached, or answers
  // anything else (the agent's 404 when it offers nothing), gives way to the next.
  std::optional<FetchAnswer> answer;
  std::string last_error = "no update channel";
  for (const auto& channel : channels_) {
    auto got = fetch_url(fill_endpoint(channel, version_), kChannelRequestLimit, kChannelMostBytes,
                         "application/json");
    if (!got) {
      last_error = got.error().message;
      continue;
    }
    if (got->status == 200 || got->status == 204) {
      answer = std::move(*got);
      break;
    }
    last_error = fmt::format("the update channel answered with status {}", got->status);
  }
  if (!answer) return say(fmt::format("Check for updates (the last try failed: {})", last_error));
  std::optional<ChannelUpdate> update;
  // A 204 carries no offer, so update stays empty and the app counts as up to date.
  if (answer->status == 200) {
    auto read = read_channel_file(answer->body);
    if (!read)
      return say(fmt::format("Check for updates (the last try failed: {})", read.error().message));
    // An offer of the same or an older version is passed over, so a channel cannot move the app
    // back.
    if (is_newer_version(read->version, version_)) update = std::move(*read);
  }
  if (!update) return say(fmt::format("{} is up to date", product));
  say(fmt::format("Downloading {} {}…", product, update->version));
  auto download =
      fetch_url(update->url, kDownloadLimit, kInstallerMostBytes, "application/octet-stream");
  Result<void> checked;
  if (!download)
    checked = fail(download.error().message);
  else if (download->status < 200 || download->status > 299)
    checked = fail(fmt::format("Download request failed with status: {}", download->status));
  else
    checked = verify_installer(key_, update->signature, download->body);
  // Nothing gets past this point unless the bytes match the signature under key_; the offered
  // version and URL are not covered by that check.
  if (!checked)
    return say(fmt::format("Check for updates (the download failed: {})", checked.error().message));
  say(fmt::format("Restart to update to {} {}", product, update->version));
  if (shell_)
    shell_->set_tooltip(fmt::format("{} {} is ready: restart to update", product, update->version));
  {
    std::lock_guard lock(mutex_);
    pending_ = PendingUpdate{update->version, std::move(download->body)};
  }
  // The page is told after pending_ is filled and outside the lock.
  if (shell_) shell_->run_page_script(panel_update_script(update->version));
}

void SelfUpdate::install_pending() {
  std::optional<PendingUpdate> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the update out under the lock means two calls cannot install it twice. It also
    // empties pending_, so after a failed installation the next check() downloads afresh.
    taken.swap(pending_);
  }
  if (!taken) return;
  // The agent is stopped before the installer runs. On success the restart hook takes over; only a
  // failure starts the agent again from here.
  if (hooks_.stop_agent) hooks_.stop_agent();
  // What runs is the very bytes whose signature was checked.
  auto installed = run_installer(taken->installer);
  if (installed) {
    if (hooks_.restart) hooks_.restart();
    return;
  }
  say(fmt::format("Check for updates (installing failed: {})", installed.error().message));
  if (hooks_.start_agent) hooks_.start_agent();
}

// The thread is detached, never ends and uses this object, so the object must live as long as the
// process.
void SelfUpdate::start_loop() {
  std::thread([this] {
    std::this_thread::sleep_for(kFirstCheckDelay);
    for (;;) {
      check();
      std::this_thread::sleep_for(kCheckPeriod);
    }
  }).detach();
}

}  // namespace tavrin::desktop::core
