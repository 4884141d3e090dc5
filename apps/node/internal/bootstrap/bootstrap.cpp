#include "apps/node/internal/bootstrap/bootstrap.h"

#include <google/protobuf/stubs/logging.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/node/internal/bootstrap/app.h"
#include "apps/node/internal/node/console.h"
#include "packages/base/posix.h"
#include "packages/base/resource_group.h"
#include "packages/base/text.h"
#include "packages/observability/run_metrics.h"

namespace vumo::bootstrap {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Objects left to the end of the process: a node with runs still executing, or one whose
// hook overran its time limit and still works on another task. Kept reachable so nothing
// destroys them under those tasks.
void abandon(std::shared_ptr<App> app) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<App>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(app));
}

// Runs a hook on a task of its own under a context that expires after `limit`, and waits
// for it at most that long. A hook that overran is left running with its own reference
// to the app; the result is then the time-limit error.
struct HookOutcome {
  Error err;
  bool overran = false;
};

HookOutcome runHook(const std::shared_ptr<App>& app, Duration limit,
                    Error (App::*hook)(const Context&)) {
  struct state {
    Signal done;
    Error err;
  };
  auto st = std::make_shared<state>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  std::thread task([app, st, ctx = ctx, hook] {
    st->err = ((*app).*hook)(ctx);
    st->done.Raise();
  });
  (void)WaitAny({&st->done, &ctx.DoneSignal()});
  if (!st->done.Raised()) {
    task.detach();  // owns its app and state; ends with the process at the latest
    cancel();
    return {ErrDeadlineExceeded(), true};
  }
  task.join();
  cancel();
  return {st->err, false};
}

// SIGINT and SIGTERM as a descriptor, read one signal at a time, so that a wait for the
// second one can also end on a signal of the node's own (drained) or a time limit.
class stopSignalFd {
 public:
  Error open() {
    sigset_t set = stopSignals();
    fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) return Errorf("bootstrap: stop signals: {}", ErrnoText(errno));
    return {};
  }

  bool wait(Signal* until, std::optional<Duration> limit) {
    const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {until ? until->Fd() : -1, POLLIN, 0}};
      int timeoutMs = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      }
      const int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(fd_.get(), &info, sizeof info) == sizeof info) return true;
        continue;  // nothing to read after all: wait again
      }
      if (fds[1].revents) return false;
    }
  }

 private:
  UniqueFd fd_;
};

// Long enough for any drain an operator means; short enough that a deadline computed
// from it stays within the clock's range.
constexpr Duration kMaxDrain = std::chrono::hours(24 * 365);

// The first stop signal has come: new runs are refused from now on. With a drain time,
// waits until the executing runs have ended, the time is over, or a second signal.
void drainRuns(App& app, Duration drain,
               const std::function<bool(Signal*, std::optional<Duration>)>& waitForStop,
               const observability::LoggerPtr& logger) {
  node::Node* core = app.nodeCore();
  if (core == nullptr || drain <= Duration::zero()) return;
  core->BeginDrain();
  logger->Info("draining runs",
               {{"runs", core->ActiveRuns()}, {"drain_timeout", FormatDuration(drain)}});
  if (waitForStop(&core->Drained(), std::min(drain, kMaxDrain))) {
    logger->Warn("second stop signal, stopping at once", {{"runs", core->ActiveRuns()}});
  } else if (!core->Drained().Raised()) {
    logger->Warn("drain time over, stopping", {{"runs", core->ActiveRuns()}});
  } else {
    logger->Info("runs drained");
  }
}

bool anyLimits(const config::CgroupsConf& c) {
  if (!c.Cli.empty()) return true;
  for (const auto& [profile, limits] : c.Profiles) {
    if (!limits.empty()) return true;
  }
  return false;
}

// The start-up line says which containment is in force and why, and /metrics keeps it.
void announceContainment(const config::CgroupsConf& c, const Containment& containment,
                         const observability::LoggerPtr& logger) {
  const std::string configured(ContainmentModeName(c.Mode));
  const std::string inForce(containment.Mode());
  logger->Info("starting node", {{"cgroups_mode", configured},
                                 {"containment", inForce},
                                 {"containment_reason", containment.Reason()}});
  observability::RunMetrics::Default().SetContainment(configured, inForce);
  // Limits live in a run's control group; without one they cannot hold.
  if (anyLimits(c) && !containment.Groups()) {
    logger->Warn("cgroups limits not applied: runs get no control group",
                 {{"containment", inForce}});
  }
}

void report(std::ostream& errors, const Error& err) {
  errors << "Error: " << err.message() << "\n";
  errors.flush();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ExitProcess(int status) {
  node::FlushStandardConsole();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Protobuf reports malformed input from the edge (a string that is not UTF-8, say) on
// standard error in its own format, which would break the JSON log stream. Its reports go
// through the node's logger instead. Set once, before any thread starts.
static observability::LoggerPtr protobufLogTarget;

static void logProtobuf(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message) {
  if (!protobufLogTarget) return;
  if (level >= google::protobuf::LOGLEVEL_WARNING) {
    protobufLogTarget->Warn("protobuf", {{"detail", message}});
  } else {
    protobufLogTarget->Debug("protobuf", {{"detail", message}});
  }
}

int Run(const config::NodeConfig& cfg, RunOptions opts) {
  std::ostream& errors = opts.errors ? *opts.errors : std::cerr;
  auto waitForStop = std::move(opts.wait_for_stop);
  if (!waitForStop) {
    // Before any thread starts, so that every thread inherits the mask and the signals
    // reach only the descriptor below.
    BlockStopSignals();
    auto signals = std::make_shared<stopSignalFd>();
    if (Error err = signals->open()) {
      report(errors, err);
      return 1;
    }
    waitForStop = [signals](Signal* until, std::optional<Duration> limit) {
      return signals->wait(until, limit);
    };
  }
  std::ostream* console = opts.console ? opts.console : &node::StandardConsole();

  observability::LoggerPtr logger = opts.logger;
  if (!logger) {
    auto made = observability::NewLogger(cfg.Logging.Level, cfg.Logging.Pretty);
    if (!made.ok()) {
      report(errors, Wrap(made.error(), "bootstrap: logger"));
      return 1;
    }
    logger = *made;
  }
  if (!opts.logger) {
    protobufLogTarget = logger;  // kept for the life of the process
    google::protobuf::SetLogHandler(&logProtobuf);
  }

  // Before the node starts its threads: the node moves itself into a leaf of its own
  // group. `required` without a writable tree ends the start here.
  auto containment = Containment::Init(cfg.Cgroups.Mode);
  if (!containment.ok()) {
    report(errors, containment.error());
    return 1;
  }
  announceContainment(cfg.Cgroups, **containment, logger);
  // Declared before the App, so it runs after the App is released: whatever still holds the
  // containment then (runs not awaited, a start that overran, the process placement the
  // CLI adapter set), nothing a run started outlives the node's stop.
  struct endContainment {
    std::shared_ptr<Containment> c;
    ~endContainment() { c->Shutdown(); }
  } containmentEnd{*containment};

  auto app = std::make_shared<App>(cfg, logger, console, opts.dial, *containment);
  HookOutcome started = runHook(app, opts.start_timeout, &App::Start);
  if (started.overran) {
    // Name the step that was still running: "bootstrap: dial edge: context deadline
    // exceeded" for an edge that never answers the registration.
    report(errors, Wrap(started.err, "bootstrap: " + app->CurrentStep()));
    abandon(std::move(app));
    return 1;
  }
  if (started.err) {
    report(errors, started.err);
    return 1;
  }
  if (opts.on_started) opts.on_started(*app);

  (void)waitForStop(nullptr, std::nullopt);
  drainRuns(*app, cfg.Shutdown.DrainTimeout, waitForStop, logger);

  HookOutcome stopped = runHook(app, opts.stop_timeout, &App::Stop);
  if (stopped.overran) {
    abandon(std::move(app));
  } else {
    app->StopMetrics();
    // Runs that outlasted the stop's wait are not awaited: their objects stay until the
    // process ends.
    if (!app->Idle()) abandon(std::move(app));
  }
  if (stopped.err) {
    report(errors, Wrap(stopped.err, "bootstrap: stop"));
    return 1;
  }
  return 0;
}

}  // namespace vumo::bootstrap
