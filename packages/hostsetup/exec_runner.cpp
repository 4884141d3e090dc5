/*
 * Runs a host program to its end: starts it, drains its merged output into a bounded buffer, then
 * waits for its exit status.
 */
#include "packages/hostsetup/exec_runner.h"

#include "packages/base/process.h"
#include "packages/base/tail_buffer.h"
#include "packages/base/text.h"

namespace vumo::hostsetup {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

class execRunner : public config::CommandRunner {
 public:
  config::CommandOutput Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    config::CommandOutput result;
    ProcessSpec spec{.program = program, .args = args};
    spec.stderr_mode = ProcessSpec::Stderr::kMerge;
    Result<std::unique_ptr<Process>> started = Process::Start(ctx, spec);
    if (!started.ok()) {
      const Error& err = started.error();
      // When the context has ended, its error passes through bare; other start failures gain the
      // quoted program name.
      result.err = ctx.Err() ? err : Wrapf(err, "exec: {}: {}", Quote(program), err.message());
      return result;
    }
    Process& p = **started;
    char buf[4096];
    // The newest output is the telling part of a long report.
    TailBuffer output(kMaxOutput);
    // Output is drained before Wait, as a child blocked on a full pipe could not exit. A read
    // error also ends the loop; the reported error comes from Wait.
    for (;;) {
      Result<size_t> n = p.Read(p.Stdout().get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      output.Append(std::string_view(buf, *n));
    }
    result.output = output.String();
    result.err = p.Wait();
    return result;
  }
};

}  // namespace

std::shared_ptr<config::CommandRunner> NewExecRunner() { return std::make_shared<execRunner>(); }

}  // namespace vumo::hostsetup
