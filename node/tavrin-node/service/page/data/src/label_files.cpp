// The label files of a data set's folder: where they lie, how they read and how they are written.
#include "tavrin/service/page/data/label_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/percent.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"

namespace tavrin::service::page::data {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Lower case and without the dot, because is_media_file strips the dot before it compares; an
// entry written ".gif" would never match.
constexpr std::array<std::string_view, 9> kMediaExtensions{"jpg", "jpeg", "png",  "webp", "bmp",
                                                           "wav", "ogg",  "flac", "mp3"};

// The parts of a raw query split at "&".
std::vector<std::string_view> query_parts(std::optional<std::string_view> query) {
  // No query gives no parts, while an empty one gives a single empty part; "a=1&&b" gives "a=1",
  // "" and "b". The views point into the query's own text and must not outlive it.
  std::vector<std::string_view> parts;
  if (!query) return parts;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    parts.push_back(rest.substr(0, amp));
    if (amp == std::string_view::npos) return parts;
    rest.remove_prefix(amp + 1);
  }
}

// Component by component, so that "/set-b" never counts as inside "/set".
bool is_under(const fs::path& child, const fs::path& parent) {
  // A path counts as under itself. Only the names are compared, with no look at the disk, so
  // callers pass canonical paths: links and ".." must already be resolved.
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c)
    if (c == child.end() || *c != *p) return false;
  return true;
}

// Canonicalising needs the path to exist, so a missing file, like a broken link, gives nullopt.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canon;
}

// The nearest part of `path` that exists (a link counts, even a broken one), made canonical.
// A broken link gives none: where it leads is not known.
std::optional<fs::path> canonical_existing_part(fs::path path) {
  std::error_code ec;
  // symlink_status looks at the link itself. With plain exists, a broken link would seem missing
  // and the climb would go on to its parent, hiding that the path leads through a link.
  while (!fs::exists(fs::symlink_status(path, ec))) {
    // At the root, or once a relative path is used up, there is nothing left to climb to; without
    // this stop the loop would not end.
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
  return canonical_of(path);
}

// The label need not exist yet: for "/set/labels/a/b.txt" with only "/set/labels" on disk, that
// folder is what gets checked. The set comes in already canonical so that a walk over many labels
// resolves it once.
bool inside_canonical_set(const fs::path& canon_set, const fs::path& label) {
  auto canon = canonical_existing_part(label);
  return canon && is_under(*canon, canon_set);
}

// One piece of a box line as a number: decimal digits with an optional sign, point and exponent;
// the words inf and nan are no numbers here.
std::optional<double> decimal_number(std::string_view piece) {
  // from_chars takes a leading minus but no plus, so the plus is removed here.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  const std::size_t first = !piece.empty() && piece.front() == '-' ? 1 : 0;
  if (piece.size() <= first) return std::nullopt;
  const char c = piece[first];
  // from_chars would accept "inf" and "nan"; asking for a digit or a point after the sign keeps
  // them out.
  if (!(c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be used up: "0.5x" is no number, and neither is a value out of double's
  // range.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_text_file(path, kLabelFileMost);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Calls on_line for every line without its "\n" or "\r\n". A closing line break yields one more,
// empty line: "a\r\nb\n" gives "a", "b" and "", so callers have to cope with empty lines.
template <class F>
void each_line(std::string_view text, F&& on_line) {
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::size_t count_boxes(const fs::path& label) { return read_label_boxes(label).size(); }

}  // namespace

bool is_media_file(const fs::path& path) {
  // The extension comes with its dot, so fewer than two characters means there is none, or a bare
  // dot as in "a.".
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  return std::any_of(kMediaExtensions.begin(), kMediaExtensions.end(),
                     [&](std::string_view known) { return equal_ascii_case(ext, known); });
}

// Turns the query's "file" value into a media file of the set, or nullopt at the first check that
// fails. The name is checked as text first, then on disk. The returned name is tidied:
// "a//./b.jpg" becomes "a/b.jpg".
std::optional<SetFile> resolve_set_file(const fs::path& set,
                                        std::optional<std::string_view> query) {
  const auto value = jobs::query_value(query, "file");
  if (!value) return std::nullopt;
  std::string given = percent_decode(*value);
  // A NUL would end the name where the system reads it (another file of the set would be
  // written), and no file of a set is named with control characters.
  if (count_characters(given).second) return std::nullopt;
  // Done after decoding and before the split, so that "..\x" is seen as a ".." step and not as one
  // odd name.
  std::replace(given.begin(), given.end(), '\\', '/');
  // A root, a drive, or a step out of the set: only plain names lead to a file of the set.
  if (given.empty() || given.front() == '/') return std::nullopt;
  std::string rel;
  bool first = true;
  for (std::string_view rest = given;;) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // Refused wherever it stands, even in "a/../b.jpg", which would stay inside the set.
    if (name == "..") return std::nullopt;
    if (first && (name == "." || (name.size() >= 2 && name[1] == ':'))) return std::nullopt;
    if (!name.empty() && name != ".") {
      if (!rel.empty()) rel += '/';
      rel += name;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (rel.empty()) return std::nullopt;
  const fs::path path = set / rel;
  std::error_code ec;
  if (!is_media_file(path) || !fs::is_regular_file(path, ec)) return std::nullopt;
  // The text checks cannot see links. Comparing canonical paths refuses a file reached through a
  // link that leads out of the set.
  const auto canon_set = canonical_of(set);
  const auto canon_file = canonical_of(path);
  if (!canon_set || !canon_file || !is_under(*canon_file, *canon_set)) return std::nullopt;
  return SetFile{std::move(rel), path};
}

fs::path default_label_path(const fs::path& set, std::string_view rel) {
  // Only a leading "images" is swapped for "labels": "images/train/a.jpg" gives
  // "labels/train/a.txt", while "pics/a.jpg" gives "pics/a.txt" next to the picture.
  fs::path label = fs::path(std::string(rel)).replace_extension("txt");
  auto first = label.begin();
  if (first != label.end() && *first == "images") {
    fs::path rest;
    for (auto it = std::next(first); it != label.end(); ++it) rest /= *it;
    return set / "labels" / rest;
  }
  return set / label;
}

fs::path text_label_path(const fs::path& set, std::string_view rel,
                         std::optional<std::string_view> query) {
  // The part is compared raw and whole, so "beside=true" does not count. With "beside=1",
  // "images/a.jpg" gets "images/a.txt" instead of "labels/a.txt".
  for (std::string_view part : query_parts(query))
    if (part == "beside=1") return set / fs::path(std::string(rel)).replace_extension("txt");
  return default_label_path(set, rel);
}

bool label_path_inside(const fs::path& set, const fs::path& label) {
  const auto canon_set = canonical_of(set);
  return canon_set && inside_canonical_set(*canon_set, label);
}

// A file that cannot be read or is not UTF-8 gives no boxes, just like an empty one.
std::vector<LabelBox> read_label_boxes(const fs::path& label) {
  std::vector<LabelBox> boxes;
  const auto text = read_utf8_file(label);
  if (!text) return boxes;
  each_line(*text, [&](std::string_view line) {
    std::array<double, 5> numbers{};
    std::size_t found = 0;
    std::size_t at = 0;
    // Pieces that are no numbers are skipped, and reading stops at the fifth number: "cat 0 0.5
    // 0.5 0.2 0.1 9" gives class 0 and the box 0.5 0.5 0.2 0.1. A line with fewer than five
    // numbers gives no box.
    while (found < numbers.size() && at < line.size()) {
      const auto begin = line.find_first_not_of(" \t\r\f\v", at);
      if (begin == std::string_view::npos) break;
      const auto end = std::min(line.find_first_of(" \t\r\f\v", begin), line.size());
      if (auto n = decimal_number(line.substr(begin, end - begin))) numbers[found++] = *n;
      at = end;
    }
    if (found == numbers.size())
      boxes.push_back({numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]});
  });
  return boxes;
}

Json box_json(const std::vector<LabelBox>& boxes) {
  Json out = Json::array();
  auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  for (const LabelBox& b : boxes) {
    std::int64_t cls = 0;
    // The largest int64 has no exact double, so the limit is 2^63 itself. Casting a double outside
    // the integer's range is undefined, hence the clamping first; within it, 2.7 becomes 2.
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (std::isnan(b.cls))
      cls = 0;
    else if (b.cls >= kTop)
      cls = std::numeric_limits<std::int64_t>::max();
    else if (b.cls <= -kTop)
      cls = std::numeric_limits<std::int64_t>::min();
    else
      cls = static_cast<std::int64_t>(std::trunc(b.cls));
    out.push_back(Json{{"cls", cls},
                       {"x", finite_or_null(b.x)},
                       {"y", finite_or_null(b.y)},
                       {"w", finite_or_null(b.w)},
                       {"h", finite_or_null(b.h)}});
  }
  return out;
}

std::string box_lines(const std::vector<LabelBox>& boxes) {
  std::string text;
  for (const LabelBox& b : boxes)
    text += fmt::format("{} {:.6f} {:.6f} {:.6f} {:.6f}\n", static_cast<std::uint64_t>(b.cls), b.x,
                        b.y, b.w, b.h);
  return text;
}

// Blank lines are dropped, so a name's position counts names and not lines: "cat", "" and "dog"
// give cat at 0 and dog at 1. Duplicates stay.
std::vector<std::string> read_classes(const fs::path& set) {
  std::vector<std::string> names;
  const auto text = read_utf8_file(set / "classes.txt");
  if (!text) return names;
  each_line(*text, [&](std::string_view line) {
    const std::string_view name = trim_unicode(line);
    if (!name.empty()) names.emplace_back(name);
  });
  return names;
}

std::string classes_text(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += trim_unicode(name);
    text += '\n';
  }
  return text;
}

// The keys alone are the marks; their values are ignored. Anything but a JSON object gives no
// marks.
std::set<std::string> read_auto_marks(const fs::path& set) {
  std::set<std::string> marks;
  const Json marked = jobs::read_json_file(set / "auto.json");
  if (marked.is_object())
    for (const auto& [key, value] : marked.items()) marks.insert(key);
  return marks;
}

void drop_auto_mark(const fs::path& set, std::string_view rel) {
  Json marked = jobs::read_json_file(set / "auto.json");
  // With no mark for this file nothing is written, so auto.json is neither created nor rewritten.
  if (!marked.is_object() || !marked.contains(rel)) return;
  marked.erase(std::string(rel));
  (void)write_file_atomic(set / "auto.json",
                          marked.dump(-1, ' ', false, Json::error_handler_t::replace),
                          WriteOptions{.create_parent = false});
}

// Walks the set and gives one entry per media file, those without a label file first. A set that
// cannot be resolved gives an empty array.
Json list_label_pictures(const fs::path& set, const std::set<std::string>& marks) {
  Json pictures = Json::array();
  const auto canon_set = canonical_of(set);
  if (!canon_set) return pictures;
  struct Folder {
    fs::path path;
    std::string rel;  // "" for the set itself, else "a/b"
    fs::path canon;
  };
  std::vector<Folder> stack{{set, "", *canon_set}};
  // Every folder the walk holds, by its canonical path: a link back into one is passed over, so
  // the walk ends whatever the links.
  std::set<fs::path> held{*canon_set};
  auto add = [&](const std::string& rel) {
    const fs::path label = default_label_path(set, rel);
    std::error_code ec;
    // Null means no label file inside the set; 0 means there is one but it holds no boxes. The
    // sort below relies on the difference.
    Json boxes = nullptr;
    if (fs::is_regular_file(label, ec) && inside_canonical_set(*canon_set, label))
      boxes = count_boxes(label);
    pictures.push_back(Json{{"file", rel}, {"boxes", boxes}, {"auto", marks.contains(rel)}});
  };
  // The limit applies during the walk, before sorting: a larger set is cut to the pictures met
  // first, not to the first by name.
  while (!stack.empty() && pictures.size() < kLabelListMost) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    for (; !ec && it != fs::directory_iterator() && pictures.size() < kLabelListMost;
         it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      // The listed name must be valid UTF-8 to go into JSON, while the walk itself goes on with
      // the entry's real path.
      std::string rel = folder.rel.empty() ? lossy_utf8(name) : folder.rel + "/" + lossy_utf8(name);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      std::error_code sec;
      const bool link = entry.is_symlink(sec);
      // Unlike is_symlink, status follows the link, so a linked folder or picture is handled by
      // what it points to.
      const auto status = entry.status(sec);
      if (fs::is_directory(status)) {
        if (name == "labels") continue;
        // Below a canonical folder a plain entry's canonical path is just its name added; only
        // links need resolving on disk.
        fs::path canon = folder.canon / name;
        if (link) {
          auto target = canonical_of(entry.path());
          if (!target || !is_under(*target, *canon_set)) continue;
          canon = std::move(*target);
        }
        // Marked when pushed, not when visited, so a folder reachable by two ways is stacked once.
        if (held.insert(canon).second) stack.push_back({entry.path(), std::move(rel), canon});
      } else if (fs::is_regular_file(status) && is_media_file(entry.path())) {
        if (link) {
          auto target = canonical_of(entry.path());
          if (!target || !is_under(*target, *canon_set)) continue;
        }
        add(rel);
      }
    }
  }
  std::stable_sort(pictures.begin(), pictures.end(), [](const Json& a, const Json& b) {
    // Pictures still without a label file come first, and each group is ordered by name, whatever
    // order the disk gave.
    const bool a_open = a["boxes"].is_null(), b_open = b["boxes"].is_null();
    if (a_open != b_open) return a_open;
    return a["file"].get_ref<const std::string&>() < b["file"].get_ref<const std::string&>();
  });
  return pictures;
}

Result<void> write_label_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // Folders such as "labels/train" may not exist before the first label is written, and the atomic
  // write is told not to create them.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail_os(ec.message(), ec.value());
  return write_file_atomic(path, text, WriteOptions{.create_parent = false});
}

}  // namespace tavrin::service::page::data
