// A folder's listing with its folders' sizes, and a file's text as the browser shows it.
#include "tavrin/service/page/files/browse.hpp"

#include <algorithm>
#include <vector>

#include "tavrin/common/lower_case.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/files/paths.hpp"

namespace tavrin::service::page::files {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Whether `tail` (1 to 3 bytes) begins a well-formed sequence that the cut left unfinished: some
// continuation bytes would finish it. The second byte's range depends on the first (E0, ED, F0 and
// F4 narrow it), so each range's one byte is tried.
bool begins_a_character(std::string_view tail) {
  if (tail.empty() || tail.size() > 3) return false;
  for (const char second : {'\x80', '\x90', '\xA0', '\xBF'}) {
    std::string whole(tail);
    if (whole.size() == 1) whole += second;
    while (whole.size() < 4 && utf8_sequence_length(whole, 0) != whole.size()) whole += '\x80';
    if (utf8_sequence_length(whole, 0) == whole.size() && whole.size() > tail.size()) return true;
  }
  return false;
}

struct Listed {
  Json entry;
  bool dir = false;
  std::string key;  // the lower-cased name
};

}  // namespace

std::optional<std::uint64_t> folder_bytes(const fs::path& folder, std::size_t& budget) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (budget == 0) return std::nullopt;
    --budget;
    const auto status = it->symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      const auto below = folder_bytes(it->path(), budget);
      if (!below) return std::nullopt;
      sum += *below;
    } else if (const auto facts = platform::file_facts_no_follow(it->path())) {
      sum += facts->size;
    }
  }
  return ec ? std::nullopt : std::optional<std::uint64_t>(sum);
}

Json list_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Json::array();
  std::size_t budget = kSizeBudget;
  std::vector<Listed> listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Json::array();
    const auto status = it->symlink_status(ec);
    const auto facts = platform::file_facts_no_follow(it->path());
    // Gone since the scan found it (a save's temporary file, for one): it is not listed.
    if (ec || !facts) {
      ec.clear();
      continue;
    }
    Listed l;
    l.dir = fs::is_directory(status);
    const std::string name = name_text(it->path());
    l.key = lower_case_text(name);
    l.entry["dir"] = l.dir;
    l.entry["modified"] = modified_ms(facts->mtime_ns);
    l.entry["name"] = name;
    if (l.dir) {
      const auto size = folder_bytes(it->path(), budget);
      l.entry["size"] = size ? Json(*size) : Json(nullptr);
      l.entry["secret"] = in_credential_store(it->path());
    } else {
      l.entry["size"] = facts->size;
      l.entry["secret"] = is_secret_file(it->path());
    }
    listed.push_back(std::move(l));
  }
  if (ec) return Json::array();
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Json entries = Json::array();
  for (auto& l : listed) entries.push_back(std::move(l.entry));
  return entries;
}

std::optional<std::string> shown_text(std::string_view bytes, std::uint64_t size) {
  if (bytes.substr(0, kNulSearched).find('\0') != std::string_view::npos) return std::nullopt;
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (size <= kShownBytes) return std::nullopt;
  const std::size_t whole = complete_utf8_prefix(bytes);
  if (!is_valid_utf8(bytes.substr(0, whole)) || !begins_a_character(bytes.substr(whole)))
    return std::nullopt;
  return std::string(bytes.substr(0, whole)) + "\xEF\xBF\xBD";
}

}  // namespace tavrin::service::page::files
