#include "packages/observability/metrics.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/posix.h"
#include "packages/base/result.h"

namespace vumo::observability {
namespace {

using namespace std::chrono_literals;

// What /proc/self/stat tells about this process.
struct ProcStat {
  double cpu_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_ticks = 0;  // clock ticks after boot
};

std::optional<ProcStat> ReadProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name is in parentheses and may itself hold spaces or parentheses; the
  // fields after the last ')' start with field 3 (state).
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string tok; fields >> tok;) f.push_back(tok);
  // f[0] is field 3; field N is f[N - 3].
  if (f.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcStat st;
  st.cpu_seconds = (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / ticks;
  st.start_ticks = std::stod(f[22 - 3]);
  st.virtual_bytes = std::stod(f[23 - 3]);
  st.resident_bytes = std::stod(f[24 - 3]) * page;
  return st;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

std::optional<double> MaxFds() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                       : static_cast<double>(lim.rlim_cur);
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

// The standard process metrics, read afresh for every scrape. A figure that cannot be read
// is left out rather than reported as zero.
std::vector<prometheus::MetricFamily> ProcessMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  std::optional<ProcStat> st;
  std::optional<double> boot;
  try {
    st = ReadProcStat();
    boot = BootTime();
  } catch (const std::exception&) {
    // A malformed number in /proc: leave those figures out.
  }
  if (st) {
    out.push_back(Family("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         st->cpu_seconds));
  }
  if (auto v = OpenFds()) {
    out.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *v));
  }
  if (auto v = MaxFds()) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, *v));
  }
  if (st) {
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, st->virtual_bytes));
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, st->resident_bytes));
  }
  if (st && boot) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.push_back(Family("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge, *boot + st->start_ticks / ticks));
  }
  return out;
}

// ---- Limits: nothing a client does can hang the server or make it grow.

constexpr size_t kMaxHead = 8 * 1024;     // request line and headers
constexpr size_t kMaxConnections = 64;    // beyond it, clients wait in the listen backlog
constexpr Duration kHeadTimeout = 5s;     // to send the request head, from the accept
constexpr Duration kAnswerTimeout = 5s;   // to take the answer
constexpr Duration kDrainTimeout = 1s;    // to finish sending after the answer
constexpr size_t kMaxDrain = 256 * 1024;  // bytes discarded after the answer
constexpr Duration kAcceptPause = 100ms;  // after running out of descriptors

constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextContentType[] = "text/plain; charset=utf-8";

// ---- Requests and answers.

struct Reply {
  int status = 200;
  const char* content_type = kTextContentType;
  std::string body;
  bool head_only = false;  // HEAD: the headers of the answer without its body
};

Reply Error400() { return {400, kTextContentType, "400 Bad Request"}; }

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Internal Server Error";
}

std::string Render(const Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(Reason(r.status)) +
                    "\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  if (!r.head_only) out += r.body;
  return out;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The path of a request target: an origin form ("/metrics?x=1") up to its query, the path
// part of an absolute form ("http://host:9091/metrics"), "*" as itself. Nullopt when the
// target is none of these.
std::optional<std::string_view> TargetPath(std::string_view target) {
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (target == "*") return target;
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
    target.remove_prefix(target.find("//") + 2);
    const size_t slash = target.find_first_of("/?");
    if (slash == std::string_view::npos || target[slash] == '?') return "/";
    target.remove_prefix(slash);
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  return target.substr(0, target.find('?'));
}

// The answer to one request line ("GET /metrics HTTP/1.1"), whatever the headers say.
Reply Route(std::string_view line, const ReadinessCheck& ready) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Error400();
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return Error400();
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return Error400();
  }
  if (version[5] != '1') return {505, kTextContentType, "505 HTTP Version Not Supported"};
  const std::optional<std::string_view> path = TargetPath(target);
  if (!path) return Error400();

  Reply r;
  r.head_only = method == "HEAD";
  if (*path == "/healthz") {
    r.body = "ok";
  } else if (*path == "/readyz") {
    std::string reason = ready ? ready() : std::string();
    if (reason.empty()) {
      r.body = "ok";
    } else {
      r.status = 503;
      r.body = std::move(reason);
    }
  } else if (*path == "/metrics") {
    std::ostringstream body;
    prometheus::TextSerializer().Serialize(body, GatherMetrics());
    r.content_type = kMetricsContentType;
    r.body = body.str();
  } else {
    r.status = 404;
    r.body = "404 page not found\n";
  }
  return r;
}

// Where the request head ends (just past its blank line), searching from `from`; npos while
// it has not all arrived. Lines may end in CRLF or a bare LF.
size_t HeadEnd(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// ---- Connections.

// One client connection, which carries one request and one answer. After the answer the
// server shuts down its sending side and discards what the client still sends until the
// client closes: closing with unread input would reset the connection, and a reset can
// destroy an answer the client has not read yet.
class Connection {
 public:
  enum class Phase { kHead, kAnswer, kDrain, kDone };

  Connection(UniqueFd fd, Clock::time_point now, const ReadinessCheck& ready)
      : fd_(std::move(fd)), deadline_(now + kHeadTimeout), ready_(ready) {}

  int fd() const { return fd_.get(); }
  Phase phase() const { return phase_; }
  Clock::time_point deadline() const { return deadline_; }
  short events() const { return phase_ == Phase::kAnswer ? POLLOUT : POLLIN; }

  // Moves the connection on as far as its socket allows without blocking.
  void Advance(Clock::time_point now) {
    if (phase_ == Phase::kHead) ReadHead(now);
    if (phase_ == Phase::kAnswer) WriteAnswer(now);
    if (phase_ == Phase::kDrain) Drain();
  }

  void Close() {
    phase_ = Phase::kDone;
    fd_.reset();
  }

 private:
  void ReadHead(Clock::time_point now) {
    char buf[kMaxHead];
    while (phase_ == Phase::kHead) {
      if (in_.size() == kMaxHead) {
        Answer(Render({431, kTextContentType, "431 Request Header Fields Too Large"}), now);
        return;
      }
      const ssize_t n = ::recv(fd_.get(), buf, kMaxHead - in_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Close();  // gone before its request was complete
      const size_t from = in_.size() < 2 ? 0 : in_.size() - 2;
      in_.append(buf, static_cast<size_t>(n));
      if (HeadEnd(in_, from) != std::string::npos) {
        std::string_view line(in_);
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Answer(Render(Route(line, ready_)), now);
      }
    }
  }

  void Answer(std::string out, Clock::time_point now) {
    std::string().swap(in_);
    out_ = std::move(out);
    phase_ = Phase::kAnswer;
    deadline_ = now + kAnswerTimeout;
  }

  void WriteAnswer(Clock::time_point now) {
    while (sent_ < out_.size()) {
      // MSG_NOSIGNAL: a client that went away must not end the process with SIGPIPE.
      const ssize_t n = ::send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) return Close();
      sent_ += static_cast<size_t>(n);
    }
    std::string().swap(out_);
    ::shutdown(fd_.get(), SHUT_WR);
    phase_ = Phase::kDrain;
    deadline_ = now + kDrainTimeout;
  }

  void Drain() {
    char buf[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Close();
      drained_ += static_cast<size_t>(n);
      if (drained_ >= kMaxDrain) return Close();
    }
  }

  UniqueFd fd_;
  Phase phase_ = Phase::kHead;
  Clock::time_point deadline_;
  const ReadinessCheck& ready_;  // the server's, which outlives its connections
  std::string in_;               // the request head so far
  std::string out_;              // the answer
  size_t sent_ = 0;
  size_t drained_ = 0;
};

// The accept errors after which the listener is still sound: a connection that failed
// before it was taken, or an interrupted call.
bool TransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
  }
  return false;
}

// Out of descriptors or memory: the pending connection stays in the backlog, so accepting
// pauses for a moment instead of spinning on a listener that stays readable.
bool ResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The poll loop of one listener and its connections, all on the thread that runs it.
class Endpoint {
 public:
  Endpoint(UniqueFd listener, int stop_fd, std::string where, const ReadinessCheck& ready)
      : listener_(std::move(listener)),
        stop_fd_(stop_fd),
        where_(std::move(where)),
        ready_(ready) {}

  vumo::Error Run() {
    std::vector<pollfd> fds;
    while (true) {
      Clock::time_point now = Clock::now();
      for (auto& c : conns_) {
        if (now >= c->deadline()) c->Close();  // a slow or silent client
      }
      std::erase_if(conns_, [](const auto& c) { return c->phase() == Connection::Phase::kDone; });
      if (stopping_ && conns_.empty()) return ErrServerClosed();

      const bool accepting = !stopping_ && conns_.size() < kMaxConnections && (!accept_pause_ || now >= *accept_pause_);
      fds.clear();
      fds.push_back({stopping_ ? -1 : stop_fd_, POLLIN, 0});  // poll skips negative ones
      fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
      for (auto& c : conns_) fds.push_back({c->fd(), c->events(), 0});

      if (::poll(fds.data(), fds.size(), PollTimeout(now)) < 0) {
        if (errno == EINTR) continue;
        return vumo::Errorf("serve tcp {}: poll: {}", where_, ErrnoText(errno));
      }
      now = Clock::now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i + 2].revents != 0) conns_[i]->Advance(now);
      }
      if (fds[0].revents != 0) BeginStop();
      if (!stopping_ && fds[1].revents != 0) {
        if (vumo::Error err = Accept(now)) return err;
      }
    }
  }

 private:
  // Milliseconds until the next deadline (or the end of an accept pause), rounded up so
  // that the loop wakes after it rather than just before; -1 when there is none.
  int PollTimeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (accept_pause_ && *accept_pause_ > now) next = accept_pause_;
    for (const auto& c : conns_) {
      if (!next || c->deadline() < *next) next = c->deadline();
    }
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
  }

  vumo::Error Accept(Clock::time_point now) {
    while (conns_.size() < kMaxConnections) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        if (TransientAcceptError(err)) continue;
        if (ResourceAcceptError(err)) {
          accept_pause_ = now + kAcceptPause;
          return {};
        }
        return vumo::Errorf("accept tcp {}: {}", where_, ErrnoText(err));
      }
      conns_.push_back(std::make_unique<Connection>(UniqueFd(fd), now, ready_));
      conns_.back()->Advance(now);  // the request often arrives with the connection
    }
    return {};
  }

  // No new connections; answers already under way finish, requests still arriving do not.
  void BeginStop() {
    stopping_ = true;
    listener_.reset();
    for (auto& c : conns_) {
      if (c->phase() == Connection::Phase::kHead) c->Close();
    }
  }

  UniqueFd listener_;
  int stop_fd_;
  std::string where_;
  const ReadinessCheck& ready_;
  std::vector<std::unique_ptr<Connection>> conns_;
  bool stopping_ = false;
  // Set while accepting is paused after running out of descriptors; empty otherwise, so
  // that the steady clock's origin (boot) never reads as a pause still in force.
  std::optional<Clock::time_point> accept_pause_;
};

// A listening socket on all interfaces: both stacks where IPv6 is there, IPv4 alone where
// it is not. It is not inherited by the agent processes the node starts, and a second
// listener on the same port is refused rather than sharing it (no SO_REUSEPORT).
vumo::Result<UniqueFd> Listen(int port, const std::string& where) {
  if (port < 0 || port > 65535) {
    return vumo::Errorf("listen tcp {}: address {}: invalid port", where, port);
  }
  for (int family : {AF_INET6, AF_INET}) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      if (family == AF_INET6 && errno == EAFNOSUPPORT) continue;
      return vumo::Errorf("listen tcp {}: socket: {}", where, ErrnoText(errno));
    }
    int yes = 1;
    int no = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    if (family == AF_INET6) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) continue;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) return vumo::Errorf("listen tcp {}: bind: {}", where, ErrnoText(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return vumo::Errorf("listen tcp {}: listen: {}", where, ErrnoText(errno));
    }
    return fd;
  }
  return vumo::Errorf("listen tcp {}: socket: {}", where, ErrnoText(EAFNOSUPPORT));
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  static auto* registry = new prometheus::Registry();  // lives as long as the process
  return *registry;
}

std::vector<prometheus::MetricFamily> GatherMetrics() {
  std::vector<prometheus::MetricFamily> out = ProcessMetrics();
  for (auto& f : DefaultRegistry().Collect()) out.push_back(std::move(f));
  return out;
}

const vumo::Error& ErrServerClosed() {
  static const vumo::Error err = vumo::Error::New("http: Server closed");
  return err;
}

vumo::Error MetricsServer::Serve(int port) {
  struct RaiseOnReturn {
    Signal& s;
    ~RaiseOnReturn() { s.Raise(); }
  } raise_ready{ready_};

  const std::string where = ":" + std::to_string(port);
  if (served_.exchange(true)) {
    return vumo::Errorf("listen tcp {}: metrics server already used", where);
  }
  // Taken before the check: a Stop from now on makes it readable and ends the loop.
  const int stop_fd = stop_.Fd();
  if (stop_.Raised()) return ErrServerClosed();
  if (stop_fd < 0) return vumo::Errorf("listen tcp {}: eventfd: {}", where, ErrnoText(errno));

  vumo::Result<UniqueFd> listener = Listen(port, where);
  if (!listener.ok()) return listener.error();
  bound_port_.store(LocalPort(listener->get()));
  ready_.Raise();
  return Endpoint(std::move(*listener), stop_fd, where, ready_check_).Run();
}

int MetricsServer::WaitListening(Duration timeout) const {
  if (!ready_.WaitFor(timeout)) return 0;
  return bound_port_.load();
}

vumo::Error ServeMetrics(int port) {
  MetricsServer server;
  return server.Serve(port);
}

}  // namespace vumo::observability
