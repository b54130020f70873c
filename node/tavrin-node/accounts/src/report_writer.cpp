// The report page writer: layout of headings, paragraphs and tables, and the PDF file's objects.
#include "tavrin/accounts/report_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <climits>

#include "tavrin/common/utf8.hpp"

namespace tavrin::accounts {
namespace {

constexpr float kHeadingSize = 13;
constexpr float kParagraphSize = 10;
constexpr float kParagraphLine = 14.5f;
constexpr float kHeaderSize = 8;
constexpr float kCellSize = 9;
constexpr float kCellLine = 13;
constexpr float kRowGap = 6;
// Limits the line count used for a row's height.
constexpr std::size_t kMaxRowLines = 65'535;
constexpr std::size_t kPairsPerBlock = 100;  // a ToUnicode block holds at most 100 pairs

// Decodes UTF-8 into characters. The loop advances by what utf8_scalar_at returns, so that must be
// at least 1. The byte count is enough room, since each character takes at least one byte.
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += utf8_scalar_at(text, i, c);
    out.push_back(c);
  }
  return out;
}

// A character as UTF-16BE hex digits: a surrogate pair beyond U+FFFF.
std::string utf16_hex(char32_t c) {
  if (c < 0x10000) return fmt::format("{:04X}", static_cast<std::uint32_t>(c));
  // For U+1F600 v is 0xF600: the upper bits give 0xD800 + 0x3D and the lower ten 0xDC00 + 0x200,
  // so the text is D83DDE00.
  const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
  return fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
}

// Maps glyph ids back to characters, which lets a PDF reader search and copy the text. The pairs
// go out in blocks: 250 of them make blocks of 100, 100 and 50.
std::string to_unicode_cmap(const std::map<std::uint16_t, char32_t>& used) {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
      "/CMapName /Custom def\n/CMapType 2 def\n1 begincodespacerange\n<0000> "
      "<FFFF>\nendcodespacerange\n";
  auto it = used.begin();
  while (it != used.end()) {
    const std::size_t n = std::min<std::size_t>(
        kPairsPerBlock, static_cast<std::size_t>(std::distance(it, used.end())));
    out += fmt::format("{} beginbfchar\n", n);
    for (std::size_t i = 0; i < n; ++i, ++it)
      out += fmt::format("<{:04X}> <{}>\n", it->first, utf16_hex(it->second));
    out += "endbfchar\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
  return out;
}

// The PDF file's objects, numbered from 1 in the order they are added.
class PdfFile {
 public:
  // The bytes above 127 in the second line tell programs that the file is binary. The header is
  // written before any object, so the offsets count from the start of the file.
  PdfFile() { out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"; }
  void object(std::string_view body) {
    begin();
    out_ += body;
    out_ += "\nendobj\n";
  }
  void stream(std::string_view extra_keys, std::string_view data) {
    begin();
    // Length counts the data alone, without the line feed put before endstream.
    out_ += fmt::format("<< /Length {}{} >>\nstream\n", data.size(), extra_keys);
    out_ += data;
    out_ += "\nendstream\nendobj\n";
  }
  std::string finish(std::size_t root) && {
    // Taken before the table is written, because startxref must point at the word xref.
    const std::size_t xref = out_.size();
    // Entry 0 is the head of the free list and belongs to no object, hence the + 1 here and in
    // Size.
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
    // Each entry must be exactly 20 bytes, so the space before the line feed is needed: 10 digits,
    // a space, 5 digits, a space, n, a space and the line feed.
    for (std::size_t offset : offsets_) out_ += fmt::format("{:010} 00000 n \n", offset);
    out_ += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                        offsets_.size() + 1, root, xref);
    return std::move(out_);
  }

 private:
  // The offset is stored before the object's first byte is written, and the new count is then the
  // object's number.
  void begin() {
    offsets_.push_back(out_.size());
    out_ += fmt::format("{} 0 obj\n", offsets_.size());
  }
  std::string out_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

// PDF numbers allow no exponent, hence the fixed form. to_chars gives the shortest digits that
// read back the same and ignores the locale, so 14.5 is "14.5" and never "14,5".
std::string pdf_number(float value) {
  if (value == 0) return "0";  // never "-0"
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";  // not reached: a float's fixed form fits in 64 characters
  return std::string(buffer, end);
}

// ---- Fonts

std::uint16_t FontFace::glyph(char32_t c) const {
  auto it = glyphs.find(c);
  // Glyph 0 is the font's own sign for a missing character.
  return it == glyphs.end() ? 0 : it->second;
}

// In thousandths of the text size, as PDF widths are. A glyph beyond the table is 0 wide.
float ReportFont::advance(std::uint16_t glyph) const {
  return glyph < face.advances.size() ? static_cast<float>(face.advances[glyph]) * scale : 0.0f;
}

// ---- Layout

Result<ReportWriter> ReportWriter::make() {
  return make(inter_font_file(FontStyle::Regular), inter_font_file(FontStyle::SemiBold));
}

Result<ReportWriter> ReportWriter::make(std::span<const std::uint8_t> regular,
                                        std::span<const std::uint8_t> semibold) {
  ReportWriter w;
  // The place in this array must match the FontStyle value, because draw_on uses the style as the
  // index into fonts_.
  const std::span<const std::uint8_t> files[2] = {regular, semibold};
  const char* names[2] = {"Inter", "Inter-SemiBold"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto face = FontFace::parse(files[i]);
    if (!face) return std::unexpected(face.error());
    auto& font = w.fonts_[i];
    font.name = names[i];
    // Only a view is kept. finish writes these bytes into the PDF, so they must live until then.
    font.data = files[i];
    font.face = std::move(*face);
    // With 2048 units to the em, an advance of 1024 becomes 500 thousandths.
    font.scale = 1000.0f / static_cast<float>(font.face.units_per_em);
  }
  // Drawing goes to the last page, so one must exist before the first call.
  w.new_page();
  return w;
}

void ReportWriter::new_page() {
  pages_.emplace_back();
  cursor_ = kTopCursor;
}

// Writes one line of text at a fixed place. The page is a parameter so that finish can go back and
// number the earlier pages; draw_line passes the last one.
void ReportWriter::draw_on(std::size_t page, float x, float y, std::string_view text, float size,
                           FontStyle style, float gray) {
  auto& font = fonts_[static_cast<std::size_t>(style)];
  std::string glyphs;
  for (char32_t c : characters(text)) {
    const std::uint16_t g = font.face.glyph(c);
    // Collected for the ToUnicode map that finish writes.
    font.used[g] = c;
    // Identity-H reads each code as two bytes, so a glyph id needs four digits: glyph 5 is 0005.
    fmt::format_to(std::back_inserter(glyphs), "{:04X}", g);
  }
  fmt::format_to(std::back_inserter(pages_[page]), "{} g\nBT\n/F{} {} Tf\n{} {} Td\n<{}> Tj\nET\n",
                 pdf_number(gray), static_cast<int>(style) + 1, pdf_number(size), pdf_number(x),
                 pdf_number(y), glyphs);
}

void ReportWriter::draw_line(float x, std::string_view text, float size, FontStyle font,
                             float gray) {
  draw_on(pages_.size() - 1, x, cursor_, text, size, font, gray);
}

// Measures with the Regular font only, which is the one that paragraphs, table cells and page
// numbers are drawn in. A glyph of 500 thousandths at size 10 is 5 wide.
float ReportWriter::text_width(std::string_view text, float size) const {
  const auto& font = fonts_[0];
  float sum = 0;
  for (char32_t c : characters(text)) sum += font.advance(font.face.glyph(c));
  return sum * size / 1000.0f;
}

// Fills each line with words for as long as they fit. The result has at least one line: an empty
// text gives one empty line, which still takes up height.
std::vector<std::string> ReportWriter::wrap_text(std::string_view text, float max_width,
                                                 float size) const {
  std::vector<std::string> lines;
  std::string current;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::string_view word = text.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    // A word that is too wide by itself is not split. With current empty it is accepted as it is
    // and gets a line of its own.
    if (!current.empty() && text_width(candidate, size) > max_width) {
      lines.push_back(std::move(current));
      current = std::string(word);
    } else {
      current = std::move(candidate);
    }
    // Tested after the word is placed, so the last word is not lost.
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  lines.push_back(std::move(current));
  return lines;
}

// PDF heights grow upward, so moving down the page lowers the cursor. Callers pass the height they
// are about to use.
void ReportWriter::break_page_if_below(float needed) {
  if (cursor_ - needed < kBottomLimit) new_page();
}

void ReportWriter::heading(std::string_view text) {
  // The heading uses 30 + 6 = 36 of these 48, so some room is left below it on the same page.
  break_page_if_below(48);
  cursor_ -= 30;
  draw_line(kLeftMargin, text, kHeadingSize, FontStyle::SemiBold, 0.08f);
  // The gray is set before the path is begun, since PDF allows no colour change between building a
  // path and painting it.
  fill_gray(0.85f);
  rule(kLeftMargin, cursor_ - 6, kTextWidth);
  fill();
  cursor_ -= 6;
}

void ReportWriter::paragraph(std::string_view text, float gray) {
  for (const auto& line : wrap_text(text, kTextWidth, kParagraphSize)) {
    // Tested for each line, so a long paragraph can run on to the next page.
    break_page_if_below(kParagraphLine);
    cursor_ -= kParagraphLine;
    draw_line(kLeftMargin, line, kParagraphSize, FontStyle::Regular, gray);
  }
}

// Draws the headers once, then each row as high as its tallest cell. Extra cells or headers
// without a column are passed over.
void ReportWriter::table(std::span<const TableColumn> columns, std::span<const std::string> headers,
                         std::span<const std::vector<std::string>> rows) {
  break_page_if_below(24);
  cursor_ -= 18;
  for (std::size_t i = 0; i < std::min(columns.size(), headers.size()); ++i)
    draw_line(kLeftMargin + columns[i].x, headers[i], kHeaderSize, FontStyle::SemiBold, 0.45f);
  for (const auto& row : rows) {
    const std::size_t cells = std::min(row.size(), columns.size());
    std::vector<std::vector<std::string>> wrapped;
    wrapped.reserve(cells);
    // Starts at 1, so a row without cells still takes one line.
    std::size_t most = 1;
    for (std::size_t i = 0; i < cells; ++i) {
      wrapped.push_back(wrap_text(row[i], columns[i].width, kCellSize));
      most = std::max(most, std::min(wrapped.back().size(), kMaxRowLines));
    }
    const float height = kCellLine * static_cast<float>(most);
    // The break comes before any cell is drawn, so all cells of the row start at the same height
    // on the same page. A row of three lines asks for 39 + 6 = 45.
    break_page_if_below(height + kRowGap);
    cursor_ -= kRowGap;
    const float top = cursor_;
    for (std::size_t i = 0; i < cells; ++i) {
      // Each cell starts again from the top of the row, since the cell before it moved the cursor
      // down.
      cursor_ = top;
      for (const auto& line : wrapped[i]) {
        cursor_ -= kCellLine;
        draw_line(kLeftMargin + columns[i].x, line, kCellSize, FontStyle::Regular, 0.12f);
      }
    }
    // The last cell may be shorter than the tallest, so the cursor is set from the row's height.
    cursor_ = top - height;
  }
}

// Adds a thin rectangle to the page's path with (x, y) as its lower left corner. Nothing shows
// until fill is called.
void ReportWriter::rule(float x, float y, float width) {
  fmt::format_to(std::back_inserter(pages_.back()), "{} {} {} {} re\n", pdf_number(x),
                 pdf_number(y), pdf_number(width), pdf_number(kRuleHeight));
}

void ReportWriter::fill_gray(float gray) { pages_.back() += pdf_number(gray) + " g\n"; }

void ReportWriter::fill() { pages_.back() += "f\n"; }

// ---- The file

std::string ReportWriter::finish() && {
  const std::size_t n = pages_.size();
  // The total is known only now, so the numbers are added last. This must also come before the
  // fonts are written, because drawing the digits adds to the used glyphs.
  for (std::size_t page = 0; page < n; ++page) {
    const std::string text = fmt::format("{} of {}", page + 1, n);
    // Taking the text's width off the right edge aligns the numbers to the right. Both uses of
    // size 8 must agree.
    draw_on(page, kPageNumberRight - text_width(text, 8), kPageNumberBaseline, text, 8,
            FontStyle::Regular, 0.55f);
  }

  // 1 the catalog, 2 the page tree, two for each page, five for each font.
  const std::size_t first_font = 3 + 2 * n;
  // Gives an object's number before it is written, so the objects below must be added in exactly
  // this order: 0 the font, 1 its CIDFont, 2 the descriptor, 3 the font file, 4 the ToUnicode map.
  // An object added between them would shift the later references.
  auto font_object = [&](std::size_t font, std::size_t part) {
    return first_font + 5 * font + part;
  };

  PdfFile pdf;
  // Added first, so it is object 1, the root named in the last line.
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t page = 0; page < n; ++page)
    kids += fmt::format("{}{} 0 R", page ? " " : "", 3 + 2 * page);
  pdf.object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (std::size_t page = 0; page < n; ++page) {
    pdf.object(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R "
                    "/Resources << /Font << /F1 {} 0 R /F2 {} 0 R >> >> >>",
                    pdf_number(kPageWidth), pdf_number(kPageHeight), 4 + 2 * page,
                    font_object(0, 0), font_object(1, 0)));
    std::string_view content = pages_[page];
    // stream puts its own line feed before endstream.
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    pdf.stream("", content);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const ReportFont& font = fonts_[i];
    const FontFace& face = font.face;
    pdf.object(
        fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H "
                    "/DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>",
                    font.name, font_object(i, 1), font_object(i, 4)));
    // The outlines are CFF in an OpenType file: a CIDFontType0 whose CIDs are glyph ids.
    std::string widths;
    // One width for each glyph id from 0 up, with a line break after every 16 to keep the lines
    // short.
    for (std::size_t g = 0; g < face.advances.size(); ++g)
      widths += (g == 0        ? ""
                 : g % 16 == 0 ? "\n"
                               : " ") +
                pdf_number(font.advance(static_cast<std::uint16_t>(g)));
    pdf.object(
        fmt::format("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /{} "
                    "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                    "/FontDescriptor {} 0 R /DW 0 /W [0 [{}]] >>",
                    font.name, font_object(i, 2), widths));
    // The descriptor wants thousandths of the em, not the font's own units.
    auto scaled = [&](int v) { return pdf_number(static_cast<float>(v) * font.scale); };
    const std::string cap = face.cap_height ? scaled(*face.cap_height) : "700";
    pdf.object(fmt::format(
        "<< /Type /FontDescriptor /FontName /{} /Flags 32 /FontBBox [{} {} {} {}] /ItalicAngle 0 "
        "/Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile3 {} 0 R >>",
        font.name, scaled(face.bbox[0]), scaled(face.bbox[1]), scaled(face.bbox[2]),
        scaled(face.bbox[3]), scaled(face.ascender), scaled(face.descender), cap,
        font_object(i, 3)));
    // The whole font file is embedded, not just the glyphs used.
    pdf.stream(" /Subtype /OpenType",
               std::string_view(reinterpret_cast<const char*>(font.data.data()), font.data.size()));
    pdf.stream("", to_unicode_cmap(font.used));
  }
  return std::move(pdf).finish(1);
}

}  // namespace tavrin::accounts
