// What a persistent session asks of the tool it runs, beyond starting it and reading its
// output: how its start-up is seen through (a default quiet time, start-up screens to
// answer), which filter reads a run's answer, and the screens that change a run's course
// (an answer that has not begun, a screen that ends the session).
//
// The persistent executor (persistent.h) names no tool: it asks the session's
// persistentTool, made by the factory it was built with. What the node knows of one tool
// lives in a strategy named after the tool (claude_session.h), and which strategy a
// session gets is chosen where the executor is built (cli.h), so neither the executor nor
// this file depends on a tool's strategy. The plain strategy, this class itself, answers
// with the executor's defaults: the profile's quiet time, no start-up screens, the
// passthrough filter, and a run that completes once the tool is quiet.
//
// A strategy belongs to one session. Its start-up calls come from the one start-up drain,
// its run calls from the run that holds the session's run lock; it takes no lock itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/cli/persistent_output_filter.h"
#include "apps/node/internal/terminal/session.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::cli {

// The calls that look at the tool get the child session it runs in (`child`), to read its
// newest output (Snapshot) or send it keys, only when they need to.
class persistentTool {
 public:
  persistentTool(sessionKey key, config::CLIProfileConf profile)
      : key_(std::move(key)), profile_(std::move(profile)) {}
  virtual ~persistentTool() = default;
  persistentTool(const persistentTool&) = delete;
  persistentTool& operator=(const persistentTool&) = delete;

  // Start-up. The quiet time that ends the start-up drain, given the profile's (zero: no
  // drain).
  virtual Duration startupQuiet(Duration configured) const { return configured; }
  // How long the drain waits for the tool's first output before the quiet time may end
  // it: zero when quiet from the start means the tool is ready (a tool that prints
  // nothing until asked), longer for a tool that always draws a screen first and may be
  // slow to start on a busy machine.
  virtual Duration startupFirstOutputWait() const { return Duration::zero(); }
  // Takes one non-empty chunk of start-up output.
  virtual void startupOutput(std::string_view /*chunk*/) {}
  // Whether a start-up screen on show waits for an answer: the drain does not end on
  // quiet then, but calls answerStartup each time the output has been quiet for
  // startupSettle.
  virtual bool startupScreenPending() const { return false; }
  virtual Duration startupSettle() const { return Duration::zero(); }
  // Sends the keys for the screen on show; fails when the screen will not go.
  virtual Error answerStartup(terminal::Session& /*child*/) { return Error(); }
  // A failed start's error as the operator should read it.
  virtual Error startupFailure(const Error& err) const { return err; }

  // Runs. The filter for one run, made before its prompt is written.
  virtual std::unique_ptr<persistentOutputFilter> newFilter(std::string_view prompt,
                                                            terminal::Session& child);
  // After each output item: the message of a screen that ends the run and the session,
  // or empty.
  virtual std::string sessionEndMessage(terminal::Session& /*child*/) { return ""; }

  // What a run does once the tool has been quiet for the idle time and the filter had
  // nothing left to hand out.
  enum class whenQuiet {
    complete,  // the answer is complete
    wait,      // the answer has not begun: wait another idle time
    retype,    // the prompt was lost: type it once more, then wait
  };
  // `retyped`: how often this run typed its prompt again already.
  virtual whenQuiet quiet(persistentOutputFilter& /*filter*/, terminal::Session& /*child*/,
                          int /*retyped*/) {
    return whenQuiet::complete;
  }

 protected:
  const sessionKey key_;
  const config::CLIProfileConf profile_;
};

// Makes the strategy of the session `key` running `profile`. `logger` receives what the
// strategy does on its own (start-up screens answered, prompts typed again).
using persistentToolFactory = std::function<std::unique_ptr<persistentTool>(
    const sessionKey& key, const config::CLIProfileConf& profile, observability::LoggerPtr logger)>;

}  // namespace vumo::adapters::cli
