// The render and clean commands: the two views of an agent tool's screen the node uses.
#include <CLI/CLI.hpp>
#include <ostream>

#include "apps/node/internal/terminal/screen.h"
#include "tools/screen/commands.h"

namespace vumo::tools::screen {
namespace {

// Larger grids are no screen anyone has; the bound keeps the grid's memory modest.
constexpr int kMaxSide = 4096;

}  // namespace

void AddRenderCommand(CLI::App& app, Streams& io, int& status) {
  CLI::App* cmd = app.add_subcommand("render", "print the visible screen after the bytes");
  auto size = std::make_shared<std::pair<int, int>>(80, 240);
  cmd->add_option("--rows", size->first, "screen rows")
      ->check(CLI::Range(1, kMaxSide))
      ->capture_default_str();
  cmd->add_option("--cols", size->second, "screen columns")
      ->check(CLI::Range(1, kMaxSide))
      ->capture_default_str();
  AddFileCommand(cmd, io, status, [size](const std::string& raw) {
    return terminal::RenderVisibleScreen(raw, size->first, size->second);
  });
}

void AddCleanCommand(CLI::App& app, Streams& io, int& status) {
  CLI::App* cmd = app.add_subcommand("clean", "print the bytes without escape sequences");
  AddFileCommand(cmd, io, status, [](const std::string& raw) { return terminal::cleanANSI(raw); });
}

}  // namespace vumo::tools::screen
