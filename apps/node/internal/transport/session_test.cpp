/*
 * Exercises the node's link to the edge: dialing and registering, address parsing, serving
 * requests, closing and redialing. The session tests reach a FakeEdge in the same process through
 * DialEdge, then push runs, cancels, commands or notices from the edge side. Results come back as
 * events the edge recorded, captured log entries or notices collected in a box. Handlers run on
 * the session's own threads, so what they share with a test sits behind a mutex, an atomic or a
 * gate. A session joins its handler tasks when it is destroyed, so a blocked handler has to be
 * released before that can finish.
 */
#include "apps/node/internal/transport/session.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "apps/node/internal/transport/address.h"
#include "msgchannel/communicator.h"
#include "msgchannel/socket.h"
#include "packages/base/signal.h"
#include "packages/observability/log_capture.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::transport {
namespace {

using namespace std::chrono_literals;
using testedge::FakeEdge;

// An upper bound, not a pause: the waits given this limit return as soon as their condition holds,
// so a passing test rarely spends it.
constexpr auto kWait = 5s;

// `m` in its deterministic encoding (map entries in key order): equal messages give equal
// bytes.
std::string encoded(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    // The inner block matters: the coded stream gives back its unused buffer only when destroyed,
    // so `out` has its final length only after both streams are gone. They go in reverse order,
    // the coded stream before the one it writes to.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// The logger's entries, parsed, for checking what the session logs.
using logCapture = observability::LogCapture;

// The notices the session hands to its event callback.
class noticeBox {
 public:
  // The callback keeps a pointer to this box, so the box has to outlive the session that calls it.
  // The tests declare the box before the session for that reason.
  EventHandler Handler() {
    return [this](const vumo::EdgeNodeEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Returns true once at least `n` notices have been stored, false when the time runs out. The
  // condition is tested before sleeping, so notices that came earlier count too.
  bool WaitFor(size_t n, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can look through it while the session is still
  // adding notices.
  std::vector<vumo::EdgeNodeEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<vumo::EdgeNodeEvent> events_;
};

// A handler whose operations the test supplies; each defaults to success.
class testHandler : public Handler {
 public:
  // May be called from several threads at once, since runs have tasks of their own; a function
  // that touches shared state must guard it itself. Left empty, it counts as success.
  std::function<Error(const Context&, Sender&, const vumo::RunRequest&)> run;
  std::function<Error(const vumo::CancelRequest&)> cancel;
  std::function<Result<vumo::NodeCommandResponse>(const vumo::NodeCommandRequest&)> command;

  Error OnRunRequest(const Context& ctx, Sender& s, const vumo::RunRequest& req) override {
    return run ? run(ctx, s, req) : Error();
  }
  Error OnCancel(const Context&, Sender&, const vumo::CancelRequest& req) override {
    return cancel ? cancel(req) : Error();
  }
  Result<vumo::NodeCommandResponse> OnCommandRequest(const Context&, Sender&,
                                                     const vumo::NodeCommandRequest& req) override {
    // Without a supplied function the reply is an empty response, whose error field is unset.
    if (command) return command(req);
    return vumo::NodeCommandResponse();
  }
};

// Takes the options by value and moves that copy into the edge, so a test can still read its own
// `opts` afterwards, as the config comparison does.
std::unique_ptr<FakeEdge> startEdge(testedge::Options opts = {}) {
  auto edge = FakeEdge::Start(std::move(opts));
  EXPECT_TRUE(edge.ok()) << edge.error().message();
  return std::move(*edge);
}

// Sets only the run id and the adapter. The session id stays unset, which the refusal test relies
// on when it expects "default" in the error event.
vumo::RunRequest runRequest(const std::string& id) {
  vumo::RunRequest r;
  r.set_run_id(id);
  r.set_adapter("mock");
  return r;
}

// A registered session against a fresh fake edge.
struct servingSession {
  // Members are destroyed in reverse order: the session goes first, while the edge it talks to and
  // the logger it writes to still exist.
  logCapture logs;
  std::unique_ptr<FakeEdge> edge = startEdge();
  std::unique_ptr<Session> session;

  servingSession() {
    // The edge runs with default options here, so the session registers as node id "node-1" with
    // alias "test-node", the values the close test expects.
    auto reg = DialEdge(Context::Background(), edge->Addr(), "tok", logs.logger());
    EXPECT_TRUE(reg.ok()) << reg.error().message();
    // On failure `session` stays null. A constructor cannot use ASSERT_ macros to stop the test,
    // so each test checks the pointer itself before using it.
    if (reg.ok()) session = std::move(reg->session);
  }
};

// --- Dialing and registering -------------------------------------------------------------

TEST(DialEdgeTest, RegistersAndReturnsTheEdgesIdentityAndConfig) {
  testedge::Options opts;
  opts.reply.set_node_id("n-7");
  opts.reply.set_alias("bench");
  auto* adapter = opts.reply.mutable_config()->add_adapters();
  adapter->set_type("mock");
  adapter->set_enabled(true);
  opts.reply.mutable_config()->mutable_runtime()->set_concurrency(2);
  opts.reply.mutable_config()->mutable_runtime()->set_workspace_root("/srv/vumo");
  auto edge = startEdge(opts);
  logCapture logs;

  auto reg = DialEdge(Context::Background(), edge->Addr(), "secret-token", logs.logger());

  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->node_id, "n-7");
  EXPECT_EQ(reg->alias, "bench");
  ASSERT_TRUE(reg->config.has_value());
  // Protobuf messages have no equality operator, so the two configs are compared by their
  // deterministic bytes.
  EXPECT_EQ(encoded(*reg->config), encoded(opts.reply.config()));
  ASSERT_NE(reg->session, nullptr);
  EXPECT_EQ(reg->session->NodeID(), "n-7");
  EXPECT_EQ(reg->session->Alias(), "bench");
  EXPECT_TRUE(reg->session->IsAlive());

  auto attempts = edge->RegisterAttempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].token, "secret-token");

  auto registered = logs.With("registered with edge");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["level"], "info");
  EXPECT_EQ(registered[0]["node_id"], "n-7");
  EXPECT_EQ(registered[0]["alias"], "bench");
  // Searches the whole captured text rather than one entry: the token must not show up in any
  // message or field logged while registering.
  EXPECT_EQ(logs.Raw().find("secret-token"), std::string::npos);
}

TEST(DialEdgeTest, AReplyWithoutConfigLeavesItAbsent) {
  auto edge = startEdge();
  // A null logger is accepted, which lets tests that check no log entries leave out the capture.
  auto reg = DialEdge(Context::Background(), edge->Addr(), "t", nullptr);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_FALSE(reg->config.has_value());
}

TEST(DialEdgeTest, ARejectionFailsWithTheReasonAndClosesTheConnection) {
  // The empty reason is the edge case: the message then ends right after "rejected: ", with no
  // substitute text.
  for (std::string reason : {"token revoked", ""}) {
    SCOPED_TRACE(reason);
    testedge::Options opts;
    opts.reply.set_accepted(false);
    opts.reply.set_reason(reason);
    auto edge = startEdge(opts);

    auto reg = DialEdge(Context::Background(), edge->Addr(), "t", nullptr);

    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().message(), "transport: register rejected: " + reason);
    // Links are numbered from 0 in order of arrival, so this is the connection DialEdge just made.
    // Seen from the edge, a close by the node is "remote_closed".
    ASSERT_TRUE(edge->WaitForLinkClosed(0, kWait));
    EXPECT_EQ(edge->LinkDisconnectInfo(0).Reason, "remote_closed");
  }
}

TEST(DialEdgeTest, MalformedAddressesFailWithTheirTexts) {
  struct Case {
    std::string addr;
    std::string want;
  };
  // The prefix shows which step refused the address. Splitting it gives "invalid addr", reading
  // the port as a number gives "invalid port", and 70000, a valid number but not a valid port,
  // gets as far as the dial and fails there with "dial edge". Host and port appear in the text
  // exactly as given.
  const Case cases[] = {
      {"localhost",
       R"(transport: invalid addr "localhost": address localhost: missing port in address)"},
      {"[::1]", R"(transport: invalid addr "[::1]": address [::1]: missing port in address)"},
      {"::1:9000",
       R"(transport: invalid addr "::1:9000": address ::1:9000: too many colons in address)"},
      {"[::1:9000",
       R"(transport: invalid addr "[::1:9000": address [::1:9000: missing ']' in address)"},
      {"edge:http",
       R"(transport: invalid port "http": strconv.Atoi: parsing "http": invalid syntax)"},
      {"edge:", R"(transport: invalid port "": strconv.Atoi: parsing "": invalid syntax)"},
      {"edge:99999999999999999999",
       R"(transport: invalid port "99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"edge:70000", "transport: dial edge edge:70000: dial tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto reg = DialEdge(Context::Background(), c.addr, "t", nullptr);
    ASSERT_FALSE(reg.ok()) << c.addr;
    EXPECT_EQ(reg.error().message(), c.want);
  }
}

TEST(DialEdgeTest, AClosedPortFailsTheDial) {
  int port;
  {
    // Port 0 lets the system choose a free port. The listener lives only in this block, so by the
    // time of the dial nothing listens on that port and the connection is refused.
    auto listener = msgchannel::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port = (*listener)->Port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto reg = DialEdge(Context::Background(), addr, "t", nullptr);

  ASSERT_FALSE(reg.ok());
  const std::string& msg = reg.error().message();
  // `rfind` with position 0 can match only at the start, so this is a prefix test. Whatever stands
  // between the prefix and "connection refused" is left open.
  EXPECT_EQ(msg.rfind("transport: dial edge " + addr + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
}

// With the node's own pauses and limits: the first attempt waits its full 10 s.
TEST(DialEdgeTest, AFirstAttemptThatTimesOutIsRetriedOnce) {
  testedge::Options opts;
  // The edge stays silent on attempt 1 and answers from attempt 2 on, so exactly one timeout
  // happens.
  opts.answer_from_attempt = 2;
  auto edge = startEdge(opts);
  logCapture logs;

  auto reg = DialEdge(Context::Background(), edge->Addr(), "t", logs.logger());

  ASSERT_TRUE(reg.ok()) << reg.error().message();
  auto attempts = edge->RegisterAttempts();
  ASSERT_EQ(attempts.size(), 2u);
  // 10 s of waiting for the reply, then the 250 ms pause.
  const auto gap = attempts[1].at - attempts[0].at;
  // The expected gap is 10 s + 250 ms = 10.25 s. The lower bound leaves 50 ms for timing
  // differences, the upper one 1.25 s for a slow machine, still far too little for a second
  // timeout.
  EXPECT_GE(gap, 10200ms);
  EXPECT_LT(gap, 11500ms);
  auto warnings = logs.With("register request failed, retrying");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["attempt"], 1);
  // The request's nonce matches the attempt number here, as registration is the first request on
  // the connection. The test with three silent attempts ends at nonce 3 in the same way.
  EXPECT_EQ(warnings[0]["error"], "request timeout for nonce 1");
}

// Shortens the waits so that failing registrations end quickly: three silent attempts spend 3 x
// 200 ms = 600 ms on timeouts, where the normal limit is 10 s for the first alone.
DialOptions quickOptions() {
  DialOptions o;
  o.register_delay = 10ms;
  o.register_retry_pause = 20ms;
  o.register_timeout = 200ms;
  return o;
}

TEST(DialEdgeTest, ThreeUnansweredAttemptsFailTheRegistration) {
  testedge::Options opts;
  // With 0 the edge records the attempts but answers none of them, so all three time out.
  opts.answer_from_attempt = 0;
  auto edge = startEdge(opts);
  logCapture logs;

  auto reg = DialEdge(Context::Background(), edge->Addr(), "t", logs.logger(), quickOptions());

  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "transport: register: request timeout for nonce 3");
  EXPECT_EQ(edge->RegisterAttempts().size(), 3u);
  auto warnings = logs.With("register request failed, retrying");
  // Three failures give only two warnings: the warning announces a retry, and the third failure
  // has none to follow. It is returned as the error instead.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["attempt"], 1);
  EXPECT_EQ(warnings[1]["attempt"], 2);
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
}

TEST(DialEdgeTest, AConnectionLostDuringAnAttemptIsNotRetried) {
  testedge::Options opts;
  // The edge drops the link when the first attempt reaches it, so the request ends by losing its
  // connection and not by a timeout.
  opts.drop_at_attempt = 1;
  auto edge = startEdge(opts);
  logCapture logs;

  auto reg = DialEdge(Context::Background(), edge->Addr(), "t", logs.logger(), quickOptions());

  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "transport: register: not connected");
  // The cause can still be matched through the added "transport: register: " prefix, so callers
  // need not compare texts.
  EXPECT_TRUE(reg.error().Is(msgchannel::ErrNotConnected()));
  EXPECT_EQ(edge->RegisterAttempts().size(), 1u);
  EXPECT_TRUE(logs.With("register request failed, retrying").empty());
}

TEST(DialEdgeTest, AContextEndingBeforeTheFirstAttemptFailsAndCloses) {
  auto edge = startEdge();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  DialOptions opts;
  // The delay of 5 s is far longer than the context's 50 ms, so the context is sure to end while
  // DialEdge is still waiting to send its first request.
  opts.register_delay = 5s;

  auto reg = DialEdge(ctx, edge->Addr(), "t", nullptr, opts);

  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "transport: register: context deadline exceeded");
  EXPECT_TRUE(edge->RegisterAttempts().empty());
  // The connection was already open although no request was sent, so giving up has to close it as
  // well.
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
  cancel();
}

TEST(AddressTest, SplitsHostAndPort) {
  struct Case {
    std::string in, host, port;
  };
  // Brackets are removed from the host while an IPv6 zone such as "%eth0" is kept. An empty host
  // is allowed, and the port is returned as text without a check, so "x" passes here and would be
  // refused only when read as a number.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", "9000"},     {"[::1]:9000", "::1", "9000"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"}, {":9000", "", "9000"},
      {"edge.example:x", "edge.example", "x"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  // Brackets may only enclose the host: a stray one is refused in the host or the port, and a
  // closing bracket must be followed directly by the colon, so "[a]x:1" counts as having no port.
  EXPECT_EQ(SplitHostPort("a]:1").error().message(), "address a]:1: unexpected ']' in address");
  EXPECT_EQ(SplitHostPort("[a]x:1").error().message(), "address [a]x:1: missing port in address");
  EXPECT_EQ(SplitHostPort("[a]:[1").error().message(), "address [a]:[1: unexpected '[' in address");
}

TEST(AddressTest, ParsesSignedDecimals) {
  EXPECT_EQ(*ParseDecimal("9000"), 9000);
  EXPECT_EQ(*ParseDecimal("+7"), 7);
  // Both ends of the signed 64-bit range are accepted. One past the upper end has to be an error
  // and must not wrap round or be clamped.
  EXPECT_EQ(*ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal("9223372036854775808").error().message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
  // A sign without digits, spaces on either side, a hex prefix and digit separators are all
  // refused: the whole string has to be an optional sign followed by decimal digits.
  for (const char* bad : {"+", "-", " 1", "1 ", "0x10", "1_000"}) {
    EXPECT_FALSE(ParseDecimal(bad).ok()) << bad;
  }
}

TEST(ParserMapTest, HoldsExactlyTheFiveEdgeMessages) {
  msgchannel::ParserMap m = nodeParserMap();
  std::set<std::string> names;
  for (const auto& [name, decode] : m) {
    names.insert(name);
    // Empty input decodes to a message with default fields, which is enough to compare its type
    // name with the key. Two entries with swapped decoders would fail here even though the set of
    // names stayed right.
    auto msg = decode("");
    ASSERT_TRUE(msg.ok()) << name;
    EXPECT_EQ((*msg)->GetTypeName(), name);
  }
  // The comparison is exact, so a message type added to the map needs an entry here too. The list
  // covers what the edge sends; types the node only sends, such as RunEvent, are not in it.
  EXPECT_EQ(names,
            (std::set<std::string>{"vumo.RunRequest", "vumo.EdgeNodeEvent", "vumo.CancelRequest",
                                   "vumo.NodeCommandRequest", "vumo.RegisterResponse"}));
}

// --- Serving -----------------------------------------------------------------------------

// A latch the handler calls block on until the test releases them.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The arrival is counted and announced before blocking, so a test can tell that a handler is
  // inside. `waiting` is never lowered: it counts arrivals, not threads blocked now. There is no
  // time limit, so a session cannot finish joining its tasks until Open has been called.
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns false if fewer than `n` calls have arrived within kWait, so a handler that is never
  // called fails the test and does not hang it.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return waiting >= n; });
  }
  // The gate stays open for good: calls to Wait that come later pass straight through.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(SessionTest, RunsGoOnTasksOfTheirOwnAndDoNotHoldUpCancels) {
  gate runs;
  std::mutex mu;
  std::set<std::thread::id> runThreads;
  std::atomic<bool> contextsLive{true};
  std::atomic<int> cancels{0};
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context& ctx, Sender& sender, const vumo::RunRequest& req) {
    // A run's context must have neither ended nor carry a deadline. The result goes into an atomic
    // and is checked on the test's thread at the end.
    if (ctx.Done() || ctx.Deadline()) contextsLive = false;
    {
      // The lock is released before the gate. Held across it, the second run would block on `mu`,
      // and two waiting calls would never be seen.
      std::lock_guard lock(mu);
      runThreads.insert(std::this_thread::get_id());
    }
    runs.Wait();
    vumo::RunEvent ev;
    ev.set_run_id(req.run_id());
    ev.set_type("complete");
    return sender.Send(ev);
  };
  h->cancel = [&](const vumo::CancelRequest&) {
    ++cancels;
    return Error();
  };
  // Declared after the state the handler captures by reference, so it is destroyed first. Its
  // destructor joins the handler's tasks, which may still use that state until then.
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a send means that the
  // send succeeded.
  ASSERT_FALSE(s.edge->SendRun(runRequest("r1")));
  ASSERT_FALSE(s.edge->SendRun(runRequest("r2")));
  vumo::CancelRequest cancel;
  cancel.set_run_id("r1");
  ASSERT_FALSE(s.edge->SendCancel(cancel));

  // Both runs are blocked at once, and the cancel behind them was still handled.
  ASSERT_TRUE(runs.WaitForWaiting(2));
  // Polls for at most 500 x 10 ms = 5 s and stops at the first cancel.
  for (int i = 0; i < 500 && cancels == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(s.session->RunningRunTasks(), 2u);

  runs.Open();
  EXPECT_TRUE(s.edge->WaitForEventType("r1", "complete", kWait));
  EXPECT_TRUE(s.edge->WaitForEventType("r2", "complete", kWait));
  {
    std::lock_guard lock(mu);
    // Both threads were alive at the same time, held by the gate, so neither id can be a reused
    // one and two ids prove two threads.
    EXPECT_EQ(runThreads.size(), 2u);
  }
  EXPECT_TRUE(contextsLive);
}

// A command runs on a task of its own: while one is stalled, cancels, notices, other
// commands and runs all go through, and the stalled one still gets its one reply.
TEST(SessionTest, AStalledCommandHoldsUpNothing) {
  gate command;
  std::atomic<int> cancels{0};
  auto h = std::make_shared<testHandler>();
  h->command = [&](const vumo::NodeCommandRequest& req) -> Result<vumo::NodeCommandResponse> {
    // Only the request named "slow" blocks; the quick command goes through the same function and
    // must return while the slow one is still inside it.
    if (req.request_id() == "slow") command.Wait();
    vumo::NodeCommandResponse res;
    res.set_request_id(req.request_id());
    return res;
  };
  h->cancel = [&](const vumo::CancelRequest&) {
    ++cancels;
    return Error();
  };
  h->run = [&](const Context&, Sender& sender, const vumo::RunRequest& req) {
    vumo::RunEvent ev;
    ev.set_run_id(req.run_id());
    ev.set_type("complete");
    return sender.Send(ev);
  };
  noticeBox box;
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);
  s.session->SetEventHandler(box.Handler());

  // SendCommand blocks until the reply arrives, so the slow command needs a thread of its own. Its
  // limit of 2 x 5 s = 10 s leaves room for the steps done while it is stalled.
  std::thread commander([&] {
    vumo::NodeCommandRequest req;
    req.set_request_id("slow");
    auto res = s.edge->SendCommand(req, 2 * kWait);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->request_id(), "slow");
  });
  // Nothing else is sent until the slow command is inside the handler, so what follows really is
  // behind a stalled command.
  ASSERT_TRUE(command.WaitForWaiting(1));

  vumo::CancelRequest cancel;
  cancel.set_run_id("r0");
  ASSERT_FALSE(s.edge->SendCancel(cancel));
  ASSERT_FALSE(s.edge->SendNotice(vumo::EdgeNodeEvent()));
  vumo::NodeCommandRequest quick;
  quick.set_request_id("quick");
  auto res = s.edge->SendCommand(quick, kWait);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->request_id(), "quick");
  ASSERT_FALSE(s.edge->SendRun(runRequest("r1")));
  EXPECT_TRUE(s.edge->WaitForEventType("r1", "complete", kWait));
  EXPECT_TRUE(box.WaitFor(1, kWait));
  // Read without polling: the cancel was sent before the quick command and the run, and the
  // results of both have already arrived.
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(s.session->RunningCommandTasks(), 1u);

  // Must come before the join, because the commander thread is waiting for the reply this lets
  // through.
  command.Open();
  commander.join();
}

// Ending a conversation session runs on a task of its own: while one is stalled (a tool's
// server slow to die, a history row waiting for its lock), cancels of runs, commands and
// runs behind it all go through, and the Session joins the stalled one when it goes.
TEST(SessionTest, AStalledTerminateHoldsUpNothing) {
  gate terminate;
  std::atomic<int> cancels{0};
  std::atomic<int> terminated{0};
  auto h = std::make_shared<testHandler>();
  h->cancel = [&](const vumo::CancelRequest& req) {
    // Only the action that ends a session blocks. Cancels of runs take the other branch, so
    // `cancels` counts just those.
    if (req.action() == vumo::CANCEL_ACTION_TERMINATE_SESSION) {
      terminate.Wait();
      ++terminated;
    } else {
      ++cancels;
    }
    return Error();
  };
  h->run = [&](const Context&, Sender& sender, const vumo::RunRequest& req) {
    vumo::RunEvent ev;
    ev.set_run_id(req.run_id());
    ev.set_type("complete");
    return sender.Send(ev);
  };
  auto s = std::make_unique<servingSession>();
  ASSERT_NE(s->session, nullptr);
  s->session->SetHandler(h);

  vumo::CancelRequest end;
  end.set_action(vumo::CANCEL_ACTION_TERMINATE_SESSION);
  // A terminate request names its target by adapter and session id; no run id is set.
  end.set_adapter("cli");
  end.set_session_id("s1");
  ASSERT_FALSE(s->edge->SendCancel(end));
  ASSERT_TRUE(terminate.WaitForWaiting(1));

  vumo::CancelRequest cancel;
  cancel.set_run_id("r0");
  ASSERT_FALSE(s->edge->SendCancel(cancel));
  ASSERT_FALSE(s->edge->SendRun(runRequest("r1")));
  EXPECT_TRUE(s->edge->WaitForEventType("r1", "complete", kWait));
  vumo::NodeCommandRequest quick;
  quick.set_request_id("quick");
  auto res = s->edge->SendCommand(quick, kWait);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(s->session->RunningTerminateTasks(), 1u);

  // The reset below blocks this thread until the stalled task ends, so another thread has to open
  // the gate. It waits for the link to close first, which also shows that the destructor closes
  // the link before it joins the task; the other way round, neither side could go on.
  std::thread opener([&] {
    // Opened only once the Session is being destroyed: its destructor waits for it.
    while (!s->edge->WaitForLinkClosed(0, 10ms)) {
    }
    terminate.Open();
  });
  s->session.reset();
  // Needs no wait: the destructor returned only after the terminate handler had finished.
  EXPECT_EQ(terminated, 1);
  opener.join();
}

// Until the handler is installed, runs and cancels are held and commands answered "handler
// not ready"; installing it hands every held request over.
TEST(SessionTest, RequestsBeforeTheHandlerAreHeldThenHandedOver) {
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  // The order sent is run, cancel, run. None of them fails for lack of a handler; the edge sees a
  // normal send.
  ASSERT_FALSE(s.edge->SendRun(runRequest("early-1")));
  vumo::CancelRequest cancel;
  cancel.set_run_id("early-1");
  ASSERT_FALSE(s.edge->SendCancel(cancel));
  ASSERT_FALSE(s.edge->SendRun(runRequest("early-2")));
  vumo::NodeCommandRequest req;
  req.set_request_id("c1");
  req.set_type(vumo::NODE_COMMAND_TYPE_CAPABILITIES);

  auto res = s.edge->SendCommand(req, kWait);

  ASSERT_TRUE(res.ok()) << res.error().message();
  vumo::NodeCommandResponse want;
  // The reply consists of the error alone. The request id "c1" is not copied into it, which the
  // comparison of the full encoding would reveal.
  want.set_error("handler not ready");
  EXPECT_EQ(encoded(*res), encoded(want));
  EXPECT_FALSE(s.session->HandlerReady());
  // A held run is only stored: no task exists for it until a handler is there.
  EXPECT_EQ(s.session->RunningRunTasks(), 0u);

  std::mutex mu;
  std::vector<std::string> seen;
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context&, Sender&, const vumo::RunRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.run_id());
    return Error();
  };
  h->cancel = [&](const vumo::CancelRequest& c) {
    std::lock_guard lock(mu);
    seen.push_back("cancel " + c.run_id());
    return Error();
  };
  s.session->SetHandler(h);
  EXPECT_TRUE(s.session->HandlerReady());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  // Compared as sets because the order is not fixed: runs go to tasks of their own and may reach
  // the handler in any order.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"early-1", "cancel early-1", "early-2"}));
}

// Runs that follow the registration answer in the same burst reach a handler installed
// later (as one is after slow adapters have started), and past the hold's bound each
// further run is answered with an error event at once.
TEST(SessionTest, RunsInTheRegistrationBurstAreHeldUpToTheBound) {
  testedge::Options opts;
  // Two more than fit. With the bound of 64 that the error text names, the runs are "0" to "65":
  // the first 64 are held, "64" and "65" are refused.
  const size_t total = kMaxHeldRequests + 2;
  for (size_t i = 0; i < total; ++i) {
    opts.runs_with_registration.push_back(runRequest(std::to_string(i)));
  }
  logCapture logs;
  auto edge = startEdge(opts);
  auto reg = DialEdge(Context::Background(), edge->Addr(), "tok", logs.logger());
  ASSERT_TRUE(reg.ok()) << reg.error().message();

  // The last two do not fit and are refused without waiting for the handler.
  for (size_t i = kMaxHeldRequests; i < total; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(edge->WaitForEventType(id, "error", kWait)) << id;
    auto ev = edge->Events(id);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].error(), "node not ready: 64 requests already wait for the node to start");
    EXPECT_EQ(ev[0].node_id(), "node-1");
    // The requests carried no session id, and the event names the session "default" in its place.
    EXPECT_EQ(ev[0].session_id(), "default");
  }
  std::this_thread::sleep_for(200ms);  // a slow start

  std::atomic<int> ran{0};
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context&, Sender& sender, const vumo::RunRequest& r) {
    ++ran;
    vumo::RunEvent ev;
    ev.set_run_id(r.run_id());
    ev.set_type("complete");
    return sender.Send(ev);
  };
  reg->session->SetHandler(h);
  for (size_t i = 0; i < kMaxHeldRequests; ++i) {
    EXPECT_TRUE(edge->WaitForEventType(std::to_string(i), "complete", kWait)) << i;
  }
  // Exactly the held runs reach the handler. The refused ones must not run later, as the edge has
  // already been told that they failed.
  EXPECT_EQ(ran, static_cast<int>(kMaxHeldRequests));
  EXPECT_EQ(logs.With("run request refused").size(), 2u);
}

// After the link is lost, Redial registers on a new connection to the edge (here a new
// edge on the same port). Requests on it wait for the handler to be installed again, and a
// run's Sender stays bound to the connection that brought it.
TEST(SessionTest, RedialRegistersOnANewConnection) {
  auto edge = startEdge();
  const int port = edge->Port();
  auto reg = DialEdge(Context::Background(), edge->Addr(), "tok", nullptr);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // One reference is enough for the whole test, because Redial renews the connection inside the
  // same Session object.
  Session& session = *reg->session;
  std::mutex mu;
  // The pointers are used after the handler has returned, the first one even after its connection
  // is gone.
  std::vector<Sender*> senders;
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context&, Sender& sender, const vumo::RunRequest& r) {
    {
      std::lock_guard lock(mu);
      senders.push_back(&sender);
    }
    vumo::RunEvent ev;
    ev.set_run_id(r.run_id());
    ev.set_type("complete");
    return sender.Send(ev);
  };
  session.SetHandler(h);
  ASSERT_FALSE(edge->SendRun(runRequest("before")));
  ASSERT_TRUE(edge->WaitForEventType("before", "complete", kWait));

  edge.reset();  // the edge goes away
  EXPECT_TRUE(session.WaitLinkDown(Context::Background()));
  EXPECT_FALSE(session.IsAlive());
  // Nothing listens on the port at this point, so this attempt has to fail. The failure must leave
  // the session usable, since the next Redial on it succeeds.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  auto failed = session.Redial(ctx);
  cancel();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("transport: dial edge ", 0), 0u)
      << failed.error().message();

  testedge::Options opts;
  // Redial takes no address and goes back to the one first dialed, so the new edge has to listen
  // on the old port.
  opts.port = port;
  opts.reply.set_node_id("node-2");
  edge = startEdge(opts);
  auto again = session.Redial(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->node_id, "node-2");
  EXPECT_EQ(session.NodeID(), "node-2");
  EXPECT_TRUE(session.IsAlive());
  // Redialing puts the session back to having no handler, although the first one was never removed
  // by the test.
  EXPECT_FALSE(session.HandlerReady());

  ASSERT_FALSE(edge->SendRun(runRequest("after")));
  // Held until the handler is back: a request handed to the old handler would answer.
  EXPECT_FALSE(edge->WaitForEventType("after", "complete", 500ms));
  EXPECT_TRUE(edge->Events("after").empty());
  session.SetHandler(h);
  ASSERT_TRUE(edge->WaitForEventType("after", "complete", kWait));
  std::lock_guard lock(mu);
  ASSERT_EQ(senders.size(), 2u);
  // The pointers differ because each connection has its own Sender. The old one now reports "not
  // connected" and does not send over the new link.
  EXPECT_NE(senders[0], senders[1]);
  EXPECT_TRUE(senders[0]->Send(vumo::RunEvent()).Is(msgchannel::ErrNotConnected()));
  EXPECT_TRUE(senders[1]->IsAlive());

  EXPECT_FALSE(session.Close());
  // Losing the link allows a redial, but Close is final.
  EXPECT_EQ(session.Redial(Context::Background()).error().message(), "transport: session closed");
}

TEST(SessionTest, HandlerAnswersAndErrorsBecomeTheReply) {
  auto h = std::make_shared<testHandler>();
  h->command = [](const vumo::NodeCommandRequest& req) -> Result<vumo::NodeCommandResponse> {
    // A failing command returns no response of its own, so the session has to build one from the
    // error text.
    if (req.request_id() == "bad") return Error::New("node: boom");
    vumo::NodeCommandResponse res;
    res.set_request_id(req.request_id());
    (*res.mutable_result())["connected"] = "true";
    return res;
  };
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);

  vumo::NodeCommandRequest req;
  req.set_request_id("good");
  req.set_adapter("mock");
  auto good = s.edge->SendCommand(req, kWait);
  req.set_request_id("bad");
  auto bad = s.edge->SendCommand(req, kWait);

  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->request_id(), "good");
  EXPECT_EQ(good->result().at("connected"), "true");
  // The request itself succeeds: the handler's failure travels inside the reply's error field, not
  // as a failed exchange. As with a missing handler, the request id is left out.
  ASSERT_TRUE(bad.ok());
  vumo::NodeCommandResponse want;
  want.set_error("node: boom");
  EXPECT_EQ(encoded(*bad), encoded(want));
}

TEST(SessionTest, RunAndCancelErrorsAreLoggedAsWarnings) {
  auto h = std::make_shared<testHandler>();
  h->run = [](const Context&, Sender&, const vumo::RunRequest&) {
    return Error::New("node: resolve: no adapter");
  };
  h->cancel = [](const vumo::CancelRequest&) { return Error::New("node: unknown run"); };
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);

  ASSERT_FALSE(s.edge->SendRun(runRequest("r9")));
  vumo::CancelRequest cancel;
  cancel.set_run_id("r8");
  ASSERT_FALSE(s.edge->SendCancel(cancel));

  for (int i = 0; i < 500; ++i) {
    // Waits for both entries, since the run has a task of its own and either one may be logged
    // first.
    if (!s.logs.With("run request error").empty() && !s.logs.With("cancel error").empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto runErr = s.logs.With("run request error");
  ASSERT_EQ(runErr.size(), 1u);
  EXPECT_EQ(runErr[0]["level"], "warn");
  // The run id is taken from the request, so a warning can be matched to the run or cancel that
  // caused it.
  EXPECT_EQ(runErr[0]["run_id"], "r9");
  EXPECT_EQ(runErr[0]["error"], "node: resolve: no adapter");
  auto cancelErr = s.logs.With("cancel error");
  ASSERT_EQ(cancelErr.size(), 1u);
  EXPECT_EQ(cancelErr[0]["run_id"], "r8");
  EXPECT_EQ(cancelErr[0]["error"], "node: unknown run");
}

TEST(SessionTest, EdgeNoticesReachTheEventCallback) {
  noticeBox box;
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetEventHandler(box.Handler());
  vumo::EdgeNodeEvent notice;
  notice.set_event_id("e-1");
  notice.set_type("edge.maintenance");
  notice.set_source("edge");
  (*notice.mutable_metadata())["window"] = "5m";

  ASSERT_FALSE(s.edge->SendNotice(notice));

  ASSERT_TRUE(box.WaitFor(1, kWait));
  // Equal bytes mean that the notice arrives unchanged, metadata included.
  EXPECT_EQ(encoded(box.Events()[0]), encoded(notice));
}

TEST(SessionTest, CloseReportsALocalShutdown) {
  noticeBox box;
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetEventHandler(box.Handler());

  EXPECT_FALSE(s.session->Close());

  // The notice is delivered before Close returns.
  auto events = box.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.type(), "edge.disconnected");
  EXPECT_EQ(e.source(), "node");
  EXPECT_EQ(e.node_id(), "node-1");
  EXPECT_EQ(e.alias(), "test-node");
  // The notice carries two reasons: `reason` is the node's own wording and the metadata entry is
  // the channel's. A close from this side gives "local_shutdown" with "local_close"; a link
  // dropped by the edge gives "transport_closed" with "remote_closed".
  EXPECT_EQ(e.reason(), "local_shutdown");
  EXPECT_EQ(e.metadata().at("transport_close_reason"), "local_close");
  // The event id and the time differ from run to run, so only their presence is checked.
  EXPECT_FALSE(e.event_id().empty());
  EXPECT_GT(e.timestamp(), 0);
  auto logged = s.logs.With("disconnected from edge");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["transport_close_reason"], "local_close");

  EXPECT_FALSE(s.session->IsAlive());
  Error sendErr = s.session->Send(vumo::RunEvent());
  EXPECT_EQ(sendErr.message(), "not connected");
  EXPECT_TRUE(sendErr.Is(msgchannel::ErrNotConnected()));
  EXPECT_FALSE(s.session->Close());  // a second close changes nothing
  EXPECT_EQ(box.Events().size(), 1u);
  EXPECT_TRUE(s.edge->WaitForLinkClosed(0, kWait));
}

// The edge's channel drops what it has read but not yet delivered when the link ends
// under it. Close waits until the edge has delivered everything sent before it, up to
// kCloseSyncLimit: an edge still busy then loses what it holds, and the node says so.
TEST(SessionTest, CloseWaitsUntilTheEdgeHasDeliveredWhatWasSent) {
  for (bool edgeAnswers : {true, false}) {
    SCOPED_TRACE(edgeAnswers ? "edge busy for a moment" : "edge busy past the limit");
    Signal gate;  // holds the edge's receive task in the first event
    testedge::Options opts;
    // The 10 s bound has to exceed the longest wait for Close below, 2 s + 5 s = 7 s. Otherwise
    // the edge could free itself and confirm delivery in the case meant to miss the limit.
    opts.on_run_event = [&](size_t, const vumo::RunEvent&) { (void)gate.WaitFor(10s); };
    logCapture logs;
    auto edge = startEdge(opts);
    auto reg = DialEdge(Context::Background(), edge->Addr(), "tok", logs.logger());
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    Session& session = *reg->session;
    for (const char* type : {"start", "delta", "complete"}) {
      vumo::RunEvent ev;
      ev.set_run_id("r-1");
      ev.set_type(type);
      ASSERT_FALSE(session.Send(ev));
    }
    // Close blocks while the edge is busy, so it runs on another thread and this one stays free to
    // raise the gate.
    auto closed = std::async(std::launch::async, [&] { return session.Close(); });
    if (edgeAnswers) {
      // Still not finished after 200 ms, so Close really is waiting for the edge. Only then is the
      // edge let go.
      EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
      gate.Raise();
    } else {
      // Close has to finish while the gate is still down, that is, without any confirmation from
      // the edge.
      EXPECT_EQ(closed.wait_for(kCloseSyncLimit + kWait), std::future_status::ready);
      gate.Raise();
    }
    // No error in either case: missing confirmation is only a warning in the log, and the link is
    // closed all the same.
    EXPECT_FALSE(closed.get());
    ASSERT_TRUE(edge->WaitForLinkClosed(0, kWait));
    // Either way the edge delivers all three: what it had received when the node ended
    // the stream in order is handed on before its channel shuts down.
    const auto events = edge->Events("r-1");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back().type(), "complete");
    const auto warned = logs.With("session: edge did not confirm delivery before close");
    if (edgeAnswers) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["level"], "warn");
      // The confirmation is the answer to a heartbeat sent behind the events. The limit appears in
      // the text, so changing kCloseSyncLimit affects this line.
      EXPECT_EQ(warned[0]["error"], "no heartbeat response within 2s");
    }
  }
}

TEST(SessionTest, ALinkDroppedByTheEdgeReportsTransportClosed) {
  noticeBox box;
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetEventHandler(box.Handler());

  s.edge->DropLink();

  ASSERT_TRUE(box.WaitFor(1, kWait));
  const auto e = box.Events()[0];
  EXPECT_EQ(e.type(), "edge.disconnected");
  EXPECT_EQ(e.reason(), "transport_closed");
  EXPECT_EQ(e.metadata().at("transport_close_reason"), "remote_closed");
  // The session keeps the channel's reason after the link is gone, the same value as in the
  // notice's metadata.
  EXPECT_EQ(s.session->DisconnectInfo().Reason, "remote_closed");
  EXPECT_FALSE(s.session->IsAlive());
  EXPECT_EQ(s.session->Send(vumo::RunEvent()).message(), "not connected");

  // Closing afterwards records nothing new and sends no second notice.
  EXPECT_FALSE(s.session->Close());
  EXPECT_EQ(box.Events().size(), 1u);
}

TEST(SessionTest, CloseDoesNotWaitForRunsButDestructionDoes) {
  gate run;
  std::atomic<bool> finished{false};
  std::atomic<bool> sendFailed{false};
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context& ctx, Sender& sender, const vumo::RunRequest&) {
    run.Wait();
    // The run outlives the link; its context was never cancelled.
    sendFailed = sender.Send(vumo::RunEvent()).Is(msgchannel::ErrNotConnected()) && !ctx.Done();
    finished = true;
    return Error();
  };
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);
  ASSERT_FALSE(s.edge->SendRun(runRequest("long")));
  ASSERT_TRUE(run.WaitForWaiting(1));

  EXPECT_FALSE(s.session->Close());
  // Close has returned although the run is still blocked at the gate, and its task is still
  // counted.
  EXPECT_FALSE(finished);
  EXPECT_EQ(s.session->RunningRunTasks(), 1u);

  // The reset below blocks until the run ends, so another thread opens the gate. The 50 ms let the
  // destructor start waiting first; the checks hold either way, because they are made after the
  // reset.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    run.Open();
  });
  s.session.reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sendFailed);
  opener.join();
}

TEST(SessionTest, ManyShortRunsLeaveNoTaskBehind) {
  std::atomic<int> done{0};
  auto h = std::make_shared<testHandler>();
  h->run = [&](const Context&, Sender&, const vumo::RunRequest&) {
    ++done;
    return Error();
  };
  servingSession s;
  ASSERT_NE(s.session, nullptr);
  s.session->SetHandler(h);
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(s.edge->SendRun(runRequest(std::to_string(i))));
  // Both conditions are needed: `done` rises inside the handler, so it can reach 200 while the
  // last tasks are still ending and being counted.
  for (int i = 0; i < 500 && (done < 200 || s.session->RunningRunTasks() > 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, 200);
  EXPECT_EQ(s.session->RunningRunTasks(), 0u);
}

// The fake edge serves several nodes at once, each addressed by its arrival number.
TEST(SessionTest, OneEdgeServesSeveralNodes) {
  std::atomic<int> runsA{0}, runsB{0};
  // Capturing the reference parameter binds the handler to the caller's counter itself, so the
  // handler stays valid after this function has returned.
  auto counting = [](std::atomic<int>& n) {
    auto h = std::make_shared<testHandler>();
    h->run = [&n](const Context&, Sender&, const vumo::RunRequest&) {
      ++n;
      return Error();
    };
    return h;
  };
  testedge::Options opts;
  // Called with the node's arrival number, so ids follow the order of dialing. The reason is set
  // on accepted replies too, but shows up only in a rejection.
  opts.decide = [](size_t node, const vumo::RegisterRequest& req) {
    vumo::RegisterResponse r;
    r.set_accepted(req.token() != "bad");
    r.set_reason("unknown token");
    r.set_node_id("node-" + std::to_string(node));
    return r;
  };
  auto edge = startEdge(opts);

  auto a = DialEdge(Context::Background(), edge->Addr(), "t", nullptr);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = DialEdge(Context::Background(), edge->Addr(), "t", nullptr);
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto bad = DialEdge(Context::Background(), edge->Addr(), "bad", nullptr);
  EXPECT_EQ(bad.error().message(), "transport: register rejected: unknown token");
  EXPECT_EQ(a->node_id, "node-0");
  EXPECT_EQ(b->node_id, "node-1");
  a->session->SetHandler(counting(runsA));
  b->session->SetHandler(counting(runsB));

  // The second argument picks the node by arrival number: 1 is `b`, dialed second.
  ASSERT_FALSE(edge->SendRun(runRequest("r1"), 1));
  for (int i = 0; i < 500 && runsB == 0; ++i) std::this_thread::sleep_for(10ms);
  // Checked once the run has reached `b`, so a copy sent to `a` as well could be noticed here.
  EXPECT_EQ(runsA, 0);
  EXPECT_EQ(runsB, 1);
  // An unknown number is reported as an error to the caller; no registered node receives the run
  // in its place.
  EXPECT_EQ(edge->SendRun(runRequest("r2"), 7).message(), "testedge: no node 7");
  a->session.reset();
  b->session.reset();
}

}  // namespace
}  // namespace vumo::transport
