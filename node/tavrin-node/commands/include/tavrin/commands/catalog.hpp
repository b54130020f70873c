#pragma once
// The built-in model catalogue as `model catalog` prints it.
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tavrin::commands {

// "1.24 GB", "1.0 MB", "1000 KB".
std::string catalog_size_text(std::uint64_t bytes);
void print_model_catalog(std::ostream& out);

}  // namespace tavrin::commands
