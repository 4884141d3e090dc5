// The OpenCode executor: records of the sessions and the servers the node started, and
// each run's steps over the server's HTTP interface and event stream.
#include "apps/node/internal/adapters/cli/opencode_sse.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <thread>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "apps/node/internal/adapters/httpclient/http_client.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "packages/base/bounded_queue.h"
#include "packages/base/line_splitter.h"
#include "packages/base/process.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {

using json = nlohmann::json;

namespace {

constexpr size_t kServerLogLineMax = 1 << 20;  // a server log line
constexpr size_t kSSELineMax = 4 << 20;        // one data line of the event stream
constexpr size_t kErrorBodyMax = 1024;         // body text quoted in a status failure
constexpr size_t kResponseBodyMax = 1 << 20;   // a JSON answer we decode
constexpr size_t kReadPiece = 64 << 10;        // the most one read of a body takes
constexpr size_t kEventQueue = 32;
constexpr size_t kTraceRing = 8;
constexpr auto kPermissionTimeout = std::chrono::seconds(5);
constexpr auto kAbortTimeout = std::chrono::seconds(2);

const RE2& listenPattern() {
  static const RE2 re(R"((?i)opencode server listening on (https?://\S+))");
  return re;
}

// An identifier the server gave out, as one path segment of a URL: every byte but
// letters, digits, "-" and "_" is percent-encoded, so that "/", "..", "?" or "#" in it
// can neither leave the segment nor reach another endpoint.
std::string pathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string trimRightSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// ---- HTTP ---------------------------------------------------------------------------

// A request whose body is read whole, keeping its first `limit` bytes. A transport
// failure, before the response or while its body is read, is the reply's error.
struct httpReply {
  Error err;
  int status = 0;
  std::string body;
};
httpReply httpCall(const Context& ctx, const std::string& method, const std::string& url,
                   std::optional<std::string> jsonBody, size_t limit = kResponseBodyMax) {
  httpclient::Request req{.method = method, .url = url, .body = std::move(jsonBody)};
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  httpReply reply;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) {
    reply.err = resp.error();
    return reply;
  }
  reply.status = (*resp)->StatusCode();
  std::string piece;
  Error err;
  while (!(err = (*resp)->Read(piece, kReadPiece))) {
    if (reply.body.size() < limit) reply.body.append(piece, 0, limit - reply.body.size());
    piece.clear();
  }
  if (!err.Is(ErrEOF())) reply.err = err;
  return reply;
}

// "status %d: %s" with up to 1024 bytes of the body, cut between characters and trimmed.
std::string statusText(int status, std::string_view body) {
  if (body.size() > kErrorBodyMax) body = body.substr(0, kErrorBodyMax);
  body.remove_suffix(IncompleteUTF8Suffix(body));
  return fmt::format("status {}: {}", status, TrimSpace(body));
}

// ---- the event stream --------------------------------------------------------------

// Reads the body of the run's event stream on a task of its own, from its open response
// on, and hands each piece read to the run's task whole (a server streams hundreds of
// small events per piece, and one hand-over per piece rather than per event keeps the
// run's task from being woken for each of them). The queue holds at most 32 pieces of at
// most 16 KiB. Destroying the reader ends the transfer and joins the task.
class sseReader {
 public:
  // `ctx` is the one the response was opened with, and `stop` ends it.
  sseReader(Context ctx, CancelFunc stop, std::unique_ptr<httpclient::Response> resp)
      : ctx_(std::move(ctx)), stop_(std::move(stop)), resp_(std::move(resp)) {
    thread_ = std::thread([this] { run(); });
  }
  ~sseReader() {
    stop_();
    pieces_.Close();
    thread_.join();
  }

  BoundedQueue<std::string>& pieces() { return pieces_; }
  // Once the queue is closed: the read error, none for a clean end of the stream.
  Error readError() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void run() {
    Error err;
    for (;;) {
      std::string piece;
      if (Error rerr = resp_->Read(piece, kReadPiece)) {
        if (!rerr.Is(ErrEOF()) && !ctx_.Done()) err = rerr;
        break;
      }
      if (pieces_.Push(std::move(piece), {&ctx_.DoneSignal()}) != QueueStatus::kOk) break;
    }
    resp_.reset();
    {
      std::lock_guard lock(mu_);
      err_ = err;
    }
    pieces_.Close();
  }

  Context ctx_;
  CancelFunc stop_;
  BoundedQueue<std::string> pieces_{kEventQueue};
  std::mutex mu_;  // guards err_
  Error err_;
  std::unique_ptr<httpclient::Response> resp_;  // the reader's task's alone
  std::thread thread_;
};

// The last events of a run and how many it saw, for the log of a cancelled run.
class sseTrace {
 public:
  // `sid` and `out` are the trace's fixed words ("ok", "mm"; "idle", "delta", ...).
  void note(std::string_view type, const char* sid, const char* out) {
    entry& e = ring_[total_ % ring_.size()];
    e.type.assign(type);  // the slot's earlier text leaves its room for this one
    e.sid = sid;
    e.out = out;
    ++total_;
  }
  size_t total() const { return total_; }
  // Oldest first: {"t": type, "sid": ..., "out": ...}, empty words left out.
  json recent() const {
    json out = json::array();
    for (size_t i = total_ > ring_.size() ? total_ - ring_.size() : 0; i < total_; ++i) {
      const entry& e = ring_[i % ring_.size()];
      json j = {{"t", e.type}};
      if (*e.sid) j["sid"] = e.sid;
      if (*e.out) j["out"] = e.out;
      out.push_back(std::move(j));
    }
    return out;
  }

 private:
  struct entry {
    std::string type;
    const char* sid = "";
    const char* out = "";
  };
  std::array<entry, kTraceRing> ring_;
  size_t total_ = 0;
};

// ---- one run -----------------------------------------------------------------------

// The limit of its control group that the server the node started for `rec` reached; that
// server is then ended and reaped. Success when none was reached or the server is not the
// node's.
Error ownedServerLimit(opencodeSSESession& rec);

// One run of a session, step by step: open the event stream, create the OpenCode session
// when the record has none, post the prompt, and turn the stream into the run's events.
// Lives on the run's task, the only caller of the sink; the record's lock is held
// throughout.
class opencodeRun {
 public:
  opencodeRun(const Context& ctx, const runtime::ExecutionSpec& spec, const opencodeRunOpts& opts,
              opencodeSSESession& rec, runtime::EventSink& sink,
              const observability::LoggerPtr& logger)
      : ctx_(ctx), spec_(spec), opts_(opts), rec_(rec), sink_(sink), logger_(logger) {}

  // Opens the server's event stream and starts reading it.
  Result<std::unique_ptr<sseReader>> connect() {
    auto [streamCtx, stop] = Context::WithCancel(ctx_);
    httpclient::Request req{.url = rec_.serverURL + "/global/event",
                            .headers = {{"Accept", "text/event-stream"}}};
    auto resp = httpclient::Do(streamCtx, req);
    if (!resp.ok()) {
      stop();
      if (auto limit = limitFailure()) return *limit;
      emitError(fmt::format("opencode sse connect: {}", resp.error().message()));
      return Wrapf(resp.error(), "cli adapter: opencode sse connect: {}", resp.error().message());
    }
    if (int status = (*resp)->StatusCode(); status != 200) {
      std::string text =
          "opencode sse " + statusText(status, httpclient::readLimited(**resp, kErrorBodyMax));
      stop();
      if (auto limit = limitFailure()) return *limit;
      emitError(text);
      return Errorf("cli adapter: {}", text);
    }
    return std::make_unique<sseReader>(streamCtx, stop, std::move(*resp));
  }

  // Creates the OpenCode session when the record has none yet; its id serves every later
  // run of the record.
  Error ensureSession() {
    if (!rec_.sessionID.empty()) return {};
    json body = opts_.Title.empty() ? json::object() : json{{"title", opts_.Title}};
    httpReply r = httpCall(ctx_, "POST", rec_.serverURL + "/session", body.dump());
    Error err = r.err;
    std::string id;
    if (!err && (r.status < 200 || r.status > 299)) {
      err = Error::New("opencode create session " + statusText(r.status, r.body));
    } else if (!err) {
      json v = json::parse(r.body, nullptr, false);
      if (v.is_discarded() || !v.is_object()) {
        err = Error::New("decode session response: invalid JSON object");
      } else {
        id = stringMember(v, "id");
        if (id.empty()) id = stringMember(v.value("session", json()), "id");
        if (id.empty()) err = Error::New("opencode create session: missing id in response");
      }
    }
    if (err) {
      if (auto limit = limitFailure()) return *limit;
      emitError(fmt::format("opencode create session: {}", err.message()));
      return Wrapf(err, "cli adapter: opencode create session: {}", err.message());
    }
    rec_.sessionID = id;
    return {};
  }

  // A run whose events cannot be written ends before its prompt is posted.
  Error start() { return sink_.Emit(ctx_, event(runtime::kEventStart)); }

  Error postPrompt() {
    Error err;
    json body = {
        {"parts", json::array({{{"type", "text"}, {"text", extractPrompt(spec_.input)}}})}};
    if (!opts_.Model.empty()) {
      auto model = opencodeModelPayload(opts_.Model);
      if (model.ok()) {
        body["model"] = *model;
      } else {
        err = model.error();
      }
    }
    if (!opts_.Agent.empty()) body["agent"] = opts_.Agent;
    if (!opts_.Variant.empty()) body["variant"] = opts_.Variant;
    if (!err) {
      httpReply r = httpCall(ctx_, "POST", sessionURL("/prompt_async"), body.dump(), kErrorBodyMax);
      err = r.err;
      if (!err && (r.status < 200 || r.status > 299)) {
        err = Error::New(statusText(r.status, r.body));
      }
    }
    if (err) {
      if (auto limit = limitFailure()) return *limit;
      emitError(fmt::format("opencode prompt async: {}", err.message()));
      return Wrapf(err, "cli adapter: opencode prompt async: {}", err.message());
    }
    return {};
  }

  // Takes the stream's events until one ends the run, the stream ends or the run's
  // context does. The pieces are read into lines, and each data line into an event, here
  // on the run's task.
  Error drive(sseReader& reader) {
    sseDataLines lines(kSSELineMax);
    opencodeEventReader events;
    std::optional<Error> result;
    const auto onData = [&](std::string_view data) {
      if (ctx_.Done()) return false;  // no event after the run's context has ended
      if (opencodeEvent* ev = events.read(data)) result = take(*ev);
      return !result;
    };
    std::string piece;
    for (;;) {
      QueueStatus st = reader.pieces().Pop(piece, {&ctx_.DoneSignal()});
      if (st == QueueStatus::kAborted) return cancelled();
      if (st == QueueStatus::kClosed) {
        if (ctx_.Done()) return cancelled();
        if (auto limit = limitFailure()) return *limit;
        if (Error err = reader.readError()) return scanFailed(err);
        bool whole = lines.finish(onData);
        if (result) return *result;
        return whole ? complete() : cancelled();
      }
      if (!lines.feed(piece, onData)) {
        if (result) return *result;
        return lines.tooLong() ? scanFailed(Error::New("token too long")) : cancelled();
      }
    }
  }

 private:
  // What one event does; the run's result when it ends the run.
  std::optional<Error> take(const opencodeEvent& ev) {
    // A part's update names its session inside the part: another session's parts are
    // neither remembered nor counted.
    const std::string& session = ev.sessionID.empty() ? ev.part.sessionID : ev.sessionID;
    if (!session.empty() && session != rec_.sessionID) {
      trace_.note(ev.type, "mm", "filtered");
      return std::nullopt;
    }
    const char* sid = session.empty() ? "" : "ok";
    const std::string_view type = ev.type;
    if (type == "session.idle" || (type == "session.status" && ev.status == "idle")) {
      trace_.note(type, sid, "idle");
      return complete();
    }
    if (type == "session.error") {
      trace_.note(type, sid, "error");
      if (auto limit = limitFailure()) return *limit;
      std::string msg = sessionErrorMessage(ev);
      emitError(msg);
      return Errorf("cli adapter: opencode session error: {}", msg);
    }
    if (type == "permission.asked") {
      trace_.note(type, sid, "ok");
      answerPermission(ev.id.empty() ? ev.permissionID : ev.id);
      return std::nullopt;
    }
    if (type == "message.part.delta") {
      const bool text = ev.field == "text" && !parts_.notText(ev.partID);
      static const std::string none;
      return delta(type, sid, text ? ev.delta : none);
    }
    if (type == "session.next.text.delta") {
      return delta(type, sid, ev.delta.empty() ? ev.part.text : ev.delta);
    }
    if (type == "message.part.updated") {
      if (!ev.part.type.empty()) parts_.note(ev.part.id, ev.part.type);
      updateTokens(ev);
      trace_.note(type, sid, "ok");
      return std::nullopt;
    }
    if (type == "session.next.step.ended") {
      updateTokens(ev);
      trace_.note(type, sid, "ok");
      return std::nullopt;
    }
    trace_.note(type, sid, "skip");
    return std::nullopt;
  }

  // A non-empty text becomes a delta event, its words counted as output tokens.
  std::optional<Error> delta(std::string_view type, const char* sid, const std::string& text) {
    trace_.note(type, sid, text.empty() ? "skip" : "delta");
    if (text.empty()) return std::nullopt;
    outTokens_ += static_cast<int64_t>(WordCount(text));
    toolTokens_ = false;  // words added to the step's count: no longer the model's alone
    auto ev = event(runtime::kEventDelta);
    ev.delta = text;
    if (Error err = sink_.Emit(ctx_, ev)) {
      abortPrompt();  // unheard from here on: the answer is stopped on the server too
      return err;
    }
    return std::nullopt;
  }

  // A step's token record replaces the counts gathered so far, each where it is at least 1.
  void updateTokens(const opencodeEvent& ev) {
    const auto& t = ev.tokens ? ev.tokens : ev.part.tokens;
    if (!t) return;
    if (t->input >= 1) inTokens_ = t->input;
    if (t->output >= 1) outTokens_ = t->output;
    toolTokens_ = t->input >= 1 && t->output >= 1;  // both counts the model's own
  }

  static std::string sessionErrorMessage(const opencodeEvent& ev) {
    for (const std::string* m : {&ev.errorDataMessage, &ev.errorName, &ev.message}) {
      if (!m->empty()) return *m;
    }
    return "opencode error";
  }

  // Replies to a permission request, at once and whatever the outcome.
  void answerPermission(const std::string& id) {
    if (id.empty()) return;
    auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), kPermissionTimeout);
    json body = {{"reply", opts_.DangerouslySkipPermissions ? "once" : "reject"}};
    (void)httpCall(pctx, "POST", rec_.serverURL + "/permission/" + pathSegment(id) + "/reply",
                   body.dump(), 0);
    pcancel();
  }

  Error complete() {
    if (auto limit = limitFailure()) return *limit;
    auto ev = event(runtime::kEventComplete);
    ev.message = "opencode sse execution complete";
    ev.usage = runtime::UsageStats{inTokens_, outTokens_};
    ev.metadata[runtime::kMetaUsageSource] =
        toolTokens_ ? runtime::kUsageFromTool : runtime::kUsageFromWords;
    return sink_.Emit(ctx_, ev);
  }

  // Stops the answer on the server, for a run that ends before it; the outcome is not
  // looked at.
  void abortPrompt() {
    if (rec_.sessionID.empty()) return;
    auto [actx, acancel] = Context::WithTimeout(Context::Background(), kAbortTimeout);
    (void)httpCall(actx, "POST", sessionURL("/abort"), std::nullopt, 0);
    acancel();
  }

  Error cancelled() {
    abortPrompt();
    logger_->Warn("opencode sse run cancelled without completion",
                  {{"run_id", spec_.run_id},
                   {"reason", ctx_.Err().message()},
                   {"total_events", trace_.total()},
                   {"recent_events", trace_.recent()}});
    auto ev = event(runtime::kEventCancelled);
    ev.message = cancelEventForContext(ctx_.Err());
    (void)sink_.Emit(Context::Background(), ev);
    return runtime::ErrRunCancelled();
  }

  Error scanFailed(const Error& err) {
    emitError(fmt::format("opencode sse scan: {}", err.message()));
    return Wrapf(err, "cli adapter: opencode sse scan: {}", err.message());
  }

  // A run through the node's server fails with the limit of the server's control group
  // when one was reached: the server is then dead or dying, and a broken request or
  // stream, an error the server reported as its tool died, or even the idle it sent before
  // the node's watcher ended it, says nothing of why. The limit's message is the run's one
  // error event, sent once the server and everything in its group are gone.
  std::optional<Error> limitFailure() {
    Error limit = ownedServerLimit(rec_);
    if (!limit) return std::nullopt;
    emitError(limit.message());
    return limit;
  }

  void emitError(const std::string& text) {
    auto ev = event(runtime::kEventError);
    ev.error = text;
    (void)sink_.Emit(ctx_, ev);
  }

  runtime::RuntimeEvent event(const char* type) const {
    return runtime::RuntimeEvent{
        .run_id = spec_.run_id, .type = type, .timestamp = std::chrono::system_clock::now()};
  }

  std::string sessionURL(std::string_view action) const {
    return rec_.serverURL + "/session/" + pathSegment(rec_.sessionID) + std::string(action);
  }

  static std::string stringMember(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  }

  const Context& ctx_;
  const runtime::ExecutionSpec& spec_;
  const opencodeRunOpts& opts_;
  opencodeSSESession& rec_;
  runtime::EventSink& sink_;
  const observability::LoggerPtr& logger_;
  sseTrace trace_;
  opencodePartKinds parts_;
  int64_t inTokens_ = 0, outTokens_ = 0;
  bool toolTokens_ = false;  // the counts are a step's report, with no words added since
};
}  // namespace

// ---- the local server --------------------------------------------------------------

// An OpenCode server the node started. Its two log readers drain its output for its whole
// life; `shutdown` kills it, joins them and reaps it.
class opencodeServer {
 public:
  opencodeServer(std::unique_ptr<Process> proc, observability::LoggerPtr logger)
      : proc_(std::move(proc)), logger_(std::move(logger)) {
    out_ = std::thread([this] { readLog(proc_->Stdout().get(), "stdout"); });
    err_ = std::thread([this] { readLog(proc_->Stderr().get(), "stderr"); });
  }
  ~opencodeServer() { shutdown(); }

  BoundedQueue<std::string>& urls() { return urls_; }
  std::string url;  // where it listens, once known
  int pid() const { return proc_->Pid(); }

  bool exited() const { return proc_->Exited(); }

  // The limit of its control group that the server reached, or success. The kernel counts
  // a kill in the group's counters before its victim is gone, so a run that sees the server
  // die, or sees what the server said after its tool died, sees the limit too. A server
  // that reached one, or has exited, is ended and reaped here with whatever is left in its
  // group.
  Error limitReached() {
    Error live = proc_->LimitReached();
    if (!live && !proc_->Exited()) return Error();
    shutdown();
    const Error& ended = proc_->LimitError();
    return ended ? ended : live;
  }

  void shutdown() {
    std::lock_guard lock(shutdownMu_);
    if (done_) return;
    done_ = true;
    proc_->Kill();
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    (void)proc_->Wait();
  }

 private:
  // Line by line; a line over 1 MiB is skipped whole and reading goes on, so the server
  // never blocks on a full pipe.
  void readLog(int fd, const char* stream) {
    LineSplitter lines(kServerLogLineMax, LineSplitter::Overlong::kSkip);
    char buf[8192];
    auto handle = [&](std::string_view l) {
      logger_->Debug("opencode server log", {{"stream", stream}, {"line", std::string(l)}});
      std::string url;
      if (RE2::PartialMatch(l, listenPattern(), &url)) (void)urls_.TryPush(trimRightSlash(url));
    };
    for (;;) {
      Result<size_t> n = proc_->Read(fd, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      lines.Feed(std::string_view(buf, *n));
      while (std::optional<std::string_view> l = lines.Next()) handle(*l);
    }
    if (std::optional<std::string_view> l = lines.Finish()) handle(*l);
  }

  std::unique_ptr<Process> proc_;
  observability::LoggerPtr logger_;
  BoundedQueue<std::string> urls_{2};
  std::thread out_, err_;
  std::mutex shutdownMu_;
  bool done_ = false;
};

namespace {
Error ownedServerLimit(opencodeSSESession& rec) {
  if (!rec.owned || !rec.cmd) return Error();
  return rec.cmd->limitReached();
}
}  // namespace

// ---- pure helpers ------------------------------------------------------------------

opencodeRunOpts parseOpencodeRunArgs(const std::vector<std::string>& args) {
  opencodeRunOpts o;
  const std::map<std::string_view, std::string opencodeRunOpts::*> valued = {
      {"--attach", &opencodeRunOpts::AttachURL}, {"--model", &opencodeRunOpts::Model},
      {"--agent", &opencodeRunOpts::Agent},      {"--variant", &opencodeRunOpts::Variant},
      {"--title", &opencodeRunOpts::Title},      {"--dir", &opencodeRunOpts::Dir}};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dangerously-skip-permissions") {
      o.DangerouslySkipPermissions = true;
    } else if (auto it = valued.find(args[i]); it != valued.end() && i + 1 < args.size()) {
      o.*(it->second) = args[++i];
    }
  }
  return o;
}

Result<json> opencodeModelPayload(const std::string& model) {
  size_t slash = model.find('/');
  if (slash == std::string::npos) {
    return Errorf("cli adapter: opencode model {} missing provider/model separator", Quote(model));
  }
  std::string provider = model.substr(0, slash), id = model.substr(slash + 1);
  if (provider.empty() || id.empty()) {
    return Errorf("cli adapter: opencode model {} has empty provider or model", Quote(model));
  }
  return json{{"providerID", provider}, {"modelID", id}};
}

// ---- the executor ------------------------------------------------------------------

namespace {

// Ends what a record owns: the server the node started for it, if any.
void closeRecord(opencodeSSESession& rec) {
  if (rec.owned && rec.cmd) rec.cmd->shutdown();
}

}  // namespace

opencodeExecutor::opencodeExecutor(observability::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : observability::NopLogger()),
      sessions_("opencode-sse", "no persistent session", closeRecord) {}

opencodeExecutor::~opencodeExecutor() { (void)Stop(Context::Background()); }

Result<std::shared_ptr<opencodeServer>> opencodeExecutor::startServer(
    const Context& ctx, const std::string& target, const CLIProfileConf& profile) {
  ProcessSpec ps{.program = profile.Command,
                 .args = {"serve", "--hostname", "127.0.0.1", "--port", "0"},
                 .env = profile.Env.value_or(std::vector<std::string>{})};
  ps.own_process_group = true;
  placeProcess(ps, target);
  // Not bound to the run: the server outlives it, until Terminate or Stop.
  Result<std::unique_ptr<Process>> started = Process::Start(Context::Background(), ps);
  if (!started.ok()) {
    return Wrapf(started.error(), "start opencode serve: {}", started.error().message());
  }
  auto server = std::make_shared<opencodeServer>(std::move(*started), logger_);
  std::string url;
  QueueStatus st = server->urls().Pop(url, {&ctx.DoneSignal()}, listenTimeout);
  if (st == QueueStatus::kOk) {
    server->url = url;
    return server;
  }
  server->shutdown();
  if (st == QueueStatus::kAborted) return ctx.Err();
  return Error::New("timeout waiting for opencode server listen line");
}

Result<std::shared_ptr<opencodeSSESession>> opencodeExecutor::resolve(
    const Context& ctx, const runtime::ExecutionSpec& spec, const CLIProfileConf& profile,
    const opencodeRunOpts& opts) {
  return sessions_.findOrStart(
      ctx, spec, [&](const sessionKey& key) -> Result<std::shared_ptr<opencodeSSESession>> {
        auto rec = std::make_shared<opencodeSSESession>();
        rec->key = key;
        if (!opts.AttachURL.empty()) {
          rec->serverURL = trimRightSlash(opts.AttachURL);
          return rec;
        }
        auto server = startServer(ctx, spec.target, profile);
        if (!server.ok()) {
          return Wrapf(server.error(), "cli adapter: start opencode server: {}",
                       server.error().message());
        }
        rec->cmd = *server;
        rec->serverURL = rec->cmd->url;
        rec->owned = true;
        return rec;
      });
}

Error opencodeExecutor::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                                const CLIProfileConf& profile, runtime::EventSink& sink) {
  const opencodeRunOpts opts =
      parseOpencodeRunArgs(profile.Args.value_or(std::vector<std::string>{}));
  // A run that waited for the session while the run before it lost the server (a limit
  // of its group, a crash) starts a new server rather than failing on the dead one. The
  // record it waited on is out of the table by then, so resolving again starts afresh.
  std::shared_ptr<opencodeSSESession> held;
  std::unique_lock<std::mutex> runLock;
  for (int tries = 0;; ++tries) {
    auto resolved = resolve(ctx, spec, profile, opts);
    if (!resolved.ok()) return resolved.error();
    held = std::move(resolved).value();
    runLock = std::unique_lock(held->mu);
    if (!held->serverLost || tries == 2) break;
    runLock.unlock();
  }
  opencodeSSESession& rec = *held;

  opencodeRun run(ctx, spec, opts, rec, sink, logger_);
  Error err = [&]() -> Error {
    // The stream is open before the session is created and the prompt posted, so no event
    // of this run can be missed.
    auto reader = run.connect();
    if (!reader.ok()) return reader.error();
    if (Error err = run.ensureSession()) return err;
    if (Error err = run.start()) return err;
    if (Error err = run.postPrompt()) return err;
    return run.drive(**reader);
  }();
  // A server that is gone, ended by a limit of its group or otherwise, serves no later run:
  // the next one starts a new server.
  if (rec.owned && rec.cmd && rec.cmd->exited()) {
    rec.serverLost = true;
    sessions_.remove(rec.key, &rec);
    closeRecord(rec);
  }
  return err;
}

std::vector<sessionListEntry> opencodeExecutor::Sessions() { return sessions_.list(); }

Error opencodeExecutor::Stop(const Context&) {
  for (auto& [key, rec] : sessions_.takeAll()) closeRecord(*rec);
  return Error();
}

Result<bool> opencodeExecutor::Terminate(const Context&, const std::string& target,
                                         const std::string& sessionID) {
  std::shared_ptr<opencodeSSESession> rec = sessions_.take(sessionKey::of(target, sessionID));
  if (!rec) return false;
  closeRecord(*rec);
  return true;
}

int opencodeExecutor::serverPid(const std::string& target, const std::string& sessionID) {
  std::shared_ptr<opencodeSSESession> rec = sessions_.find(sessionKey::of(target, sessionID));
  return rec && rec->cmd ? rec->cmd->pid() : -1;
}

}  // namespace vumo::adapters::cli
