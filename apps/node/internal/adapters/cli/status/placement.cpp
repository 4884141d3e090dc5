#include "apps/node/internal/adapters/cli/status/placement.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "packages/base/posix.h"

namespace vumo::adapters::cli::status {
namespace {

struct placement {
  std::mutex mu;
  std::shared_ptr<Containment> containment;
  limitsFunc limitsFor;
};

placement& current() {
  static placement p;
  return p;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `env` (or, failing it, the node's environment) sets `name`.
bool envSets(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return true;
    }
  }
  return std::getenv(std::string(name).c_str()) != nullptr;
}

// A loopback port nobody listens on now: the kernel's pick for a socket bound to port 0.
int freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Tool daemons that later runs would share belong to the run that starts them (see
// agent_tools.md): each run gets one of its own, inside its own control group, and it ends
// with the run. Nothing here overrides what the profile or the node's environment says.
//  - Cline's hub listens on one machine-wide port unless CLINE_HUB_PORT names another: a
//    run gets a port of its own, so no run's work lands in another run's hub.
//  - Codex's terminal interface hands its work to an app-server daemon shared per
//    CODEX_HOME; `--no-daemon` keeps that server inside the process. `codex exec` and the
//    other subcommands never use it and are left as they are.
void keepToolDaemonsOwn(ProcessSpec& spec) {
  std::string_view tool = baseName(spec.program);
  if (tool == "cline") {
    if (envSets(spec.env, "CLINE_HUB_PORT")) return;
    if (int port = freeLoopbackPort(); port > 0) {
      spec.env.push_back("CLINE_HUB_PORT=" + std::to_string(port));
    }
    return;
  }
  if (tool == "codex") {
    std::vector<std::string>& args = spec.args;
    if (std::find(args.begin(), args.end(), "--no-daemon") != args.end()) return;
    if (args.empty() || args[0].starts_with("-")) {
      args.insert(args.begin(), "--no-daemon");
    } else if (args[0] == "resume") {
      args.insert(args.begin() + 1, "--no-daemon");
    }
  }
}

}  // namespace

void setProcessPlacement(std::shared_ptr<Containment> containment, limitsFunc limitsFor) {
  placement& p = current();
  std::lock_guard lock(p.mu);
  p.containment = std::move(containment);
  p.limitsFor = std::move(limitsFor);
}

void placeProcess(ProcessSpec& spec, const std::string& profile) {
  keepToolDaemonsOwn(spec);
  placement& p = current();
  std::lock_guard lock(p.mu);
  spec.containment = p.containment;
  if (p.containment && p.limitsFor) spec.limits = p.limitsFor(profile);
}

void placeProcess(terminal::Options& opts, const std::string& profile) {
  ProcessSpec placed{
      .program = opts.Command, .args = std::move(opts.Args), .env = std::move(opts.Env)};
  placeProcess(placed, profile);
  opts.Args = std::move(placed.args);
  opts.Env = std::move(placed.env);
  opts.Containment = std::move(placed.containment);
  opts.Limits = placed.limits;
}

}  // namespace vumo::adapters::cli::status
