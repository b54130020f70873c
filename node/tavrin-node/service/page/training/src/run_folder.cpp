// The readers of a training run's folder.
#include "tavrin/service/page/training/run_folder.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/training/recipes.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;

namespace {

// Dots, slashes and blanks don't pass, so a text that does names a single folder and can't lead
// out of its parent. Empty text fails, and so does text longer than the limit.
bool id_characters(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The lines of a text split at "\n", each without a "\r" before the "\n".
std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into the text, which must outlive them. "a\n" gives one line and not a
  // second, empty one; an empty line between two others is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

bool is_valid_run_id(std::string_view text) { return id_characters(text, 40); }

fs::path runs_folder(const fs::path& data_dir) { return data_dir / "training" / "runs"; }

// The best path of the last "done" event wins over the path of the last "saved" event. Saved a,
// saved b and done with best c give c; if that done event names no best path, b is given.
std::optional<std::string> latest_checkpoint(const fs::path& run) {
  const auto text = read_text_file(run / "events.jsonl", kRunEventsMost);
  if (!text) return std::nullopt;
  std::optional<nlohmann::json> last_done;
  std::optional<nlohmann::json> last_saved;
  for (const std::string_view line : text_lines(*text)) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    // A line that is not a JSON object is passed over, such as a last line that is still being
    // written.
    if (event.is_discarded() || !event.is_object()) continue;
    const auto kind = event.find("event");
    if (kind == event.end() || !kind->is_string()) continue;
    if (*kind == "done")
      last_done = std::move(event);
    else if (*kind == "saved")
      last_saved = std::move(event);
  }
  if (last_done) {
    const auto best = last_done->find("best");
    if (best != last_done->end() && best->is_object()) {
      const auto path = best->find("path");
      if (path != best->end() && path->is_string()) return path->get<std::string>();
    }
  }
  if (last_saved) {
    const auto path = last_saved->find("path");
    if (path != last_saved->end() && path->is_string()) return path->get<std::string>();
  }
  return std::nullopt;
}

// Gives the first kind in the [recipe] section without its quotes, or an empty string when there
// is none or the file can't be read.
std::string recipe_kind(const fs::path& run) {
  // A recipe is at most 64 KiB as kept; a larger file is still read, within reason.
  const auto text = read_text_file(run / "recipe.toml", 16u << 20);
  if (!text) return {};
  std::string_view section;
  for (const std::string_view raw : text_lines(*text)) {
    const std::string_view line = trimmed(raw);
    if (line.starts_with('[')) {
      section = line;
      continue;
    }
    // Other sections may have a key of the same name, so only lines under the heading "[recipe]"
    // count.
    if (section != "[recipe]") continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != "kind") continue;
    return std::string(without_quotes(trimmed(line.substr(eq + 1))));
  }
  return {};
}

}  // namespace tavrin::service::page::training
