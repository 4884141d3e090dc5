// vumo-screen: replays a terminal program's recorded output the way the node reads it.
//
//   vumo-screen render [--rows 80] [--cols 240] FILE   the visible screen at the end
//   vumo-screen clean FILE                             the stream without escape sequences
//   vumo-screen claude [--prompt TEXT] FILE            the answer the Claude filter extracts
//
// FILE "-" reads standard input. Exit status: 0 success, 1 unreadable input, 2 bad usage.
#include <iostream>

#include "tools/screen/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return vumo::tools::screen::RunScreenTool(argc, argv, {std::cin, std::cout, std::cerr});
}
