// tavrin-node: the agent that runs on every device.
#include "tavrin/cli/entry.hpp"
#include "tavrin/joining/commands.hpp"

int main(int argc, char** argv) {
  tavrin::joining::install_cluster_commands();
  return tavrin::cli::run_node_program(argc, argv);
}
