/*
 * Runs one subcommand per call: RunScreenTool registers the table's commands, and CLI11's parse
 * then calls the callback of the chosen one. A command built on AddFileCommand takes in its whole
 * input through ReadInput before it prints the result. The callback reports a failed read through
 * the shared status, while usage errors arrive as exceptions.
 */
#include "tools/screen/commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "packages/base/posix.h"

namespace vumo::tools::screen {

namespace {

// Every command of the tool, in the order help lists them.
constexpr AddCommand kCommands[] = {
    AddRenderCommand,
    AddCleanCommand,
    AddClaudeCommand,
};

}  // namespace

Result<std::string> ReadInput(const std::string& path, Streams& io) {
  std::ostringstream data;
  if (path == "-") {
    data << io.in.rdbuf();
    if (io.in.bad()) return Error::New("read -: input error");
    return data.str();
  }
  // Cleared so that a stale value from an earlier call can't be reported as the cause.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return Errorf("read {}: {}", path, errno ? ErrnoText(errno) : "cannot open");
  }
  data << file.rdbuf();
  if (file.bad()) return Errorf("read {}: {}", path, errno ? ErrnoText(errno) : "read error");
  return data.str();
}

void AddFileCommand(CLI::App* cmd, Streams& io, int& status,
                    std::function<std::string(const std::string& raw)> show) {
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "the recorded bytes; - reads standard input")->required();
  // Runs inside app.parse, while the io and status it refers to still live in RunScreenTool. The
  // path is shared because the option fills it after AddFileCommand has returned.
  cmd->callback([&io, &status, file, show = std::move(show)] {
    Result<std::string> input = ReadInput(*file, io);
    if (!input.ok()) {
      io.err << "vumo-screen: " << input.error().message() << "\n";
      status = 1;
      return;
    }
    io.out << show(*input);
    io.out.flush();
  });
}

int RunScreenTool(int argc, const char* const* argv, Streams io) {
  CLI::App app("vumo-screen: shows a terminal program's output as the node reads it",
               "vumo-screen");
  app.require_subcommand(1);
  int status = 0;
  for (AddCommand add : kCommands) add(app, io, status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help exits 0; every usage error 2, whatever CLI11's own code for it.
    return app.exit(e, io.out, io.err) == 0 ? 0 : 2;
  }
  return status;
}

}  // namespace vumo::tools::screen
