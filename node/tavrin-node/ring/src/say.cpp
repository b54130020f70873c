// The ring's lines on standard error.
#include "tavrin/ring/say.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace tavrin::ring {

void say(std::string_view line) {
  auto text = fmt::format("tavrin: {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::ring
