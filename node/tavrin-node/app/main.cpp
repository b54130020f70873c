// tavrin-node: the agent that runs on every device.
#include "tavrin/app/program.hpp"

int main(int argc, char** argv) { return tavrin::app::run_node_program(argc, argv); }
