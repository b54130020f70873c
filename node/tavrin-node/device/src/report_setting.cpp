// The report setting ("report-to-centre" in the data directory) and the problem log.
#include "tavrin/device/report_setting.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "system_text.hpp"
#include "tavrin/common/fatal.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/files.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;

// An address replaces the file's contents; no address removes the file, so that
// read_report_setting finds none.
Result<void> write_report_setting(const fs::path& data_dir,
                                  const std::optional<std::string>& address) {
  fs::path path = data_dir / "report-to-centre";
  if (address) {
    auto w = write_file_atomic(path, *address + "\n", WriteOptions{WriteOptions{}.mode, false});
    if (!w) return fail(system_text(w.error()));
    return {};
  }
  std::error_code ec;
  // remove returns false without an error when the file was not there, and that counts as success.
  if (!fs::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

// An unreadable file, one with invalid UTF-8 and one without an https address all count as no
// setting. The trim takes off the line break that write_report_setting adds.
std::optional<std::string> read_report_setting(const fs::path& data_dir) {
  auto text = read_text_file(data_dir / "report-to-centre", 64 * 1024);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  if (!t.starts_with("https://")) return std::nullopt;
  return std::string(t);
}

namespace {

// Kept outside on_terminate because a terminate handler takes no arguments; problem_log fills it.
struct ProblemHook {
  std::string path;
  std::string lock_path;
  std::string platform;
  std::terminate_handler earlier = nullptr;
};
ProblemHook& hook() {
  static ProblemHook h;
  return h;
}

// With no exception in flight, or one of a type not caught by name, the message stays "a panic".
void on_terminate() {
  std::string message = "a panic";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const FatalError& fault) {
      message = fault.what() + fault.place();  // the node's own check says where it gave up
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {}
  }
  // The earlier handler gives the usual report and ends the process, so the line goes first.
  std::time_t now = std::time(nullptr);
  std::string line =
      problem_line(message, hook().platform, now > 0 ? static_cast<long long>(now) : 0) + "\n";
  platform::append_to_file_quietly(hook().path.c_str(), line, hook().lock_path.c_str());
  if (hook().earlier) hook().earlier();
  // Reached when there is no earlier handler or it returns; a terminate handler must not return.
  std::abort();
}

}  // namespace

// One record on one line: dump without indentation escapes line breaks inside the message. Invalid
// UTF-8 is replaced, since the default would throw, here in the middle of terminating.
std::string problem_line(const std::string& message, const std::string& platform,
                         long long at_unix_s) {
  nlohmann::ordered_json j;
  j["at"] = at_unix_s;
  j["kind"] = "panic";
  j["message"] = scrub_problem_text(message);
  j["platform"] = platform;
  j["version"] = "0.1.0";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

constexpr std::size_t kScrubbedLimit = 500;  // characters

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The folder name after the first occurrence of each marker becomes "…".
void hide_user_folders(std::string& word) {
  static constexpr std::string_view kMarkers[] = {"/home/", "/Users/", "\\Users\\", "/data/user/"};
  for (std::string_view marker : kMarkers) {
    const auto at = word.find(marker);
    // Replaces up to the next slash of either kind or the word's end: "/home/u1/a.txt" becomes
    // "/home/…/a.txt".
    if (at == std::string::npos) continue;
    const auto from = at + marker.size();
    auto to = word.find_first_of("/\\", from);
    if (to == std::string::npos) to = word.size();
    word.replace(from, to - from, "\u2026");
  }
}

// "0" to "255", digits only after an optional "+".
bool address_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits stops before `value` can overflow.
    if (value > 255) return false;
  }
  return true;
}

// The word's IPv4 address, as found inside punctuation and before a port; none when it has none.
std::optional<std::string> address_in(std::string_view word) {
  std::size_t a = 0, b = word.size();
  while (a < b && !ascii_alnum(word[a])) ++a;
  while (b > a && !ascii_alnum(word[b - 1])) --b;
  std::string_view candidate = word.substr(a, b - a);
  candidate = candidate.substr(0, candidate.find(':'));
  // Three dots mean four parts for the loop below; an empty part, as in "1..2.3", fails in
  // address_part.
  if (std::count(candidate.begin(), candidate.end(), '.') != 3) return std::nullopt;
  std::string_view rest = candidate;
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.find('.');
    if (!address_part(rest.substr(0, dot))) return std::nullopt;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return std::string(candidate);
}

bool key_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// A run of 32 or more letters, digits, "-" and "_" that holds both a letter and a digit reads as a
// key, a token or a whole hash (an API key is 43 such characters): it becomes "[secret]".
void hide_secrets(std::string& word) {
  constexpr std::size_t kShortest = 32;
  std::size_t at = 0;
  while (at < word.size()) {
    if (!key_char(word[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    bool letter = false, digit = false;
    for (; end < word.size() && key_char(word[end]); ++end) {
      digit = digit || (word[end] >= '0' && word[end] <= '9');
      letter = letter || (ascii_alnum(word[end]) && !(word[end] >= '0' && word[end] <= '9'));
    }
    if (end - at >= kShortest && letter && digit) {
      word.replace(at, end - at, "[secret]");
      // The word has changed length, so the old `end` no longer fits: after a run of 43 characters
      // shrinks to 8, it would skip text not yet looked at.
      end = at + std::string_view("[secret]").size();
    }
    at = end;
  }
}

void scrub_word(std::string& word) {
  hide_user_folders(word);
  if (word.find('@') != std::string::npos && word.find('.') != std::string::npos) word = "[email]";
  if (auto address = address_in(word)) word.replace(word.find(*address), address->size(), "[ip]");
  hide_secrets(word);
}

}  // namespace

// Splits at single spaces and puts each back, so runs of spaces survive as empty words.
std::string scrub_problem_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const auto blank = text.find(' ', start);
    std::string word(text.substr(
        start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    scrub_word(word);
    out += word;
    if (blank == std::string_view::npos) break;
    out += ' ';
    start = blank + 1;
  }
  // Cut after the scrubbing: cut first, a key across the limit could fall below 32 characters and
  // stay readable.
  return first_characters(out, kScrubbedLimit);
}

// The paths and the platform are stored before the handler is installed, so on_terminate finds
// them filled.
void problem_log(const fs::path& data_dir, const std::string& platform) {
  hook().path = (data_dir / kProblemsFile).string();
  hook().lock_path = (data_dir / kProblemsLockFile).string();
  hook().platform = platform;
  hook().earlier = std::set_terminate(on_terminate);
}

}  // namespace tavrin::device
