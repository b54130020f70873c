// The errors of the commands that this build does not have yet.
#include "tavrin/commands/not_built.hpp"

#include <fmt/format.h>

#include <string>

namespace tavrin::commands {

Error not_built(std::string_view command, std::string_view piece) {
  return Error(ErrorKind::NotBuilt, fmt::format("`{}` does not work in this build yet: it comes with {}", command, piece));
}

Error not_built(const cli::CliCommand& command) {
  std::string_view name = cli::kCommandNames[command.index()];
  std::string_view piece = "the node service";
  if (name == "model") piece = "the model commands";
  return not_built(name, piece);
}

}  // namespace tavrin::commands
