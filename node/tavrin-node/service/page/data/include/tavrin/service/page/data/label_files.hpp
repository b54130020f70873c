#pragma once
// The label files of a data set's folder, as the labeling routes, the auto-labeling worker and
// other tools share them: one text file per picture or sound (box lines in the YOLO layout, or a
// text), the class names in classes.txt, and the pictures a model labelled as the keys of
// auto.json. Readers never fail (a missing or broken file reads as empty); writers replace a file
// whole, so a full disk leaves the old file standing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::data {

// The most pictures the label list holds.
inline constexpr std::size_t kLabelListMost = 5000;
// The most of a label file, classes.txt or auto.json that is read.
inline constexpr std::uint64_t kLabelFileMost = 16u << 20;

// A picture or sound by its extension, in any letter case: jpg, jpeg, png, webp, bmp, wav, ogg,
// flac, mp3.
bool is_media_file(const std::filesystem::path& path);

// A file of the set named by a query's "file=" (the first "&"-separated part that begins so).
struct SetFile {
  std::string rel;             // its path below the set, "/" between components
  std::filesystem::path path;  // the set's folder joined with it, not made canonical
};
// The named file when it is a media file that exists inside the set: every component a plain name
// (no root, no drive, no "..", no control character), and its canonical path, links followed,
// under the set's.
std::optional<SetFile> resolve_set_file(const std::filesystem::path& set,
                                        std::optional<std::string_view> query);

// The label file of a picture: its path with the extension "txt", under <set>/labels in place of
// a first component that is exactly "images", else beside it.
std::filesystem::path default_label_path(const std::filesystem::path& set, std::string_view rel);
// The same, beside the picture even under "images" when a part of the query is exactly
// "beside=1".
std::filesystem::path text_label_path(const std::filesystem::path& set, std::string_view rel,
                                      std::optional<std::string_view> query);
// Whether a label file lies inside the set once the links of its existing part are followed: a
// "labels" folder, or a picture's folder, that is a link leading out is no place to read or write
// labels.
bool label_path_inside(const std::filesystem::path& set, const std::filesystem::path& label);

struct LabelBox {
  double cls = 0, x = 0, y = 0, w = 0, h = 0;
};
// Each line with at least five numbers among its white-space-separated pieces gives a box of the
// first five; other lines give none.
std::vector<LabelBox> read_label_boxes(const std::filesystem::path& label);
// {"cls": the class truncated toward zero (0 for NaN, held to 64 bits), "x", "y", "w", "h"}; a
// number that is not finite shows as null.
nlohmann::ordered_json box_json(const std::vector<LabelBox>& boxes);
// One line a box, "3 0.500000 0.250000 1.000000 0.125000\n"; no boxes, no text.
std::string box_lines(const std::vector<LabelBox>& boxes);

// The lines of <set>/classes.txt, trimmed, empty ones left out.
std::vector<std::string> read_classes(const std::filesystem::path& set);
// Each name trimmed and followed by "\n".
std::string classes_text(const std::vector<std::string>& names);

// The keys of <set>/auto.json when it holds an object; none otherwise.
std::set<std::string> read_auto_marks(const std::filesystem::path& set);
// Removes the mark of `rel` and writes the rest of auto.json whole; nothing is written when it
// had no such mark. A failed write is dropped.
void drop_auto_mark(const std::filesystem::path& set, std::string_view rel);

// The set's pictures and sounds, folders named exactly "labels" passed over: {"file", "boxes"
// (the boxes of its label file, null without one), "auto"}. Links to folders are followed only
// inside the set and never into a folder the walk holds already. At most `kLabelListMost`,
// ordered those without a label file first, then by "file" as bytes.
nlohmann::ordered_json list_label_pictures(const std::filesystem::path& set,
                                           const std::set<std::string>& marks);

// Writes `text` whole to `path`, making its folder first; the error carries the system's text.
[[nodiscard]] Result<void> write_label_file(const std::filesystem::path& path,
                                            std::string_view text);

}  // namespace tavrin::service::page::data
