// Test support for the node core: a real fake edge on loopback with a real Session, a
// registry with the mock adapter and small test adapters, a run history on a temporary
// directory, a console buffer and a log capture. Header-only; used by the tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/adapters/mock/mock.h"
#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/node/node.h"
#include "apps/node/internal/router/router.h"
#include "apps/node/internal/transport/session.h"
#include "packages/base/dynamic.h"
#include "packages/observability/log_capture.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::node::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

// The logger's entries, parsed, for checking what the node logs.
class logCapture : public observability::LogCapture {
 public:
  // Waits until `n` entries with `msg` were logged.
  std::vector<nlohmann::json> WaitFor(std::string_view msg, size_t n = 1) const {
    return observability::LogCapture::WaitFor(msg, n, kWait);
  }
};

// A console that concurrent runs write to while the test reads it: its buffer takes its
// own lock for every write and read.
class consoleBuffer : private std::streambuf {
 public:
  consoleBuffer() : out_(this) {}
  std::ostream* stream() { return &out_; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_ += traits_type::to_char_type(c);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

  mutable std::mutex mu_;
  std::string text_;
  std::ostream out_;
};

inline runtime::RuntimeEvent Event(const std::string& runID, const std::string& type) {
  runtime::RuntimeEvent ev;
  ev.run_id = runID;
  ev.type = type;
  ev.timestamp = std::chrono::system_clock::now();
  return ev;
}

// An adapter that emits "start" and then holds the run until its context ends, when it
// emits "cancelled" and returns ErrRunCancelled (or, with `reportContextError`, the
// context's own error as a failure).
class blockingAdapter : public runtime::Adapter {
 public:
  explicit blockingAdapter(std::string name, int64_t maxConcurrency = 0,
                           bool reportContextError = false)
      : name_(std::move(name)),
        maxConcurrency_(maxConcurrency),
        reportContextError_(reportContextError) {}

  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{
        .adapter_name = name_, .targets = {"t"}, .max_concurrency = maxConcurrency_};
  }
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override {
    started_.fetch_add(1);
    if (auto err = sink.Emit(ctx, Event(spec.run_id, runtime::kEventStart))) return err;
    ctx.Wait();
    if (reportContextError_) return Wrap(ctx.Err(), name_);
    auto ev = Event(spec.run_id, runtime::kEventCancelled);
    ev.message = "user-cancel";
    sink.Emit(ctx, ev);
    return Wrap(runtime::ErrRunCancelled(), name_);
  }
  std::string Name() const override { return name_; }
  int Started() const { return started_.load(); }

 private:
  const std::string name_;
  const int64_t maxConcurrency_;
  const bool reportContextError_;
  std::atomic<int> started_{0};
};

// An adapter with commands and session termination: "session_list" waits until its
// context ends and fails with the context's error; "usage_status" answers at once.
class commandAdapter : public runtime::Adapter,
                       public runtime::CommandHandler,
                       public runtime::SessionTerminator {
 public:
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{.adapter_name = "cmd", .targets = {"z", "a"}};
  }
  Error Execute(const Context&, const runtime::ExecutionSpec&, runtime::EventSink&) override {
    return Error::New("cmd adapter: no runs");
  }
  std::string Name() const override { return "cmd"; }

  Result<runtime::CommandResponse> HandleCommand(const Context& ctx,
                                                 const runtime::CommandRequest& req) override {
    if (req.type == runtime::kCommandSessionList) {
      ctx.WaitFor(std::chrono::seconds(30));
      return Wrap(ctx.Err(), "cmd adapter: session list");
    }
    runtime::CommandResponse resp;
    resp.request_id = req.request_id + "-answered";
    resp.type = req.type;
    resp.adapter = "cmd";
    resp.target = req.target;
    resp.session_id = req.session_id;
    resp.usage_status = runtime::AgentUsageStatus{.daily_limit = "50%"};
    resp.result = {{"seen_session", req.session_id}};
    return resp;
  }

  Error TerminateSession(const Context&, const std::string& target,
                         const std::string& sessionID) override {
    {
      std::lock_guard lock(mu_);
      terminated_.push_back(target + "/" + sessionID);
    }
    changed_.notify_all();
    return {};
  }
  std::vector<std::string> Terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
  }
  // The sessions terminated once at least `n` are, or what there is after 10 s: a
  // terminate from the edge runs on a task of its own, apart from its neighbours.
  std::vector<std::string> WaitTerminated(size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return terminated_.size() >= n; });
    return terminated_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> terminated_;
};

// One node served by a fake edge over loopback: the edge sends, the real Session hands
// the requests to the real Node, and the Node's events come back to the edge.
struct edgeNode {
  struct Options {
    int32_t concurrency = 0;
    // Extra adapters: (instance key, type name, adapter). The mock is always there.
    std::vector<std::tuple<std::string, std::string, std::shared_ptr<runtime::Adapter>>> adapters;
  };

  explicit edgeNode(Options opts) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vumo-node-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto st = store::Store::New("file:" + dir + "/vumo.db?cache=shared&mode=rwc", logs.logger());
    EXPECT_TRUE(st.ok()) << st.error().message();
    store = *st;

    registry = std::make_shared<adapters::Registry>();
    registry->Register(std::make_shared<adapters::mock::Mock>(logs.logger()));
    for (auto& [key, type, adapter] : opts.adapters) registry->RegisterKeyed(key, type, adapter);

    auto started = testedge::FakeEdge::Start({});
    EXPECT_TRUE(started.ok()) << started.error().message();
    edge = std::move(*started);
    transport::DialOptions dial;
    dial.register_delay = 1ms;
    auto reg =
        transport::DialEdge(Context::Background(), edge->Addr(), "token", logs.logger(), dial);
    EXPECT_TRUE(reg.ok()) << reg.error().message();
    session = std::move(reg->session);

    node = std::make_shared<Node>(reg->node_id, router::NewRouter(registry, logs.logger()), store,
                                  opts.concurrency, console.stream(), logs.logger());
    session->SetHandler(node);
  }

  ~edgeNode() {
    session->Close();
    node->Shutdown();
    session.reset();
    node.reset();
    edge.reset();
    store->Close();
    std::filesystem::remove_all(dir);
  }

  std::optional<store::RunRecord> Row(const std::string& runID) {
    auto rec = store->GetRun(Context::Background(), runID);
    EXPECT_TRUE(rec.ok()) << rec.error().message();
    return rec.ok() ? *rec : std::nullopt;
  }
  // Waits until the run's row has its outcome (a completion time).
  std::optional<store::RunRecord> WaitForOutcome(const std::string& runID) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      auto row = Row(runID);
      if (row && row->CompletedAt) return row;
      std::this_thread::sleep_for(10ms);
    }
    return Row(runID);
  }
  // Waits until `n` runs hold a node-wide permit: a run gives its permits back only
  // after its outcome is recorded.
  bool WaitActive(int32_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (node->ActiveRuns() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool WaitIdle() { return WaitActive(0); }

  logCapture logs;
  consoleBuffer console;
  std::string dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<adapters::Registry> registry;
  std::unique_ptr<testedge::FakeEdge> edge;
  std::unique_ptr<transport::Session> session;
  std::shared_ptr<Node> node;
};

inline vumo::RunRequest RunMessage(const std::string& id, const std::string& adapter,
                                   const std::string& prompt = "hello world") {
  vumo::RunRequest r;
  r.set_run_id(id);
  r.set_adapter(adapter);
  r.set_target("mock-echo");
  *r.mutable_input() = JsonToStruct({{"prompt", prompt}});
  return r;
}

}  // namespace vumo::node::testing
