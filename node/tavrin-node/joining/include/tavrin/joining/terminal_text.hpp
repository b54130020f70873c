#pragma once
// Terminal texts of joining: a join ticket as a QR code and the prompt that confirms a new device.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::joining {

// The QR code (level M, smallest version) of a text, drawn with half blocks and a quiet zone of
// four modules; empty when the text does not fit any version.
std::string qr_text(std::string_view text);

// The same code as an SVG image: black modules on white, a quiet zone of four modules, square
// modules of whole pixels, at least 240 pixels wide; empty when the text does not fit any version.
std::string qr_svg(std::string_view text);

// The QR code of the ticket text, then the command to type on the new device.
void print_join_invitation(std::string_view ticket_text, std::ostream& out);

// Shows who asks to join and the symbols, and reads the answer: yes only for "y" or "Y".
bool confirm_join_symbols(std::string_view device_name, std::uint32_t platform,
                          std::string_view symbol_line, std::istream& in, std::ostream& out);
// "Linux", "Windows", ... or an em dash.
std::string platform_display_name(std::uint32_t platform);

}  // namespace tavrin::joining
