#pragma once
// The entry of the node program: parse, set up logging and priority, settle the data directory,
// run one command through the part that owns it, and give the exit status.
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::app {

// 0 on success, 2 on a bad command line (or a missing piece of the program), 1 on any other
// failure.
int run_node_program(int argc, char** argv);

// The process priority that TAVRIN_PRIORITY asks of `ring` and `serve`: "normal" leaves it, "idle"
// is the lowest, anything else (unset included) below normal.
platform::Priority priority_for(const char* value);

}  // namespace tavrin::app
