#pragma once
// The ring's lines on standard error.
#include <string_view>

namespace tavrin::ring {

// Writes "tavrin: {line}\n" on standard error.
void say(std::string_view line);

}  // namespace tavrin::ring
