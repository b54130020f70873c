// The report page writer: wrapping, page breaks, headings, table rows, glyphs and page numbers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavrin/accounts/report_writer.hpp"

using namespace tavrin::accounts;

namespace {

ReportWriter writer() {
  auto w = ReportWriter::make();
  EXPECT_TRUE(w) << w.error().message;
  return std::move(*w);
}

// The glyph string of a text as draw_line writes it.
std::string glyph_hex(const ReportWriter& w, FontStyle style, std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += fmt::format("{:04X}", w.font(style).face.glyph(c));
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    const auto v = static_cast<std::uint32_t>(c);
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return out;
}

bool has(const std::string& content, const std::string& part) {
  return content.find(part) != std::string::npos;
}

}  // namespace

TEST(ReportWriter, NumbersAreShortAndPlain) {
  const std::pair<float, const char*> cases[] = {
      {786, "786"}, {771.5f, "771.5"},    {0.08f, "0.08"},    {0, "0"},
      {-0.0f, "0"}, {1e-7f, "0.0000001"}, {-241.5f, "-241.5"}};
  for (auto [value, text] : cases) EXPECT_EQ(pdf_number(value), text) << value;
}

TEST(ReportWriter, WrapsAtSpacesAndKeepsEmptyWords) {
  auto w = writer();
  const float size = 10;
  // A text always gives a line; a word wider than the width stands alone, unbroken.
  EXPECT_EQ(w.wrap_text("", 100, size), std::vector<std::string>{""});
  const float word = w.text_width("wwwwwwwwww", size);
  EXPECT_EQ(w.wrap_text("a wwwwwwwwww b", word / 2, size),
            (std::vector<std::string>{"a", "wwwwwwwwww", "b"}));
  EXPECT_EQ(w.wrap_text("one two three", 1000, size), std::vector<std::string>{"one two three"});
  EXPECT_EQ(w.wrap_text("one two three", w.text_width("one two t", size), size),
            (std::vector<std::string>{"one two", "three"}));
  // Two spaces give an empty middle word: it joins the line before ("alpha" + space + "").
  const float fits = w.text_width("alpha  ", size) + 0.01f;
  ASSERT_LT(fits, w.text_width("alpha  beta", size));
  EXPECT_EQ(w.wrap_text("alpha  beta", fits, size), (std::vector<std::string>{"alpha ", "beta"}));
  EXPECT_EQ(w.wrap_text("alpha  beta", 1000, size), std::vector<std::string>{"alpha  beta"});
  // Wrapping never splits where the whole fits exactly.
  EXPECT_EQ(w.wrap_text("alpha beta", w.text_width("alpha beta", size), size),
            std::vector<std::string>{"alpha beta"});
}

TEST(ReportWriter, ParagraphContinuesOnANewPage) {
  auto w = writer();
  // Three words, each wider than the text width: three lines. From 105 the lines at 90.5 and 76
  // stay on the first page; the third would pass 76 and starts page 2 at 771.5.
  const std::string word(300, 'w');
  w.set_cursor(105);
  w.paragraph(word + " " + word + " " + word, 0.3f);
  ASSERT_EQ(w.page_count(), 2u);
  EXPECT_TRUE(has(w.page_content(0), "56 90.5 Td"));
  EXPECT_TRUE(has(w.page_content(0), "56 76 Td"));
  EXPECT_TRUE(has(w.page_content(1), "0.3 g\nBT\n/F1 10 Tf\n56 771.5 Td"));
  EXPECT_EQ(w.cursor(), 771.5f);
}

TEST(ReportWriter, HeadingBreaksBelow124) {
  auto w = writer();
  w.set_cursor(124);
  w.heading("Stays");
  EXPECT_EQ(w.page_count(), 1u);
  EXPECT_TRUE(has(w.page_content(0), "0.08 g\nBT\n/F2 13 Tf\n56 94 Td"));
  EXPECT_TRUE(has(w.page_content(0), "0.85 g\n56 88 483 0.6 re\nf\n"));
  EXPECT_EQ(w.cursor(), 88);

  w.set_cursor(123.5f);
  w.heading("Moves");
  ASSERT_EQ(w.page_count(), 2u);
  EXPECT_TRUE(has(w.page_content(1), "56 756 Td"));
  EXPECT_TRUE(has(w.page_content(1), "56 750 483 0.6 re"));
}

TEST(ReportWriter, TableRowsTakeTheirTallestCell) {
  auto w = writer();
  const float column = w.text_width("wwww", 9) + 0.5f;  // one word a line
  const TableColumn columns[] = {{0, column}, {100, column}, {200, column}};
  const std::string headers[] = {"A", "B", "C"};
  const std::vector<std::vector<std::string>> rows = {{"wwww wwww wwww", "wwww", "wwww wwww"},
                                                      {"x", "y", "z", "no column"}};
  w.table(columns, headers, rows);
  const std::string& page = w.page_content(0);
  // Headers at 768; the first row's top is 762 and its cells run 749, 736, 723 / 749 / 749, 736.
  EXPECT_TRUE(has(page, "0.45 g\nBT\n/F2 8 Tf\n156 768 Td"));
  for (const char* at : {"56 749 Td", "56 736 Td", "56 723 Td", "156 749 Td", "256 736 Td"})
    EXPECT_TRUE(has(page, at)) << at;
  EXPECT_FALSE(has(page, "156 736 Td"));
  // The row is 39 high; the next one's top is 45 lower (717) and its line at 704.
  EXPECT_TRUE(has(page, "56 704 Td"));
  EXPECT_TRUE(has(page, "256 704 Td"));
  EXPECT_EQ(w.cursor(), 704);

  // A row that does not fit above the bottom limit moves whole to a new page.
  w.set_cursor(120);
  w.table(columns, headers, std::vector<std::vector<std::string>>{{"wwww wwww wwww wwww"}});
  ASSERT_EQ(w.page_count(), 2u);
  EXPECT_TRUE(has(w.page_content(1), "56 767 Td"));  // 786 - 6 - 13
  EXPECT_EQ(w.cursor(), 786 - 6 - 52);
}

TEST(ReportWriter, GlyphsAndTheirCharacters) {
  auto w = writer();
  // Characters that Inter lacks are glyph 0; the map keeps the last one drawn.
  w.draw_line(56, "\u2603\u2604", 10, FontStyle::Regular, 0);
  EXPECT_TRUE(has(w.page_content(0), "<00000000> Tj"));
  EXPECT_EQ(w.font(FontStyle::Regular).used.at(0), U'\u2604');
  EXPECT_FALSE(w.font(FontStyle::SemiBold).used.contains(0));

  // Two characters on one glyph: the one drawn last is the glyph's character.
  const auto& glyphs = w.font(FontStyle::SemiBold).face.glyphs;
  std::map<std::uint16_t, char32_t> first;
  std::pair<char32_t, char32_t> shared{};
  for (auto [c, g] : glyphs) {
    if (g == 0 || c >= 0x10000) continue;
    auto [it, fresh] = first.emplace(g, c);
    if (!fresh) {
      shared = {it->second, c};
      break;
    }
  }
  ASSERT_NE(shared.first, 0u) << "the font maps no two characters to one glyph";
  const std::string both = utf8(std::u32string{shared.second, shared.first});
  w.draw_line(56, both, 10, FontStyle::SemiBold, 0);
  const std::uint16_t glyph = w.font(FontStyle::SemiBold).face.glyph(shared.first);
  EXPECT_EQ(w.font(FontStyle::SemiBold).used.at(glyph), shared.first);

  // The ToUnicode maps of the file say the same, in UTF-16BE (a surrogate pair beyond U+FFFF).
  w.draw_line(56, "\U0001F600", 10, FontStyle::SemiBold, 0);
  const std::string pdf = std::move(w).finish();
  EXPECT_TRUE(has(pdf, "<0000> <2604>\n"));
  EXPECT_TRUE(has(
      pdf, fmt::format("<{:04X}> <{:04X}>\n", glyph, static_cast<std::uint32_t>(shared.first))));
}

TEST(ReportWriter, PagesAreNumberedAtTheFoot) {
  auto w = writer();
  w.new_page();
  w.new_page();
  std::vector<std::string> expected;
  for (int n = 1; n <= 3; ++n) {
    const std::string text = fmt::format("{} of 3", n);
    std::u32string wide(text.begin(), text.end());
    expected.push_back(fmt::format("0.55 g\nBT\n/F1 8 Tf\n{} 36 Td\n<{}> Tj\nET",
                                   pdf_number(539 - w.text_width(text, 8)),
                                   glyph_hex(w, FontStyle::Regular, wide)));
  }
  const std::string pdf = std::move(w).finish();
  // Each page's content stream ends with its number, and no other page has it.
  for (const auto& number : expected) {
    EXPECT_TRUE(has(pdf, number + "\nendstream")) << number;
  }
  EXPECT_TRUE(has(pdf, "/Count 3"));
  EXPECT_TRUE(has(pdf, "/Kids [3 0 R 5 0 R 7 0 R]"));
  // Fonts follow the pages: 9 to 13 Regular, 14 to 18 SemiBold.
  EXPECT_TRUE(has(pdf, "/F1 9 0 R /F2 14 0 R"));
  EXPECT_TRUE(has(pdf,
                  "9 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /Inter /Encoding /Identity-H "
                  "/DescendantFonts [10 0 R] /ToUnicode 13 0 R >>"));
  EXPECT_TRUE(has(pdf, "/BaseFont /Inter-SemiBold"));
  EXPECT_TRUE(pdf.starts_with("%PDF-1.7\n"));
  EXPECT_TRUE(has(pdf, "trailer\n<< /Size 19 /Root 1 0 R >>"));
}

TEST(ReportWriter, FontsThatDoNotParseStopTheReport) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  auto bad = ReportWriter::make(junk, inter_font_file(FontStyle::SemiBold));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Inter is a font");
  EXPECT_FALSE(ReportWriter::make({}, {}));
}
