// The built-in model catalogue as `model catalog` prints it.
#include "tavrin/commands/catalog.hpp"
#include "tavrin/commands/progress.hpp"

#include <fmt/format.h>

#include <ostream>

#include "tavrin/models/catalog.hpp"

namespace tavrin::commands {

// Prints every built-in model as a heading line, an indented line per quantization beneath it and
// a closing hint on how to download one. Sizes go through format_bytes, so they read in the same
// decimal units as the progress lines.
std::string catalog_size_text(std::uint64_t bytes) { return format_bytes(bytes); }

void print_model_catalog(std::ostream& out) {
  for (const auto& m : models::builtin_catalog()) {
    out << fmt::format("{} \u2014 {:.0f}B parameters, {:.0f}B for a token; {} ({})\n", m.name,
                       m.total_params_b, m.active_params_b, m.license, m.repo);
    for (const auto& q : m.quants) {
      // One part adds nothing; three add ", 3 files".
      std::string parts = q.parts > 1 ? fmt::format(", {} files", q.parts) : std::string();
      out << fmt::format("  {:<12} {:>9}{}\n", q.name, catalog_size_text(q.bytes), parts);
    }
  }
  out << "Download one with: tavrin-node model pull <a part of its name> --quant <quantization>\n";
}

}  // namespace tavrin::commands
