// vumo-node: the VUMO node agent.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "apps/node/cmd/node/commands.h"

// Passes the command line, program name included, to Execute and returns its status; an escaping
// std::exception becomes status 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return vumo::cmd::Execute(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
