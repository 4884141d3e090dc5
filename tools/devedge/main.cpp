// vumo-devedge: a development edge on loopback. It registers nodes with the adapter
// configuration of a file, sends the first node a run, a cancel or a command given on the
// command line, and prints the events and replies that come back, one line each.
//
//   vumo-devedge --port 9090 --adapters configs/devedge.yaml --serve
//   vumo-devedge --port 9090 --adapters configs/devedge.yaml --run-prompt "hello world"
//   vumo-devedge --adapters edge.yaml --adapter cli --target oc --session-id s1
//       --run-prompt "hello" --run-count 10 --terminate-session
//   vumo-devedge --port 9090 --command capabilities --adapter mock
//   vumo-devedge --command ollama_api --adapter ollama --command-metadata ollama_path=/api/tags
//   vumo-devedge --load 400 --load-inflight 16 --adapter mock --run-prompt "a b c"
//
// The load mode keeps --load-inflight runs in flight and sends the next as each one's
// terminal event arrives, as an edge does that keeps a node's limit full; at the end it
// prints every refusal and one summary line (runs by outcome, terminal events per run,
// runs per second).
//
// Exit status: 0 when the run completed (in the load mode: every run completed with exactly
// one terminal event) (or the command succeeded, or serving ended on
// SIGINT/SIGTERM); 1 when the run failed ("error" event), was cancelled or lost its link,
// a command failed, or no node registered in time; 2 for bad flags.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/dynamic.h"
#include "packages/base/signal.h"
#include "packages/base/text.h"
#include "packages/events/edge_node_event.h"
#include "tests/testedge/fake_edge.h"
#include "tools/devedge/edge_config.h"
#include "tools/devedge/lines.h"
#include "tools/devedge/load.h"

namespace vumo::devedge {
namespace {

using namespace std::chrono_literals;

// How long a cancelled or timed run may take to send its last event.
constexpr Duration kLastEventWait = 5s;

struct Flags {
  int port = 9090;
  std::string adapters_file;
  std::string token;  // when set, other tokens are refused
  int wait_node_sec = 30;
  bool serve = false;
  // The run.
  std::string run_prompt;
  std::string run_id;
  std::string adapter = "mock";
  std::string target;
  std::string session_id;
  int timeout_sec = 0;
  bool background = false;
  int cancel_after_ms = -1;
  int run_wait_sec = 0;            // 0: as long as the run takes
  int run_count = 1;               // runs of the prompt, one after another, on the same session
  bool terminate_session = false;  // end the session once the runs are over
  // The command.
  std::string command;
  int command_timeout_sec = 0;
  std::vector<std::string> command_metadata;  // key=value
  // The load mode.
  int load_runs = 0;  // 0: no load
  int load_inflight = 16;
};

std::mutex printMu;

// One line on standard output, flushed at once so a person or a test sees it as it happens.
void say(const std::string& line) {
  std::lock_guard lock(printMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM are blocked in every thread and taken by one waiting thread, which
// raises `stop`.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this] {
      sigset_t set = signals();
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      stop.Raise();
    });
  }
  ~StopSignals() {
    if (!stop.Raised()) pthread_kill(waiter_.native_handle(), SIGTERM);  // ends the sigwait
    waiter_.join();
  }
  Signal stop;

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }
  std::thread waiter_;
};

class DevEdge {
 public:
  DevEdge(Flags flags, EdgeConfig cfg, Signal& stop)
      : flags_(std::move(flags)), cfg_(std::move(cfg)), stop_(stop) {}

  int Main() {
    testedge::Options opts;
    opts.port = flags_.port;
    opts.decide = [this](size_t node, const vumo::RegisterRequest& req) {
      return registerNode(node, req);
    };
    if (flags_.load_runs > 0) {
      opts.on_run_event = [this](size_t, const vumo::RunEvent& ev) { tally_.OnEvent(ev); };
    } else {
      opts.on_run_event = [](size_t, const vumo::RunEvent& ev) { say(RunEventLine(ev)); };
    }
    auto edge = testedge::FakeEdge::Start(std::move(opts));
    if (!edge.ok()) {
      say("[edge] error: " + edge.error().message());
      return 1;
    }
    edge_ = std::move(*edge);
    say("[edge] listening on " + edge_->Addr());

    int status = 0;
    const bool hasActions = !flags_.run_prompt.empty() || !flags_.command.empty() ||
                            flags_.terminate_session || flags_.load_runs > 0;
    if (hasActions) status = runActions();
    if (!hasActions || flags_.serve) {
      waitUntil([] { return false; }, std::nullopt);
      say("[edge] stopping");
    }
    edge_.reset();
    return status;
  }

 private:
  vumo::RegisterResponse registerNode(size_t node, const vumo::RegisterRequest& req) {
    vumo::RegisterResponse reply;
    if (!flags_.token.empty() && req.token() != flags_.token) {
      reply.set_accepted(false);
      reply.set_reason("invalid token");
      say(fmt::format("[edge] node {} refused: invalid token", node + 1));
      return reply;
    }
    reply.set_accepted(true);
    reply.set_node_id(cfg_.node_id.empty() ? fmt::format("node-{}", node + 1) : cfg_.node_id);
    reply.set_alias(cfg_.alias.empty() ? "dev-node" : cfg_.alias);
    *reply.mutable_config() = cfg_.payload;
    say(fmt::format("[edge] node registered node_id={} alias={} adapters={}",
                    Quote(reply.node_id()), Quote(reply.alias()), cfg_.payload.adapters_size()));
    return reply;
  }

  // Waits until `done` holds, the stop signal, or `limit`; reports the first node's link
  // ending once. Returns whether `done` held.
  template <typename Pred>
  bool waitUntil(Pred done, std::optional<Duration> limit) {
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    while (!done()) {
      if (stop_.Raised() || Clock::now() >= deadline) return false;
      if (!linkReported_ && edge_->WaitForLinkClosed(0, 0ms)) {
        linkReported_ = true;
        auto info = edge_->LinkDisconnectInfo(0);
        std::string line = "[edge] node disconnected reason=" + Quote(info.Reason);
        if (!info.Error.empty()) line += " error=" + Quote(info.Error);
        say(line);
      }
      (void)stop_.WaitFor(50ms);
    }
    return true;
  }

  bool linkClosed() const { return edge_->WaitForLinkClosed(0, 0ms); }

  int runActions() {
    if (!waitUntil([this] { return edge_->WaitForRegistered(0, 0ms); },
                   std::chrono::seconds(flags_.wait_node_sec))) {
      if (!stop_.Raised())
        say(fmt::format("[edge] no node registered within {}s", flags_.wait_node_sec));
      return 1;
    }
    if (!waitServing()) return 1;
    int status = 0;
    if (!flags_.command.empty()) status = sendCommand();
    const std::string runID =
        flags_.run_id.empty() ? "run-" + events::NewUUID().substr(0, 8) : flags_.run_id;
    if (flags_.load_runs > 0) return status == 0 ? runLoad(runID) : status;
    for (int i = 1; status == 0 && !flags_.run_prompt.empty() && i <= flags_.run_count; ++i) {
      status = sendRun(flags_.run_count > 1 ? fmt::format("{}-{}", runID, i) : runID);
    }
    if (flags_.terminate_session && !stop_.Raised()) {
      int ended = terminateSession();
      if (status == 0) status = ended;
    }
    return status;
  }

  // A registered node drops runs until its handler is installed, and answers commands
  // "handler not ready" until then: probing with "transport_status" tells when it serves.
  // A probe that arrives before the session has its listeners gets no reply at all, so
  // each probe waits briefly.
  bool waitServing() {
    vumo::NodeCommandRequest probe;
    probe.set_request_id("ready-probe");
    probe.set_type(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
    bool serving = false;
    bool done = waitUntil(
        [&] {
          auto reply = edge_->SendCommand(probe, 250ms);
          serving = reply.ok() && reply->error() != "handler not ready";
          return serving || linkClosed();
        },
        std::chrono::seconds(flags_.wait_node_sec));
    if (!done || !serving) {
      if (!stop_.Raised()) say("[edge] the node registered but does not serve");
      return false;
    }
    return true;
  }

  int sendCommand() {
    auto type = CommandTypeFromName(flags_.command);
    if (!type) {
      say("[edge] unknown command " + Quote(flags_.command));
      return 1;
    }
    vumo::NodeCommandRequest req;
    req.set_request_id("cmd-" + events::NewUUID().substr(0, 8));
    req.set_type(*type);
    req.set_adapter(flags_.adapter);
    req.set_target(flags_.target);
    req.set_session_id(flags_.session_id);
    req.set_timeout_sec(flags_.command_timeout_sec);
    for (const std::string& kv : flags_.command_metadata) {
      size_t eq = kv.find('=');
      (*req.mutable_metadata())[kv.substr(0, eq)] =
          eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    Duration wait = flags_.command_timeout_sec > 0
                        ? std::chrono::seconds(flags_.command_timeout_sec + 5)
                        : Duration(60s);
    auto reply = edge_->SendCommand(req, wait);
    if (!reply.ok()) {
      say("[edge] command failed: " + reply.error().message());
      return 1;
    }
    say(CommandReplyLine(*reply));
    return reply->error().empty() ? 0 : 1;
  }

  // Ends the conversation session of the adapter, target and session id, then lists the
  // sessions left. The node ends a session on a task of its own (it may take seconds), and
  // a terminate has no answer, so the list is asked again until the session is gone or
  // --run-wait-sec (60 s when unset) has passed; the last list is printed.
  int terminateSession() {
    vumo::CancelRequest cancel;
    cancel.set_adapter(flags_.adapter);
    cancel.set_target(flags_.target);
    cancel.set_session_id(flags_.session_id);
    cancel.set_action(vumo::CANCEL_ACTION_TERMINATE_SESSION);
    say(fmt::format("[edge] session terminate sent adapter={} target={} session_id={}",
                    Quote(cancel.adapter()), Quote(cancel.target()), Quote(cancel.session_id())));
    if (Error err = edge_->SendCancel(cancel)) {
      say("[edge] send terminate: " + err.message());
      return 1;
    }
    vumo::NodeCommandRequest list;
    list.set_request_id("cmd-" + events::NewUUID().substr(0, 8));
    list.set_type(vumo::NODE_COMMAND_TYPE_SESSION_LIST);
    list.set_adapter(flags_.adapter);
    Result<vumo::NodeCommandResponse> reply = Error::New("no answer");
    const Duration limit = std::chrono::seconds(flags_.run_wait_sec > 0 ? flags_.run_wait_sec : 60);
    (void)waitUntil(
        [&] {
          reply = edge_->SendCommand(list, 60s);
          return !reply.ok() || !reply->error().empty() || !listsSession(*reply);
        },
        limit);
    if (!reply.ok()) {
      say("[edge] command failed: " + reply.error().message());
      return 1;
    }
    say(CommandReplyLine(*reply));
    return reply->error().empty() ? 0 : 1;
  }

  // Whether a session_list answer still names the session --terminate-session ended.
  bool listsSession(const vumo::NodeCommandResponse& reply) const {
    const std::string session = flags_.session_id.empty() ? "default" : flags_.session_id;
    const auto& result = reply.result();
    for (const auto& [key, value] : result) {
      const std::string suffix = ".session_id";
      if (key.size() <= suffix.size() ||
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0 || value != session) {
        continue;
      }
      const std::string prefix = key.substr(0, key.size() - suffix.size());
      auto target = result.find(prefix + ".target");
      if (target == result.end() || target->second == flags_.target) return true;
    }
    return false;
  }

  vumo::RunRequest runRequest(const std::string& runID) const {
    vumo::RunRequest req;
    req.set_run_id(runID);
    req.set_adapter(flags_.adapter);
    req.set_target(flags_.target);
    req.set_session_id(flags_.session_id);
    req.set_timeout_sec(flags_.timeout_sec);
    req.set_background(flags_.background);
    *req.mutable_input() = JsonToStruct(nlohmann::json{{"prompt", flags_.run_prompt}});
    return req;
  }

  // Keeps --load-inflight runs in flight until --load runs were sent and all ended. A run
  // whose end does not come within --run-wait-sec (60 s when unset) ends the load.
  int runLoad(const std::string& prefix) {
    const Duration quiet = std::chrono::seconds(flags_.run_wait_sec > 0 ? flags_.run_wait_sec : 60);
    say(fmt::format("[edge] load started runs={} inflight={} adapter={} target={}",
                    flags_.load_runs, flags_.load_inflight, Quote(flags_.adapter),
                    Quote(flags_.target)));
    const auto begin = Clock::now();
    int sent = 0;
    int inflight = 0;
    int status = 0;
    while (sent < flags_.load_runs || inflight > 0) {
      while (sent < flags_.load_runs && inflight < flags_.load_inflight) {
        const std::string id = fmt::format("{}-{}", prefix, ++sent);
        tally_.Sent(id);
        if (Error err = edge_->SendRun(runRequest(id))) {
          say("[edge] send run: " + err.message());
          return 1;
        }
        ++inflight;
      }
      Clock::time_point lastEnd = Clock::now();
      std::optional<std::string> ended;
      while (!(ended = tally_.WaitEnded(50ms))) {
        if (stop_.Raised() || linkClosed() || Clock::now() - lastEnd > quiet) break;
      }
      if (!ended) {
        say(stop_.Raised() ? "[edge] load interrupted"
            : linkClosed() ? "[edge] load lost: the node's link closed"
                           : fmt::format("[edge] load stalled: no run ended within {}",
                                         FormatDuration(quiet)));
        status = 1;
        break;
      }
      --inflight;
    }
    const Duration took = Clock::now() - begin;
    for (const std::string& line : tally_.Refusals()) say(line);
    say(tally_.Summary(took));
    return status == 0 && tally_.AllCompletedOnce() ? 0 : 1;
  }

  int sendRun(const std::string& runID) {
    const vumo::RunRequest req = runRequest(runID);
    const std::string id = req.run_id();
    say(fmt::format("[edge] run sent run_id={} adapter={} target={}", id, Quote(req.adapter()),
                    Quote(req.target())));
    if (Error err = edge_->SendRun(req)) {
      say("[edge] send run: " + err.message());
      return 1;
    }

    auto final = [this, &id]() -> std::optional<std::string> {
      for (const auto& ev : edge_->Events(id)) {
        if (IsFinalEvent(ev)) return ev.type();
      }
      return std::nullopt;
    };
    auto ended = [&] { return final().has_value() || linkClosed(); };
    if (flags_.cancel_after_ms >= 0) {
      waitUntil(ended, std::chrono::milliseconds(flags_.cancel_after_ms));
      if (!ended() && !stop_.Raised()) {
        vumo::CancelRequest cancel;
        cancel.set_run_id(id);
        cancel.set_action(vumo::CANCEL_ACTION_CANCEL_RUN);
        say("[edge] cancel sent run_id=" + id);
        if (Error err = edge_->SendCancel(cancel)) say("[edge] send cancel: " + err.message());
      }
    }
    // A run ended by its context (a cancel, its time limit) may send no last event.
    std::optional<Duration> limit;
    if (flags_.run_wait_sec > 0) limit = std::chrono::seconds(flags_.run_wait_sec);
    if (flags_.cancel_after_ms >= 0 || flags_.timeout_sec > 0) {
      Duration bound = std::chrono::milliseconds(std::max(flags_.cancel_after_ms, 0)) +
                       std::chrono::seconds(flags_.timeout_sec) + kLastEventWait;
      if (!limit || bound < *limit) limit = bound;
    }
    waitUntil(ended, limit);
    auto type = final();
    if (!type) {
      std::string why = stop_.Raised() ? " interrupted"
                        : linkClosed() ? " lost: the node's link closed"
                                       : " sent no last event";
      say("[edge] run " + id + why);
      return 1;
    }
    say(fmt::format("[edge] run {} ended: {}", id, *type));
    return *type == "complete" ? 0 : 1;
  }

  const Flags flags_;
  const EdgeConfig cfg_;
  Signal& stop_;
  std::unique_ptr<testedge::FakeEdge> edge_;
  bool linkReported_ = false;
  loadTally tally_;
};

}  // namespace
}  // namespace vumo::devedge

int main(int argc, char** argv) {
  using vumo::devedge::Flags;
  Flags f;
  CLI::App app{
      "vumo development edge: registers nodes on loopback, sends the first one a run or a "
      "command, and prints what comes back",
      "vumo-devedge"};
  app.add_option("--port", f.port, "TCP port on 127.0.0.1 (0: any free port)")
      ->capture_default_str();
  app.add_option(
      "--adapters", f.adapters_file,
      "adapter configuration sent at registration (YAML or JSON); default: one mock adapter");
  app.add_option("--token", f.token, "accept only nodes with this token (default: any)");
  app.add_option("--wait-node", f.wait_node_sec, "seconds to wait for a node to register")
      ->capture_default_str();
  app.add_flag("--serve", f.serve, "keep serving after the run or command until SIGINT/SIGTERM");
  app.add_option("--run-prompt", f.run_prompt, "send a run with this prompt and wait for its end");
  app.add_option("--run-id", f.run_id, "the run's id (default: run-<random>)");
  app.add_option("--adapter", f.adapter, "adapter of the run or command")->capture_default_str();
  app.add_option("--target", f.target, "target of the run or command");
  app.add_option("--session-id", f.session_id, "session of the run or command");
  app.add_option("--timeout-sec", f.timeout_sec, "the run's time limit in seconds (0: none)");
  app.add_flag("--background", f.background, "send the run as a background run");
  app.add_option("--cancel-after-ms", f.cancel_after_ms, "cancel the run after this many ms");
  app.add_option("--run-wait-sec", f.run_wait_sec,
                 "give up waiting for the run's end after this many seconds (0: no limit)");
  app.add_option("--run-count", f.run_count,
                 "send the run this many times, each after the one before completed")
      ->check(CLI::PositiveNumber);
  app.add_flag("--terminate-session", f.terminate_session,
               "after the runs, end the session of --adapter, --target and --session-id and "
               "list the sessions left");
  app.add_option("--load", f.load_runs,
                 "load mode: send this many runs of --run-prompt, keeping --load-inflight "
                 "in flight, then print refusals, terminal events per run and runs per second");
  app.add_option("--load-inflight", f.load_inflight, "runs kept in flight in the load mode")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--command", f.command,
                 "send a node command: capabilities, transport_status, usage_status, "
                 "session_list, ollama_api");
  app.add_option("--command-timeout-sec", f.command_timeout_sec, "the command's time limit");
  app.add_option("--command-metadata", f.command_metadata,
                 "key=value metadata of the command, repeatable (ollama_api: ollama_method, "
                 "ollama_path, ollama_body)");
  CLI11_PARSE(app, argc, argv);

  vumo::devedge::EdgeConfig cfg;
  if (f.adapters_file.empty()) {
    auto* mock = cfg.payload.add_adapters();
    mock->set_type("mock");
    mock->set_enabled(true);
  } else {
    auto loaded = vumo::devedge::LoadEdgeConfig(f.adapters_file);
    if (!loaded.ok()) {
      std::cerr << "Error: " << loaded.error().message() << "\n";
      return 2;
    }
    cfg = std::move(*loaded);
  }

  // Before the edge starts any thread, so the signals reach only the waiting thread.
  vumo::devedge::StopSignals signals;
  vumo::devedge::DevEdge edge(std::move(f), std::move(cfg), signals.stop);
  return edge.Main();
}
