#include "packages/observability/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vumo::observability {
namespace {

// Request bodies are never read for anything; a small cap keeps a large upload from
// costing memory.
constexpr size_t kMaxRequestBody = 64 * 1024;

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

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

// Go's spelling of system error texts: "address already in use".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Listening sockets are not inherited by the agent processes the node starts, and a second
// listener on the same port is refused rather than sharing it.
void ListenerOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

void Dispatch(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/healthz") {
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
  } else if (req.path == "/metrics") {
    std::ostringstream body;
    prometheus::TextSerializer().Serialize(body, GatherMetrics());
    res.status = 200;
    res.set_content(body.str(), kContentType);
  } else {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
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

MetricsServer::MetricsServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options(ListenerOptions);
  server_->set_payload_max_length(kMaxRequestBody);
  // Any method on any path reaches Dispatch, which alone decides the answer.
  const std::string any = ".*";
  server_->Get(any, Dispatch);
  server_->Post(any, Dispatch);
  server_->Put(any, Dispatch);
  server_->Patch(any, Dispatch);
  server_->Delete(any, Dispatch);
  server_->Options(any, Dispatch);
}

MetricsServer::~MetricsServer() = default;

vumo::Error MetricsServer::Serve(int port) {
  struct RaiseOnReturn {
    Signal& s;
    ~RaiseOnReturn() { s.Raise(); }
  } raise_ready{ready_};

  const std::string where = ":" + std::to_string(port);
  {
    std::lock_guard lock(mu_);
    if (served_) return vumo::Errorf("listen tcp {}: metrics server already used", where);
    served_ = true;
    if (state_ == State::kStopped) return ErrServerClosed();

    // All interfaces: both stacks where IPv6 is there, IPv4 alone where it is not.
    int bound = -1;
    int err = 0;
    for (const char* host : {"::", "0.0.0.0"}) {
      errno = 0;
      bound = port == 0 ? server_->bind_to_any_port(host)
                        : (server_->bind_to_port(host, port) ? port : -1);
      err = errno;
      if (bound > 0) break;
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) break;
    }
    if (bound <= 0) {
      return vumo::Errorf("listen tcp {}: bind: {}", where,
                          err != 0 ? ErrnoText(err) : "cannot listen");
    }
    bound_port_.store(bound);
    state_ = State::kListening;
  }
  ready_.Raise();

  bool clean = server_->listen_after_bind();
  listen_returned_.store(true);
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kStopped) return ErrServerClosed();
  }
  return clean ? ErrServerClosed() : vumo::Errorf("listen tcp {}: accept failed", where);
}

void MetricsServer::Stop() {
  State prev;
  {
    std::lock_guard lock(mu_);
    prev = state_;
    state_ = State::kStopped;
  }
  if (prev != State::kListening) return;
  // The listener is bound but its accept loop may not have begun, and a stop before it
  // begins would be lost: wait for it to run (or to have ended on its own).
  while (!server_->is_running() && !listen_returned_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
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
