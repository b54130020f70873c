// The QR code of a join ticket and the prompt that confirms a new device.
#include "tavrin/joining/terminal_text.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>

#include "tavrin/common/trim.hpp"

namespace tavrin::joining {

// Packs two module rows into each text line with half blocks, as a terminal cell is about twice as
// tall as wide. A 21-module code with its margin is 29 wide and takes 15 lines. A failed encoding
// gives an empty string.
std::string qr_text(std::string_view text) {
  // The encoder needs a terminated string, which a view does not promise.
  std::string input(text);
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int w = code->width, quiet = 4, size = w + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    // Only the lowest bit holds the colour; libqrencode uses the others for the module's role.
    return (code->data[y * w + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      // The size is odd, so the last line has no lower row and it counts as light.
      bool top = dark(x, y), bottom = y + 1 < size && dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

std::string qr_svg(std::string_view text) {
  std::string input(text);
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int w = code->width, quiet = 4, across = w + 2 * quiet;
  // Rounds up so the image is at least 240 pixels wide: 29 modules give 9 pixels each and a side
  // of 261.
  const int px = std::max(1, (240 + across - 1) / across);
  const int side = across * px;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
      "{0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path "
      "fill=\"#000\" d=\"",
      side);
  // Each dark module is one closed square in a single path; with 9-pixel modules the top left one
  // is "M36 36h9v9h-9z".
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      if ((code->data[y * w + x] & 1) != 0)
        out += fmt::format("M{} {}h{}v{}h-{}z", (x + quiet) * px, (y + quiet) * px, px, px, px);
  out += "\"/></svg>";
  QRcode_free(code);
  return out;
}

void print_join_invitation(std::string_view ticket_text, std::ostream& out) {
  out << qr_text(ticket_text) << "\n";
  out << fmt::format("On the new device run:\n\n  tavrin-node join {}\n\n", ticket_text);
}

// Numbers start at 1, so 0 and values above 6 give a dash.
std::string platform_display_name(std::uint32_t p) {
  static const char* kNames[] = {"Linux", "Windows", "macOS", "Android", "iOS", "Browser"};
  return p >= 1 && p <= 6 ? kNames[p - 1] : "\u2014";
}

bool confirm_join_symbols(std::string_view device_name, std::uint32_t platform,
                          std::string_view symbol_line, std::istream& in, std::ostream& out) {
  out << "\n";
  out << fmt::format("{} ({}) asks to join.\n", device_name, platform_display_name(platform));
  out << fmt::format("Its screen shows:  {}\n", symbol_line);
  out << "Do the symbols match? [y/N] ";
  out.flush();
  std::string line;
  // End of input means no, though a last line without a newline still counts.
  if (!std::getline(in, line)) return false;
  std::string_view answer = trim_unicode(line);
  return answer == "y" || answer == "Y";
}

}  // namespace tavrin::joining
