// tavrin-node: the agent that runs on every device.
#include "tavrin/cli/entry.hpp"
#include "tavrin/joining/commands.hpp"
#include "tavrin/ring/command.hpp"

int main(int argc, char** argv) {
  tavrin::joining::install_cluster_commands();
  tavrin::ring::install_ring_command();
  return tavrin::cli::run_node_program(argc, argv);
}
