/*
 * Writes what the command line shows a person: a join ticket as a QR code with the command to
 * type, the question whether the join symbols match, and the models on offer with their sizes. The
 * printers write to the stream they are handed, so the caller chooses where the text goes. The
 * catalog is a fixed table, built on first use and then shared.
 */
#include "tavrin/cli/print.hpp"

#include <qrencode.h>
#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <string>

#include "text.hpp"

namespace tavrin::cli {

// Draws two rows of modules in one text line by means of half blocks. The smallest code has 21
// modules a side; with the border of 4 on both sides that makes 29 rows, hence 15 text lines, the
// last with an empty lower half. An empty result means that the library could not encode the text.
std::string qr_text(std::string_view text) {
  std::string input(text);
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return {};
  const int w = code->width, quiet = 4, size = w + 2 * quiet;
  // Takes coordinates that include the border; everything outside the code is light. Only the
  // lowest bit of a module's byte is its color, the other bits describe its role.
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (code->data[y * w + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y), bottom = y + 1 < size && dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

void print_join_invitation(std::string_view ticket_text, std::ostream& out) {
  out << qr_text(ticket_text) << "\n";
  out << fmt::format("On the new device run:\n\n  tavrin-node join {}\n\n", ticket_text);
}

// Numbers start at 1: 1 gives Linux, 6 gives Browser, while 0 or 7 gives a dash.
std::string platform_display_name(std::uint32_t p) {
  static const char* kNames[] = {"Linux", "Windows", "macOS", "Android", "iOS", "Browser"};
  return p >= 1 && p <= 6 ? kNames[p - 1] : "\u2014";
}

// Consent must be explicit. End of input, an empty line or even "yes" counts as a refusal; only a
// single y or Y, trimmed of space around it, agrees.
bool confirm_join_symbols(std::string_view device_name, std::uint32_t platform, std::string_view symbol_line,
                          std::istream& in, std::ostream& out) {
  out << "\n";
  out << fmt::format("{} ({}) asks to join.\n", device_name, platform_display_name(platform));
  out << fmt::format("Its screen shows:  {}\n", symbol_line);
  out << "Do the symbols match? [y/N] ";
  out.flush();
  std::string line;
  if (!std::getline(in, line)) return false;
  std::string_view answer = trim_unicode(line);
  return answer == "y" || answer == "Y";
}

const std::vector<CatalogModelRow>& model_catalog() {
  static const std::vector<CatalogModelRow> rows = {
      {"Granite 3.1 3B-A800M Instruct", "bartowski/granite-3.1-3b-a800m-instruct-GGUF", "granite-3.1-3b-a800m-instruct",
       "Apache-2.0", 3.3, 0.8,
       {{"Q2_K", 1241368128}, {"Q3_K_M", 1611187776}, {"Q4_0", 1891747392}, {"Q4_K_M", 2016888384},
        {"Q5_K_M", 2355054144}, {"Q6_K", 2714355264}, {"Q8_0", 3512781440}}},
      {"Qwen3 Coder 30B-A3B Instruct", "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF", "Qwen3-Coder-30B-A3B-Instruct",
       "Apache-2.0", 30.5, 3.3,
       {{"UD-TQ1_0", 8005213344}, {"UD-IQ1_S", 8914328736}, {"UD-Q2_K_XL", 11788590240}, {"UD-Q4_K_XL", 17665334432},
        {"Q4_K_M", 18556689568}, {"Q8_0", 32483935392}}},
      {"Qwen3 30B-A3B Instruct 2507", "unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF", "Qwen3-30B-A3B-Instruct-2507",
       "Apache-2.0", 30.5, 3.3,
       {{"UD-TQ1_0", 8094142880}, {"UD-IQ1_S", 9045725600}, {"UD-Q2_K_XL", 11787538848}, {"UD-Q4_K_XL", 17690497440},
        {"Q4_K_M", 18556686752}, {"Q8_0", 32483932576}}},
      {"GLM-4.7 Flash", "unsloth/GLM-4.7-Flash-GGUF", "GLM-4.7-Flash", "MIT", 30, 3,
       {{"UD-TQ1_0", 8331004256}, {"UD-IQ1_S", 9247983968}, {"UD-Q2_K_XL", 11888759136}, {"UD-Q4_K_XL", 17520169312},
        {"Q4_K_M", 18312339808}, {"Q8_0", 31842799968}}},
      {"Qwen3 235B-A22B Instruct 2507", "unsloth/Qwen3-235B-A22B-Instruct-2507-GGUF", "Qwen3-235B-A22B-Instruct-2507",
       "Apache-2.0", 235, 22,
       {{"UD-Q2_K_XL", 88767695488, 2}, {"UD-Q4_K_XL", 134329371392, 3}, {"Q4_K_M", 142154074880, 3},
        {"Q8_0", 249940106336, 6}}},
      {"DeepSeek V3.1", "unsloth/DeepSeek-V3.1-GGUF", "DeepSeek-V3.1", "MIT", 671, 37,
       {{"UD-TQ1_0", 170499768256}, {"UD-IQ1_S", 192314343808, 4}, {"UD-Q2_K_XL", 255725077088, 6},
        {"UD-Q4_K_XL", 386913043296, 8}, {"Q4_K_M", 405398012928, 9}, {"Q8_0", 713286520224, 15}}},
      {"Kimi K2 Instruct 0905", "unsloth/Kimi-K2-Instruct-0905-GGUF", "Kimi-K2-Instruct-0905", "Modified MIT", 1000, 32,
       {{"UD-TQ1_0", 248609739776, 6}, {"UD-IQ1_S", 281904124992, 6}, {"UD-Q2_K_XL", 383572153632, 8},
        {"UD-Q4_K_XL", 588117530560, 13}, {"Q4_K_M", 621245224864, 13}, {"Q8_0", 1091053886240, 23}}},
  };
  return rows;
}

// Units are decimal: 1241368128 bytes read "1.24 GB". The unit is picked before rounding, so
// 999999999 bytes still take the middle branch and read "1000.0 MB".
std::string catalog_size_text(std::uint64_t bytes) {
  double b = static_cast<double>(bytes);
  if (bytes >= 1000000000ull) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes >= 1000000ull) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.0f} KB", b / 1e3);
}

void print_model_catalog(std::ostream& out) {
  for (const auto& m : model_catalog()) {
    // Counts are rounded to whole billions: 3.3 and 0.8 print as 3B and 1B.
    out << fmt::format("{} \u2014 {:.0f}B parameters, {:.0f}B for a token; {} ({})\n", m.name, m.total_params_b,
                       m.active_params_b, m.license, m.repo);
    for (const auto& q : m.quants) {
      std::string parts = q.parts > 1 ? fmt::format(", {} files", q.parts) : std::string();
      out << fmt::format("  {:<12} {:>9}{}\n", q.name, catalog_size_text(q.bytes), parts);
    }
  }
  out << "Download one with: tavrin-node model pull <a part of its name> --quant <quantization>\n";
}

}  // namespace tavrin::cli
