// Terminal output: a ticket's QR code read back by a real decoder, and the join prompt.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/joining/terminal_text.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::joining;

namespace {

// The modules of a drawn QR code, quiet zone included: true for dark.
std::vector<std::vector<bool>> modules_of(const std::string& drawn) {
  // A drawn line yields two rows of modules, one from the upper and one from the lower halves of
  // its characters.
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(drawn);
  for (std::string line; std::getline(lines, line);) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      // The block characters U+2580, U+2584 and U+2588 take three bytes each in UTF-8, so a step
      // of three lands on the next character. A full block darkens both halves, the other two
      // darken one.
      std::string ch = line.substr(i, 3);
      i += 3;
      top.push_back(ch == "\u2588" || ch == "\u2580");
      bottom.push_back(ch == "\u2588" || ch == "\u2584");
    }
    // The row count is therefore even: 15 drawn lines give 30 rows, one more than the 29 of the
    // smallest symbol.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

std::string decode_with_zbar(const std::vector<std::vector<bool>>& modules) {
  tavrin::test_support::TempFolder dir;
  auto file = dir / "code.pbm";
  {
    // Each module becomes 6 by 6 pixels, so 29 modules make an image 174 pixels wide. The width
    // comes from the first row, so the grid must not be empty and its rows must be equally long.
    const int scale = 6;
    // The inner block ends the stream's life, which flushes and closes the file before zbarimg
    // opens it.
    std::ofstream out(file);
    out << "P1\n" << modules[0].size() * scale << " " << modules.size() * scale << "\n";
    for (const auto& row : modules)
      for (int s = 0; s < scale; ++s) {
        for (bool dark : row)
          for (int k = 0; k < scale; ++k) out << (dark ? "1 " : "0 ");
        out << "\n";
      }
  }
  // If zbarimg is not installed, its output is empty and the caller's comparison with the expected
  // text fails.
  std::string cmd = "zbarimg --raw -q " + file.string() + " 2>/dev/null";
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

TEST(Printing, TicketQrCodeDecodesToTheTicket) {
  const std::string ticket =
      "TAVRIN:"
      "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPIYTEMZUGU3DOOBZGBQWEY3EMVTGO2DJNJVWY3LON5YHC4TTORVX"
      "MZLBMJRWIZLGM5UA";
  std::ostringstream out;
  print_join_invitation(ticket, out);
  std::string printed = out.str();
  auto tail = "On the new device run:\n\n  tavrin-node join " + ticket + "\n\n";
  ASSERT_TRUE(printed.ends_with(tail));
  // The extra one drops the character between the drawing and the tail, as qr_text ends without a
  // line break.
  std::string drawn = printed.substr(0, printed.size() - tail.size() - 1);
  auto modules = modules_of(drawn);
  ASSERT_FALSE(modules.empty());
  // Four light modules around the symbol on every side.
  for (int r = 0; r < 4; ++r)
    for (bool m : modules[static_cast<std::size_t>(r)]) EXPECT_FALSE(m);
  EXPECT_EQ(decode_with_zbar(modules), ticket);
}

TEST(Printing, SmallestSymbolSize) {
  // A short text fits version 1: 21 modules and the quiet zone make 29 columns and 15 rows, the
  // last row with light lower halves.
  std::string drawn = qr_text("TAVRIN:AB");
  std::vector<std::string> rows;
  std::istringstream lines(drawn);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 15u);
  auto modules = modules_of(drawn);
  EXPECT_EQ(modules[0].size(), 29u);
  for (bool m : modules.back()) EXPECT_FALSE(m);
  EXPECT_FALSE(drawn.ends_with("\n"));
  // The 30th row is only the lower half of the last line. Without it the grid is the 29 by 29
  // square of the symbol and its quiet zone.
  EXPECT_EQ(decode_with_zbar(std::vector(modules.begin(), modules.end() - 1)), "TAVRIN:AB");
  // Lower-case letters need the QR byte mode, whose largest symbol holds 2953 bytes, so 8000 do
  // not fit and the result is empty.
  EXPECT_EQ(qr_text(std::string(8000, 'x')), "");
}

TEST(Printing, TicketQrImageDecodesToTheTicket) {
  const std::string ticket =
      "TAVRIN:"
      "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPIYTEMZUGU3DOOBZGBQWEY3EMVTGO2DJNJVWY3LON5YHC4TTORVX"
      "MZLBMJRWIZLGM5UA";
  // The long and the short text need symbols of different sizes, so the scaling below is checked
  // for both.
  for (const std::string& text : {ticket, std::string("TAVRIN:AB")}) {
    const std::string svg = qr_svg(text);
    int side = 0;
    ASSERT_EQ(
        std::sscanf(svg.c_str(), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\"", &side),
        1)
        << svg;
    EXPECT_GE(side, 240);
    // The dark modules are squares "M x yh p v p h -p z" of one whole size; read them back into a
    // grid.
    const auto d = svg.find(" d=\"");
    ASSERT_NE(d, std::string::npos);
    // Skips the four characters of the match itself, so that reading starts at the first "M".
    std::istringstream path(svg.substr(d + 4));
    std::vector<std::pair<int, int>> squares;
    int px = 0;
    // The loop ends at the first character that is not "M", such as the quote that closes the
    // attribute.
    for (char m; path >> m && m == 'M';) {
      int x = 0, y = 0, w = 0, h = 0, back = 0;
      char c1 = 0, c2 = 0, c3 = 0, z = 0;
      path >> x >> y >> c1 >> w >> c2 >> h >> c3 >> back >> z;
      ASSERT_TRUE(c1 == 'h' && c2 == 'v' && c3 == 'h' && z == 'z' && w == h && back == -w);
      px = w;
      squares.emplace_back(x, y);
    }
    ASSERT_GT(px, 0);
    ASSERT_EQ(side % px, 0);
    const auto across = static_cast<std::size_t>(side / px);
    // The module size is 240 divided by the module count, rounded up: 29 modules give 268 / 29 = 9
    // pixels and a side of 261.
    EXPECT_EQ(px, (240 + static_cast<int>(across) - 1) / static_cast<int>(across));
    std::vector<std::vector<bool>> modules(across, std::vector<bool>(across, false));
    for (auto [x, y] : squares)
      modules[static_cast<std::size_t>(y / px)][static_cast<std::size_t>(x / px)] = true;
    // Index 3 is the innermost of the four light lines at the top and at the left.
    for (std::size_t i = 0; i < across; ++i)
      EXPECT_FALSE(modules[3][i] || modules[i][3]);  // the quiet zone
    EXPECT_EQ(decode_with_zbar(modules), text);
  }
  EXPECT_EQ(qr_svg(std::string(8000, 'x')), "");
}

TEST(Printing, JoinPromptAnswers) {
  struct Case {
    std::string typed;
    bool yes;
  };
  // Spaces after the letter are ignored, but a longer word is a no. The last case is input that
  // ends before anything is typed.
  const Case cases[] = {{"Y   \n", true}, {"y\n", true}, {"yes\n", false},
                        {"n\n", false},   {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.typed);
    std::ostringstream out;
    EXPECT_EQ(confirm_join_symbols("laptop", 1, "a b   c d", in, out), c.yes) << c.typed;
    EXPECT_EQ(out.str(),
              "\nlaptop (Linux) asks to join.\nIts screen shows:  a b   c d\nDo the symbols match? "
              "[y/N] ");
  }
  // A platform number of 0 shows as a dash (U+2014) where 1 shows as Linux.
  std::istringstream in("y\n");
  std::ostringstream out;
  confirm_join_symbols("phone", 0, "s", in, out);
  EXPECT_NE(out.str().find("phone (\u2014) asks"), std::string::npos);
}
