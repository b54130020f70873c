// tavrin-node: the agent that runs on every device.
#include "tavrin/cli/entry.hpp"

int main(int argc, char** argv) { return tavrin::cli::run_node_program(argc, argv); }
