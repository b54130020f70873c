#pragma once
// The entry of the node program: parse, set up logging and priority, settle the data directory,
// run one command, and give the exit status.
#include <filesystem>

#include "tavrin/cli/records.hpp"

namespace tavrin::cli {

// 0 on success, 2 on a bad command line (or a missing piece of the program), 1 on any other failure.
int run_node_program(int argc, char** argv);

// "tavrin/node.key" in the user's data folder.
std::filesystem::path default_node_key_path();

}  // namespace tavrin::cli
