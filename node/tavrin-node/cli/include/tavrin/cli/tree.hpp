#pragma once
// The command tree of tavrin-node: declaring it, parsing a command line with it, and reading the
// typed `Cli` record out of the result.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/cli/records.hpp"

namespace tavrin::cli {

inline constexpr const char* kProgramName = "tavrin-node";
inline constexpr const char* kAgentVersion = "0.1.0";

// What parsing ended with: a record to run, or an exit status (0 after help or version, 2 after a
// bad command line) with the texts already written to `out` and `err`.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// `args` holds the arguments after the program's path.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

// The help screen of a command, named by its path from the root ({} for the root itself).
std::string help_text(const std::vector<std::string>& path);

// Every command path of the tree, the root first, in declaration order.
std::vector<std::vector<std::string>> command_paths();

}  // namespace tavrin::cli
