#include "apps/node/internal/adapters/cli/opencode_sse.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "packages/base/bounded_queue.h"
#include "packages/base/process.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {

using json = nlohmann::json;

namespace {

constexpr size_t kServerLogLineMax = 1 << 20;  // a server log line
constexpr size_t kSSELineMax = 4 << 20;        // one data line of the event stream
constexpr size_t kErrorBodyMax = 1024;         // body text quoted in a status failure
constexpr size_t kResponseBodyMax = 1 << 20;   // a JSON answer we decode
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

runtime::RuntimeEvent event(const std::string& runID, const char* type) {
  return runtime::RuntimeEvent{
      .run_id = runID, .type = type, .timestamp = std::chrono::system_clock::now()};
}

size_t wordCount(std::string_view s) {
  std::istringstream in{std::string(s)};
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// ---- HTTP over libcurl --------------------------------------------------------------

void curlGlobalInit() {
  static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)once;
}

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> jsonBody;  // sent with "Content-Type: application/json"
  bool eventStream = false;             // "Accept: text/event-stream"
  // Called once the response headers are in, with the status; false stops the transfer.
  std::function<bool(long status)> onHeaders;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(std::string_view)> onData;
};

struct httpOutcome {
  Error err;             // transport failure (or the context's error once it ended)
  bool stopped = false;  // a callback stopped the transfer
  long status = 0;
};

// One request, bounded only by `ctx`: the transfer is woken as soon as the context ends.
httpOutcome httpDo(const Context& ctx, const httpRequest& req) {
  curlGlobalInit();
  httpOutcome out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  struct state {
    const httpRequest* req;
    CURL* easy;
    bool headersSeen = false;
    bool stopped = false;
  } st{&req, nullptr};

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    out.err = Error::New("cannot create HTTP handle");
    return out;
  }
  st.easy = easy;
  curl_slist* headers = nullptr;
  if (req.jsonBody) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (req.eventStream) headers = curl_slist_append(headers, "Accept: text/event-stream");
  // No "Expect: 100-continue" pause before the body.
  headers = curl_slist_append(headers, "Expect:");

  auto headerCB = +[](char* data, size_t size, size_t n, void* ud) -> size_t {
    auto* s = static_cast<state*>(ud);
    std::string_view line(data, size * n);
    if (!s->headersSeen && (line == "\r\n" || line == "\n")) {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {  // skip interim 1xx responses
        s->headersSeen = true;
        if (s->req->onHeaders && !s->req->onHeaders(status)) {
          s->stopped = true;
          return 0;
        }
      }
    }
    return size * n;
  };
  auto writeCB = +[](char* data, size_t size, size_t n, void* ud) -> size_t {
    auto* s = static_cast<state*>(ud);
    if (s->req->onData && !s->req->onData(std::string_view(data, size * n))) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  };

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCB);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCB);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    const std::string& body = req.jsonBody ? *req.jsonBody : std::string();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      out.err = Error::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) break;
    curl_waitfd extra{.fd = ctx.Fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
    int nfds = 0;
    curl_multi_poll(multi, &extra, ctx.Fd() >= 0 ? 1 : 0, 200, &nfds);
    if (ctx.Done()) break;
  }
  if (!out.err && ctx.Done()) {
    out.err = ctx.Err();
  } else if (!out.err) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    out.stopped = st.stopped;
    if (result != CURLE_OK && !st.stopped) out.err = Error::New(curl_easy_strerror(result));
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return out;
}

// A request whose answer is read whole (up to `limit` bytes; the rest is discarded).
struct httpReply {
  Error err;
  long status = 0;
  std::string body;
};
httpReply httpCall(const Context& ctx, const std::string& method, const std::string& url,
                   std::optional<std::string> body, size_t limit = kResponseBodyMax) {
  httpReply reply;
  httpRequest req{.method = method, .url = url, .jsonBody = std::move(body)};
  req.onData = [&](std::string_view piece) {
    if (reply.body.size() < limit) reply.body.append(piece.substr(0, limit - reply.body.size()));
    return true;
  };
  httpOutcome o = httpDo(ctx, req);
  reply.err = o.err;
  reply.status = o.status;
  return reply;
}

std::string statusText(long status, const std::string& body) {
  std::string_view b(body);
  if (b.size() > kErrorBodyMax) {
    b = b.substr(0, kErrorBodyMax);
    b.remove_suffix(IncompleteUTF8Suffix(b));  // between characters, not inside one
  }
  return fmt::format("status {}: {}", status, TrimSpace(b));
}

// ---- events ------------------------------------------------------------------------

std::string stringProp(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t intMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

std::string sessionErrorMessage(const json& props) {
  if (auto e = props.find("error"); e != props.end() && e->is_object()) {
    if (auto d = e->find("data"); d != e->end() && d->is_object()) {
      if (std::string m = stringProp(*d, "message"); !m.empty()) return m;
    }
    if (std::string n = stringProp(*e, "name"); !n.empty()) return n;
  }
  if (std::string m = stringProp(props, "message"); !m.empty()) return m;
  return "opencode error";
}

// ---- the event stream --------------------------------------------------------------

// Reads the run's event stream on a task of its own: the response status first, then
// the events of each piece libcurl hands over, decoded and queued as one batch: a server
// streams hundreds of small events per piece, and one hand-over per piece rather than per
// event keeps the run's task from being woken for each of them. The queue holds at most
// 32 batches, each no longer than a piece and its lines.
class sseReader {
 public:
  sseReader(const Context& ctx, std::string url) : url_(std::move(url)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
    thread_ = std::thread([this] { run(); });
  }
  ~sseReader() {
    cancel_();
    events_.Close();
    thread_.join();
  }

  // Waits for the answer's status: 200, another status with the start of its body, or
  // the transport failure.
  struct connectResult {
    Error err;
    long status = 0;
    std::string body;
  };
  connectResult connected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connectDone_; });
    return connect_;
  }

  BoundedQueue<std::vector<opencodeEvent>>& events() { return events_; }
  // The reader's error once the queue is closed; none for a clean end of the stream.
  Error scanError() {
    std::lock_guard lock(mu_);
    return scanErr_;
  }

 private:
  void reportConnect(connectResult r) {
    std::lock_guard lock(mu_);
    if (connectDone_) return;
    connect_ = std::move(r);
    connectDone_ = true;
    cv_.notify_all();
  }

  bool event(std::string_view data) {
    std::optional<opencodeEvent> ev = decodeOpencodeEvent(data);
    if (ev) batch_.push_back(std::move(*ev));
    return true;
  }

  // Queues the events decoded so far; false once the run's task stopped listening.
  bool flush() {
    if (batch_.empty()) return true;
    QueueStatus st = events_.Push(std::move(batch_), {&ctx_.DoneSignal()});
    batch_ = {};
    return st == QueueStatus::kOk;
  }

  bool data(std::string_view piece) {
    bool ok = scan(piece);
    return flush() && ok;
  }

  bool scan(std::string_view piece) {
    if (status_ != 200) {
      if (body_.size() < kErrorBodyMax) body_.append(piece.substr(0, kErrorBodyMax - body_.size()));
      return body_.size() < kErrorBodyMax;
    }
    return lines_.feed(piece, [this](std::string_view d) { return event(d); });
  }

  void run() {
    httpRequest req{.url = url_, .eventStream = true};
    req.onHeaders = [&](long status) {
      status_ = status;
      if (status == 200) reportConnect({.status = 200});
      return true;
    };
    req.onData = [&](std::string_view piece) { return data(piece); };
    httpOutcome o = httpDo(ctx_, req);
    if (status_ != 200 || o.status != 200) {
      reportConnect({.err = status_ == 0 ? (o.err ? o.err : Error::New("no response")) : Error(),
                     .status = status_ ? status_ : o.status,
                     .body = body_});
    }
    Error err;
    if (lines_.tooLong()) {
      err = Error::New("token too long");
    } else if (!o.stopped && o.err && !ctx_.Done()) {
      err = o.err;
    } else if (!o.stopped && !o.err) {
      lines_.finish([this](std::string_view d) { return event(d); });
      flush();
    }
    {
      std::lock_guard lock(mu_);
      scanErr_ = err;
    }
    events_.Close();
  }

  std::string url_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  BoundedQueue<std::vector<opencodeEvent>> events_{kEventQueue};
  std::vector<opencodeEvent> batch_;  // decoded from the current piece, not yet queued
  std::mutex mu_;
  std::condition_variable cv_;
  bool connectDone_ = false;
  connectResult connect_;
  Error scanErr_;
  // Touched only by the reader's task.
  long status_ = 0;
  std::string body_;
  sseDataLines lines_{kSSELineMax};
  std::thread thread_;
};

struct sseEvtTrace {
  std::string t, sid, out;
  json toJSON() const {
    json j = {{"t", t}};
    if (!sid.empty()) j["sid"] = sid;
    if (!out.empty()) j["out"] = out;
    return j;
  }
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
    std::string line;
    bool skipping = false;
    char buf[8192];
    auto handle = [&](std::string_view l) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      logger_->Debug("opencode server log", {{"stream", stream}, {"line", std::string(l)}});
      std::string url;
      if (RE2::PartialMatch(l, listenPattern(), &url)) (void)urls_.TryPush(trimRightSlash(url));
    };
    for (;;) {
      Result<size_t> n = proc_->Read(fd, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::string_view piece(buf, *n);
      while (!piece.empty()) {
        size_t nl = piece.find('\n');
        std::string_view part = piece.substr(0, nl);
        if (!skipping) {
          if (line.size() + part.size() > kServerLogLineMax) {
            skipping = true;
            line.clear();
          } else {
            line.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) handle(line);
        line.clear();
        skipping = false;
        piece.remove_prefix(nl + 1);
      }
    }
    if (!skipping && !line.empty()) handle(line);
  }

  std::unique_ptr<Process> proc_;
  observability::LoggerPtr logger_;
  BoundedQueue<std::string> urls_{2};
  std::thread out_, err_;
  std::mutex shutdownMu_;
  bool done_ = false;
};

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
    const Context& ctx, const CLIProfileConf& profile) {
  ProcessSpec ps{.program = profile.Command,
                 .args = {"serve", "--hostname", "127.0.0.1", "--port", "0"},
                 .env = profile.Env.value_or(std::vector<std::string>{})};
  ps.own_process_group = true;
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
        auto server = startServer(ctx, profile);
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
  auto resolved = resolve(ctx, spec, profile, opts);
  if (!resolved.ok()) return resolved.error();
  opencodeSSESession& rec = **resolved;
  std::lock_guard runLock(rec.mu);
  const std::string& runID = spec.run_id;

  auto emitError = [&](const std::string& text) {
    auto ev = event(runID, runtime::kEventError);
    ev.error = text;
    (void)sink.Emit(ctx, ev);
  };

  // The stream is open before the session is created and the prompt posted, so no event
  // of this run can be missed.
  sseReader reader(ctx, rec.serverURL + "/global/event");
  sseReader::connectResult conn = reader.connected();
  if (conn.err) {
    emitError(fmt::format("opencode sse connect: {}", conn.err.message()));
    return Wrapf(conn.err, "cli adapter: opencode sse connect: {}", conn.err.message());
  }
  if (conn.status != 200) {
    std::string text = "opencode sse " + statusText(conn.status, conn.body);
    emitError(text);
    return Errorf("cli adapter: {}", text);
  }

  if (rec.sessionID.empty()) {
    json body = opts.Title.empty() ? json::object() : json{{"title", opts.Title}};
    httpReply r = httpCall(ctx, "POST", rec.serverURL + "/session", body.dump());
    Error err = r.err;
    std::string id;
    if (!err && (r.status < 200 || r.status > 299)) {
      err = Error::New("opencode create session " + statusText(r.status, r.body));
    } else if (!err) {
      json v = json::parse(r.body, nullptr, false);
      if (v.is_discarded() || !v.is_object()) {
        err = Error::New("decode session response: invalid JSON object");
      } else {
        id = stringProp(v, "id");
        if (id.empty()) id = stringProp(v.value("session", json()), "id");
        if (id.empty()) err = Error::New("opencode create session: missing id in response");
      }
    }
    if (err) {
      emitError(fmt::format("opencode create session: {}", err.message()));
      return Wrapf(err, "cli adapter: opencode create session: {}", err.message());
    }
    rec.sessionID = id;
  }

  // A run whose events cannot be written ends before its prompt is posted.
  if (Error err = sink.Emit(ctx, event(runID, runtime::kEventStart))) return err;

  {
    Error err;
    json body = {{"parts", json::array({{{"type", "text"}, {"text", extractPrompt(spec.input)}}})}};
    if (!opts.Model.empty()) {
      auto model = opencodeModelPayload(opts.Model);
      if (model.ok()) {
        body["model"] = *model;
      } else {
        err = model.error();
      }
    }
    if (!opts.Agent.empty()) body["agent"] = opts.Agent;
    if (!opts.Variant.empty()) body["variant"] = opts.Variant;
    if (!err) {
      httpReply r = httpCall(
          ctx, "POST", rec.serverURL + "/session/" + pathSegment(rec.sessionID) + "/prompt_async",
          body.dump(), kErrorBodyMax);
      err = r.err;
      if (!err && (r.status < 200 || r.status > 299))
        err = Error::New(statusText(r.status, r.body));
    }
    if (err) {
      emitError(fmt::format("opencode prompt async: {}", err.message()));
      return Wrapf(err, "cli adapter: opencode prompt async: {}", err.message());
    }
  }

  // Drive the stream.
  std::deque<sseEvtTrace> trace;
  size_t total = 0;
  std::map<std::string, std::string> partTypes;
  int64_t inTokens = 0, outTokens = 0;
  auto note = [&](sseEvtTrace t) {
    trace.push_back(std::move(t));
    if (trace.size() > kTraceRing) trace.pop_front();
  };
  auto complete = [&]() -> Error {
    auto ev = event(runID, runtime::kEventComplete);
    ev.message = "opencode sse execution complete";
    ev.usage = runtime::UsageStats{inTokens, outTokens};
    return sink.Emit(ctx, ev);
  };
  // Stops the answer on the server, for a run that ends before it; the outcome is not
  // looked at.
  auto abortPrompt = [&] {
    if (rec.sessionID.empty()) return;
    auto [actx, acancel] = Context::WithTimeout(Context::Background(), kAbortTimeout);
    (void)httpCall(actx, "POST",
                   rec.serverURL + "/session/" + pathSegment(rec.sessionID) + "/abort",
                   std::nullopt, 0);
    acancel();
  };
  auto cancelled = [&]() -> Error {
    abortPrompt();
    json recent = json::array();
    for (const auto& t : trace) recent.push_back(t.toJSON());
    logger_->Warn("opencode sse run cancelled without completion", {{"run_id", runID},
                                                                    {"reason", ctx.Err().message()},
                                                                    {"total_events", total},
                                                                    {"recent_events", recent}});
    auto ev = event(runID, runtime::kEventCancelled);
    ev.message = cancelEventForContext(ctx.Err());
    (void)sink.Emit(Context::Background(), ev);
    return runtime::ErrRunCancelled();
  };
  auto emitDelta = [&](const std::string& text) -> Error {
    if (text.empty()) return Error();
    outTokens += static_cast<int64_t>(wordCount(text));
    auto ev = event(runID, runtime::kEventDelta);
    ev.delta = text;
    Error err = sink.Emit(ctx, ev);
    // Unheard from here on: the answer is stopped on the server too.
    if (err) abortPrompt();
    return err;
  };
  auto tokenUpdate = [&](const json& props) {
    const json* rec = nullptr;
    if (auto t = props.find("tokens"); t != props.end() && t->is_object()) {
      rec = &*t;
    } else if (auto p = props.find("part"); p != props.end() && p->is_object()) {
      if (auto t2 = p->find("tokens"); t2 != p->end() && t2->is_object()) rec = &*t2;
    }
    if (!rec) return;
    if (int64_t v = intMember(*rec, "input"); v >= 1) inTokens = v;
    if (int64_t v = intMember(*rec, "output"); v >= 1) outTokens = v;
  };

  std::vector<opencodeEvent> batch;
  size_t next = 0;
  for (;;) {
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      QueueStatus st = reader.events().Pop(batch, {&ctx.DoneSignal()});
      if (st == QueueStatus::kAborted) return cancelled();
      if (st == QueueStatus::kClosed) {
        if (ctx.Done()) return cancelled();
        if (Error err = reader.scanError()) {
          emitError(fmt::format("opencode sse scan: {}", err.message()));
          return Wrapf(err, "cli adapter: opencode sse scan: {}", err.message());
        }
        return complete();
      }
    }
    opencodeEvent ev = std::move(batch[next++]);
    ++total;
    const json& p = ev.properties;
    std::string sid = stringProp(p, "sessionID");
    if (!sid.empty() && sid != rec.sessionID) {
      note({ev.type, "mm", "filtered"});
      continue;
    }
    sseEvtTrace t{ev.type, sid.empty() ? "" : "ok", "skip"};
    if (ev.type == "session.idle") {
      t.out = "idle";
      note(t);
      return complete();
    }
    if (ev.type == "session.status") {
      auto s = p.find("status");
      bool idle = s != p.end() && ((s->is_string() && *s == "idle") ||
                                   (s->is_object() && stringProp(*s, "type") == "idle"));
      if (idle) {
        t.out = "idle";
        note(t);
        return complete();
      }
      note(t);
    } else if (ev.type == "session.error") {
      t.out = "error";
      note(t);
      std::string msg = sessionErrorMessage(p);
      emitError(msg);
      return Errorf("cli adapter: opencode session error: {}", msg);
    } else if (ev.type == "permission.asked") {
      t.out = "ok";
      note(t);
      std::string id = stringProp(p, "id");
      if (id.empty()) id = stringProp(p, "permissionID");
      if (!id.empty()) {
        auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), kPermissionTimeout);
        json body = {{"reply", opts.DangerouslySkipPermissions ? "once" : "reject"}};
        (void)httpCall(pctx, "POST", rec.serverURL + "/permission/" + pathSegment(id) + "/reply",
                       body.dump(), 0);
        pcancel();
      }
    } else if (ev.type == "message.part.delta") {
      bool text = stringProp(p, "field") == "text";
      if (text) {
        auto known = partTypes.find(stringProp(p, "partID"));
        if (known != partTypes.end() && known->second != "text") text = false;
      }
      std::string d = text ? stringProp(p, "delta") : "";
      t.out = d.empty() ? "skip" : "delta";
      note(t);
      if (Error err = emitDelta(d)) return err;
    } else if (ev.type == "message.part.updated") {
      if (auto part = p.find("part"); part != p.end() && part->is_object()) {
        std::string id = stringProp(*part, "id"), type = stringProp(*part, "type");
        if (!id.empty() && !type.empty()) partTypes[id] = type;
      }
      tokenUpdate(p);
      t.out = "ok";
      note(t);
    } else if (ev.type == "session.next.step.ended") {
      tokenUpdate(p);
      t.out = "ok";
      note(t);
    } else if (ev.type == "session.next.text.delta") {
      std::string d = stringProp(p, "delta");
      if (d.empty()) d = stringProp(p.value("part", json()), "text");
      t.out = d.empty() ? "skip" : "delta";
      note(t);
      if (Error err = emitDelta(d)) return err;
    } else {
      note(t);
    }
  }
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
