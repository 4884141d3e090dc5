// vumo-screen's command table. Each command lives in a file of its own and adds itself to
// the tool through one entry in kCommands (commands.cpp):
//
//   void AddClaudeCommand(CLI::App& app, Streams& io, int& status);   // declared here
//   AddClaudeCommand,                                                 // listed there
//
// An Add function declares its subcommand, options and arguments on `app` and sets a
// callback that runs it: the callback writes its result to io.out, a one-line error to
// io.err, and sets `status` (0 success, 1 failure).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <string>

#include "packages/base/result.h"

namespace vumo::tools::screen {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using AddCommand = void (*)(CLI::App& app, Streams& io, int& status);

// `render [--rows N] [--cols N] FILE`: the visible screen after FILE's bytes.
void AddRenderCommand(CLI::App& app, Streams& io, int& status);
// `clean FILE`: FILE's bytes without escape sequences and control characters.
void AddCleanCommand(CLI::App& app, Streams& io, int& status);
// `claude [--prompt TEXT] FILE`: the answer the Claude output filter extracts from FILE.
void AddClaudeCommand(CLI::App& app, Streams& io, int& status);

// Adds a required FILE argument to `cmd` and a callback that prints `show` of FILE's bytes
// (the shape of every command that shows a recording one way).
void AddFileCommand(CLI::App* cmd, Streams& io, int& status,
                    std::function<std::string(const std::string& raw)> show);

// The bytes of `path`, or of io.in when it is "-". Fails with "read <path>: <cause>".
Result<std::string> ReadInput(const std::string& path, Streams& io);

// Runs the tool on `args` (args[0] is the program name). Returns the exit status: 0
// success, 1 a failed command, 2 bad usage.
int RunScreenTool(int argc, const char* const* argv, Streams io);

}  // namespace vumo::tools::screen
