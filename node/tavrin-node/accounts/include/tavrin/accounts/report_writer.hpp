#pragma once
// `ReportWriter`: lays text out top down on A4 pages with one vertical cursor, in the Regular and
// SemiBold styles of Inter, and writes the whole document as a PDF file in memory.
//
// Units are PDF points; x runs from the page's left edge, y from its bottom.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::accounts {

inline constexpr float kPageWidth = 595;
inline constexpr float kPageHeight = 842;
inline constexpr float kLeftMargin = 56;        // paragraphs, headings and the first table column
inline constexpr float kTextWidth = 483;        // paragraph wrap width and heading rule width
inline constexpr float kPageNumberRight = 539;  // right edge of the page numbers
inline constexpr float kTopCursor = 786;        // the cursor on a new page
inline constexpr float kBottomLimit = 76;       // nothing is placed so that the cursor goes below
inline constexpr float kPageNumberBaseline = 36;
inline constexpr float kRuleHeight = 0.6f;

enum class FontStyle : std::uint8_t { Regular = 0, SemiBold = 1 };

// What the report needs of a parsed font program, in font units.
struct FontFace {
  int units_per_em = 0;
  std::unordered_map<char32_t, std::uint16_t> glyphs;  // the Unicode character map
  std::vector<int> advances;                           // horizontal advance of every glyph
  int bbox[4] = {0, 0, 0, 0};                          // x min, y min, x max, y max
  int ascender = 0;
  int descender = 0;
  std::optional<int> cap_height;  // from an OS/2 table of version 2 or later

  // Parses an OpenType or TrueType font program; fails with "Inter is a font".
  static Result<FontFace> parse(std::span<const std::uint8_t> data);
  std::uint16_t glyph(char32_t c) const;  // 0 when the font lacks the character
};

struct ReportFont {
  std::string name;                    // the font's PDF name
  std::span<const std::uint8_t> data;  // the whole font file
  FontFace face;
  float scale = 0;                         // 1000 / units per em
  std::map<std::uint16_t, char32_t> used;  // glyph -> the character last drawn with it

  float advance(std::uint16_t glyph) const;  // thousandths of the font size
};

// The bytes of the Inter files that are part of the program.
std::span<const std::uint8_t> inter_font_file(FontStyle style);

// A table column: its x offset from the left margin and its width.
struct TableColumn {
  float x = 0;
  float width = 0;
};

class ReportWriter {
 public:
  // Parses both Inter files and starts the first page; fails with "Inter is a font".
  static Result<ReportWriter> make();
  // The same with other font files (tests give a broken one).
  static Result<ReportWriter> make(std::span<const std::uint8_t> regular,
                                   std::span<const std::uint8_t> semibold);

  void new_page();
  // One line of text with its baseline at the cursor on the last page; the cursor stays.
  void draw_line(float x, std::string_view text, float size, FontStyle font, float gray);
  // The width of a text in the Regular font.
  float text_width(std::string_view text, float size) const;
  // The text in lines no wider than max_width where its words allow.
  std::vector<std::string> wrap_text(std::string_view text, float max_width, float size) const;

  void heading(std::string_view text);
  void paragraph(std::string_view text, float gray);
  void table(std::span<const TableColumn> columns, std::span<const std::string> headers,
             std::span<const std::vector<std::string>> rows);
  // A rule's rectangle on the last page's path; the caller sets the gray before and fills after.
  void rule(float x, float y, float width);
  void fill_gray(float gray);
  void fill();

  float cursor() const { return cursor_; }
  void set_cursor(float y) { cursor_ = y; }
  void move_down(float dy) { cursor_ -= dy; }

  std::size_t page_count() const { return pages_.size(); }
  const std::string& page_content(std::size_t page) const { return pages_.at(page); }
  const ReportFont& font(FontStyle style) const { return fonts_[static_cast<std::size_t>(style)]; }

  // Numbers the pages and gives the PDF file's bytes; the writer is spent.
  std::string finish() &&;

 private:
  ReportWriter() = default;
  void draw_on(std::size_t page, float x, float y, std::string_view text, float size,
               FontStyle font, float gray);
  void break_page_if_below(float needed);

  ReportFont fonts_[2];
  std::vector<std::string> pages_;  // each page's content operations, one a line
  float cursor_ = kTopCursor;
};

// A number as PDF content and dictionaries write it: the shortest decimal that reads back as the
// same 32-bit float, never with an exponent.
std::string pdf_number(float value);

}  // namespace tavrin::accounts
