#pragma once
// The commands whose bodies later parts of the node bring: each one reports which piece it waits for.
#include <string_view>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::commands {

// "`<command>` does not work in this build yet: it comes with <piece>", of kind NotBuilt.
Error not_built(std::string_view command, std::string_view piece);
// The error of a command of the tree that no part of this build answers, naming the piece it waits for.
Error not_built(const cli::CliCommand& command);

}  // namespace tavrin::commands
