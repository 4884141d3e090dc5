#include "packages/base/resource_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "packages/base/posix.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;

// The controllers a run's limits and figures need; where the unified tree lacks one, a
// hybrid host's v1 tree of that name serves instead.
constexpr const char* kLimitControllers[] = {"memory", "pids", "cpu"};
constexpr uint64_t kCpuPeriodUsec = 100000;

Error fileError(std::string_view step, const std::string& path, int errnum) {
  return Errorf("cgroups: {} {}: {}", step, path, ErrnoText(errnum));
}

Error writeFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError("open", path, errno);
  if (::write(fd.get(), text.data(), text.size()) < 0) return fileError("write", path, errno);
  return Error();
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<uint64_t> parseUint(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of `key` in a flat-keyed file ("oom_kill 3" lines, as in memory.events).
std::optional<uint64_t> keyedValue(const std::string& path, std::string_view key) {
  std::optional<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string k, v;
  while (in >> k >> v) {
    if (k == key) return parseUint(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> fileValue(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  return text ? parseUint(*text) : std::nullopt;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<pid_t> members(const std::string& dir) {
  std::vector<pid_t> out;
  std::ifstream in(dir + "/cgroup.procs");
  pid_t pid;
  while (in >> pid) out.push_back(pid);
  return out;
}

// A mount point as mountinfo escapes it (space, tab, newline and backslash in octal).
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = s[i + j];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct Mount {
  std::string root;   // the tree's folder shown at the mount point
  std::string point;  // where it is mounted
};

// Where the trees are mounted and where this process sits in each.
struct Trees {
  std::optional<Mount> unified;
  std::map<std::string, Mount> v1;  // by controller
  std::optional<std::string> unifiedPath;
  std::map<std::string, std::string> v1Path;  // by controller
};

Trees readTrees() {
  Trees t;
  std::ifstream mi("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mi, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> pre = split(std::string_view(line).substr(0, dash), ' ');
    std::vector<std::string> post = split(std::string_view(line).substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    Mount m{unescapeMount(pre[3]), unescapeMount(pre[4])};
    if (post[0] == "cgroup2") {
      if (!t.unified) t.unified = m;
    } else if (post[0] == "cgroup") {
      for (const std::string& opt : split(post[2], ',')) {
        if (!t.v1.count(opt)) t.v1.emplace(opt, m);
      }
    }
  }
  std::ifstream cg("/proc/self/cgroup");
  while (std::getline(cg, line)) {
    size_t a = line.find(':');
    size_t b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string ctls = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && ctls.empty()) {
      t.unifiedPath = path;
      continue;
    }
    for (const std::string& c : split(ctls, ',')) t.v1Path[c] = path;
  }
  return t;
}

// The folder of `path` (a group as /proc/self/cgroup names it) below `m`'s mount point.
std::optional<std::string> folderOf(const Mount& m, const std::string& path) {
  std::string rel = path;
  if (m.root != "/") {
    if (rel.compare(0, m.root.size(), m.root) != 0) return std::nullopt;  // not visible here
    rel = rel.substr(m.root.size());
  }
  if (rel == "/") rel.clear();
  return m.point + rel;
}

bool hasWord(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// The folder a node process makes under `group`, its own group in one tree.
std::string nodeFolder(const std::string& group, pid_t node) {
  return group + "/vumo-node-" + std::to_string(node);
}

// Kills every member of a group and removes it and everything below it: what a node
// finds left in its own folder at its stop.
void removeTree(const std::string& dir, bool canKill) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& s : subs) removeTree(dir + "/" + s, canKill);
  }
  for (int i = 0; i < 200 && ::rmdir(dir.c_str()) < 0 && errno == EBUSY; ++i) {
    if (canKill && exists(dir + "/cgroup.kill")) {
      (void)writeFile(dir + "/cgroup.kill", "1");
    } else {
      for (pid_t p : members(dir)) ::kill(p, SIGKILL);
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Parsing and formatting.

Result<ContainmentMode> ParseContainmentMode(std::string_view text) {
  if (text == "auto") return ContainmentMode::kAuto;
  if (text == "required") return ContainmentMode::kRequired;
  if (text == "off") return ContainmentMode::kOff;
  return Errorf("cgroups.mode must be auto, required or off, not \"{}\"", text);
}

std::string_view ContainmentModeName(ContainmentMode mode) {
  switch (mode) {
    case ContainmentMode::kAuto:
      return "auto";
    case ContainmentMode::kRequired:
      return "required";
    case ContainmentMode::kOff:
      return "off";
  }
  return "auto";
}

const Error& ErrLimitReached() {
  static const Error err = Error::New("control group limit reached");
  return err;
}

Result<uint64_t> ParseByteSize(std::string_view text) {
  std::string_view digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift) digits.remove_suffix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || v == 0 ||
      (shift && v > (UINT64_MAX >> shift))) {
    return Errorf("invalid byte size \"{}\" (a positive number of bytes, or with K, M, G or T)",
                  text);
  }
  return v << shift;
}

std::string FormatByteSize(uint64_t bytes) {
  static constexpr std::pair<int, const char*> units[] = {
      {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (auto [shift, name] : units) {
    uint64_t unit = uint64_t{1} << shift;
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes >> shift, name);
  }
  // Not a whole number of any unit: the largest unit it reaches, to one decimal.
  for (auto [shift, name] : units) {
    uint64_t unit = uint64_t{1} << shift;
    if (bytes >= unit) {
      return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
    }
  }
  return fmt::format("{} bytes", bytes);
}

// ---------------------------------------------------------------------------------------
// The node's folder.

struct ResourceGroup::State {
  std::string unified;                    // the run's unified group
  std::map<std::string, std::string> v1;  // the run's v1 groups, by controller
  std::vector<int> joinFds;               // their cgroup.procs, for the child
  UniqueFd dir;                           // the unified group, for clone3
  GroupLimits limits;
  bool canKill = false;  // cgroup.kill exists
  UniqueFd oomEvent;     // v1: readable when the memory group hits OOM
  UniqueFd oomControl;
  std::atomic<bool> oomKilled{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> figuresRead{false};  // `usage` holds the ended group's figures
  ResourceUsage usage;
  Error limitErr;

  ~State() {
    for (int fd : joinFds) ::close(fd);
  }
  void killAll();
  bool empty() const;
  // The group's folder for a controller: its v1 group where it has one, else the unified.
  const std::string& folderFor(const char* controller) const {
    auto it = v1.find(controller);
    return it != v1.end() ? it->second : unified;
  }
  // The CPU time of every member it ever had: every unified group keeps cpu.stat, with or
  // without the cpu controller.
  std::optional<uint64_t> cpuUsec() const {
    return keyedValue(unified + "/cpu.stat", "usage_usec");
  }
  // The limit the counters say was reached, or success; the folders must still exist.
  Error limitReached() const;
};

struct Containment::Impl {
  enum class Kind { kOff, kProcessGroup, kV2, kHybrid } kind = Kind::kOff;
  std::string unifiedFolder;                     // the node's folder in the unified tree
  std::map<std::string, std::string> v1Folders;  // and in the v1 trees, by controller
  std::vector<std::string> unifiedControllers;   // enabled for the runs' groups
  bool canKill = false;
  // Where the node moved itself into a leaf so that controllers could be enabled below
  // its group: the group it came from, and the controllers it enabled there.
  std::string movedFrom;
  std::vector<std::string> enabledInParent;
  std::atomic<uint64_t> seq{0};

  // Hybrid hosts: the v1 memory controller kills one process on OOM, so a watcher ends
  // the rest of that run's group.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<ResourceGroup::State>> watched;
  UniqueFd wake;
  std::thread watcher;
  // The process-group fallback: reaps the orphans the node adopts as subreaper.
  std::thread reaper;

  // A group made ahead of the next run, so that making one (a mkdir in the tree, tens of
  // microseconds) stays off the path to that run's first output: the run takes it and a
  // thread of its own makes the next.
  std::mutex spareMu;
  std::condition_variable spareCv;
  bool spareStop = false;
  bool spareWanted = false;
  std::string spareName;
  UniqueFd spareDir;
  std::thread spareMaker;

  void watch(std::shared_ptr<ResourceGroup::State> s);
  void unwatch(const ResourceGroup::State* s);
  void watchLoop();
  void reapLoop();
  void spareLoop();
  // The ready group's name and open folder, if one is ready; either way a new one is
  // asked for.
  std::optional<std::pair<std::string, UniqueFd>> takeSpare();
  // Ends the watcher and the reaper and everything in the node's folders, and removes
  // them; once only, whoever calls it first.
  void shutdown();
  void shutdownOnceOnly();
  std::once_flag shutdownOnce;
  ~Impl() { shutdown(); }
};

Containment::Containment(std::unique_ptr<Impl> impl, std::string reason)
    : impl_(std::move(impl)), reason_(std::move(reason)) {}

std::string_view Containment::Mode() const {
  switch (impl_->kind) {
    case Impl::Kind::kOff:
      return "off";
    case Impl::Kind::kProcessGroup:
      return "process-group";
    case Impl::Kind::kV2:
      return "cgroup-v2";
    case Impl::Kind::kHybrid:
      return "cgroup-v2+v1";
  }
  return "off";
}

bool Containment::Groups() const {
  return impl_->kind == Impl::Kind::kV2 || impl_->kind == Impl::Kind::kHybrid;
}

namespace {

// Makes the node's folder in the unified tree and finds the controllers runs can use there.
Error setUpUnified(const Trees& t, Containment::Impl& impl, std::string& where) {
  if (!t.unified) return Error::New("cgroups: no cgroup v2 tree is mounted");
  if (!t.unifiedPath) return Error::New("cgroups: this process has no cgroup v2 group");
  std::optional<std::string> group = folderOf(*t.unified, *t.unifiedPath);
  if (!group) {
    return Errorf("cgroups: this process's cgroup v2 group {} is not under {}", *t.unifiedPath,
                  t.unified->point);
  }
  std::string folder = nodeFolder(*group, ::getpid());
  // A folder of this name is a dead node's with the same pid: nobody else names one so.
  if (exists(folder)) removeTree(folder, true);
  if (::mkdir(folder.c_str(), 0755) < 0) return fileError("make", folder, errno);
  impl.unifiedFolder = folder;
  impl.canKill = exists(folder + "/cgroup.kill");
  if (!impl.canKill && !exists(folder + "/cgroup.freeze")) {
    return Errorf("cgroups: {} has neither cgroup.kill nor cgroup.freeze (Linux 5.2 or later)",
                  folder);
  }
  where = folder;

  // Controllers the parent offers but has not enabled below it: only a group without
  // processes of its own may enable them, so the node first moves into a leaf of its own.
  // The root group is the host's, never written.
  std::string offered = readFile(*group + "/cgroup.controllers").value_or("");
  std::string have = readFile(folder + "/cgroup.controllers").value_or("");
  std::vector<std::string> toEnable;
  for (const char* c : kLimitControllers) {
    if (hasWord(offered, c) && !hasWord(have, c)) toEnable.emplace_back(c);
  }
  if (!toEnable.empty() && *t.unifiedPath != "/") {
    std::string leaf = folder + "/node";
    if (::mkdir(leaf.c_str(), 0755) == 0 &&
        !writeFile(leaf + "/cgroup.procs", std::to_string(::getpid()))) {
      impl.movedFrom = *group;
      for (const auto& c : toEnable) {
        if (!writeFile(*group + "/cgroup.subtree_control", "+" + c)) {
          impl.enabledInParent.push_back(c);
        }
      }
      have = readFile(folder + "/cgroup.controllers").value_or("");
    }
  }
  for (const char* c : kLimitControllers) {
    if (hasWord(have, c) && !writeFile(folder + "/cgroup.subtree_control", std::string("+") + c)) {
      impl.unifiedControllers.emplace_back(c);
    }
  }
  return Error();
}

// On a hybrid host: the node's folder in each v1 tree of a controller the unified tree
// lacks. A v1 tree that cannot be written is left out, and said in the reason.
void setUpV1(const Trees& t, Containment::Impl& impl, std::string& reason) {
  std::vector<std::string> used, missing;
  for (const char* c : kLimitControllers) {
    bool inUnified = false;
    for (const auto& u : impl.unifiedControllers) inUnified |= u == c;
    if (inUnified) continue;
    auto m = t.v1.find(c);
    auto p = t.v1Path.find(c);
    if (m == t.v1.end() || p == t.v1Path.end()) continue;
    std::optional<std::string> group = folderOf(m->second, p->second);
    if (!group) continue;
    std::string folder = nodeFolder(*group, ::getpid());
    if (exists(folder)) removeTree(folder, false);
    if (::mkdir(folder.c_str(), 0755) < 0) {
      missing.push_back(fmt::format("{} ({})", c, ErrnoText(errno)));
      continue;
    }
    impl.v1Folders[c] = folder;
    used.emplace_back(c);
  }
  if (!used.empty()) reason += fmt::format("; v1 {}", fmt::join(used, ","));
  if (!missing.empty()) reason += fmt::format("; no v1 {}", fmt::join(missing, ", "));
}

}  // namespace

Result<std::shared_ptr<Containment>> Containment::Init(ContainmentMode mode) {
  auto impl = std::make_unique<Impl>();
  if (mode == ContainmentMode::kOff) {
    return std::shared_ptr<Containment>(new Containment(std::move(impl), "cgroups.mode off"));
  }
  Trees trees = readTrees();
  std::string where;
  Error err = setUpUnified(trees, *impl, where);
  if (err) {
    removeTree(impl->unifiedFolder, true);
    impl->unifiedFolder.clear();
    if (mode == ContainmentMode::kRequired) {
      return Wrapf(err, "{} (cgroups.mode required)", err.message());
    }
    // An orphan's parent becomes the node rather than init, which reaps it.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    impl->kind = Impl::Kind::kProcessGroup;
    Impl* raw = impl.get();
    impl->reaper = std::thread([raw] { raw->reapLoop(); });
    std::string reason = "no writable control group, each run leads a process group: " +
                         std::string(err.message().substr(err.message().find(": ") + 2));
    return std::shared_ptr<Containment>(new Containment(std::move(impl), std::move(reason)));
  }
  std::string reason = fmt::format("cgroup v2 at {}", where);
  if (!impl->unifiedControllers.empty()) {
    reason += fmt::format(" ({})", fmt::join(impl->unifiedControllers, ","));
  }
  setUpV1(trees, *impl, reason);
  impl->kind = impl->v1Folders.empty() ? Impl::Kind::kV2 : Impl::Kind::kHybrid;
  impl->spareWanted = true;
  Impl* raw = impl.get();
  impl->spareMaker = std::thread([raw] { raw->spareLoop(); });
  return std::shared_ptr<Containment>(new Containment(std::move(impl), std::move(reason)));
}

Containment::~Containment() = default;

void Containment::Shutdown() { impl_->shutdown(); }

void Containment::Impl::shutdown() {
  std::call_once(shutdownOnce, [this] { shutdownOnceOnly(); });
}

void Containment::Impl::shutdownOnceOnly() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  {
    std::lock_guard lock(spareMu);
    spareStop = true;
  }
  spareCv.notify_all();
  if (spareMaker.joinable()) spareMaker.join();
  {
    std::lock_guard lock(spareMu);
    spareDir.reset();  // the folder itself goes with the others below
  }
  if (wake.valid()) (void)::eventfd_write(wake.get(), 1);
  if (watcher.joinable()) watcher.join();
  if (reaper.joinable()) reaper.join();
  if (kind == Kind::kOff || kind == Kind::kProcessGroup) return;
  // Whatever a run left in the node's folder ends now; the node's own leaf is kept
  // until the node is back where it came from.
  std::string leaf = unifiedFolder + "/node";
  if (DIR* d = ::opendir(unifiedFolder.c_str())) {
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR && e->d_name[0] != '.' && std::string(e->d_name) != "node") {
        subs.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const auto& s : subs) removeTree(unifiedFolder + "/" + s, canKill);
  }
  for (const auto& [c, folder] : v1Folders) removeTree(folder, false);
  if (!movedFrom.empty()) {
    for (const auto& c : enabledInParent) {
      (void)writeFile(movedFrom + "/cgroup.subtree_control", "-" + c);
    }
    (void)writeFile(movedFrom + "/cgroup.procs", std::to_string(::getpid()));
  }
  ::rmdir(leaf.c_str());
  ::rmdir(unifiedFolder.c_str());
}

void RemoveEndedNodeFolders(pid_t node) {
  const Trees t = readTrees();
  auto remove = [node](const Mount& m, const std::string& path, bool canKill) {
    std::optional<std::string> group = folderOf(m, path);
    if (group && exists(nodeFolder(*group, node))) removeTree(nodeFolder(*group, node), canKill);
  };
  if (t.unified && t.unifiedPath) remove(*t.unified, *t.unifiedPath, true);
  for (const auto& [controller, mount] : t.v1) {
    auto path = t.v1Path.find(controller);
    if (path != t.v1Path.end()) remove(mount, path->second, false);
  }
}

void Containment::Impl::watch(std::shared_ptr<ResourceGroup::State> s) {
  std::lock_guard lock(mu);
  if (!wake.valid()) {
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    watcher = std::thread([this] { watchLoop(); });
  }
  watched.push_back(std::move(s));
  (void)::eventfd_write(wake.get(), 1);
}

void Containment::Impl::unwatch(const ResourceGroup::State* s) {
  std::lock_guard lock(mu);
  std::erase_if(watched, [s](const auto& w) { return w.get() == s; });
  if (wake.valid()) (void)::eventfd_write(wake.get(), 1);
}

void Containment::Impl::watchLoop() {
  while (true) {
    std::vector<std::shared_ptr<ResourceGroup::State>> now;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      now = watched;
    }
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
    for (const auto& s : now) fds.push_back({s->oomEvent.get(), POLLIN, 0});
    // The kernel's notice does not come for every kill, so the counters are also read
    // a few times a second while a group is watched.
    int timeout = now.empty() ? -1 : 250;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    eventfd_t v;
    if (fds[0].revents) (void)::eventfd_read(wake.get(), &v);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents) (void)::eventfd_read(fds[i].fd, &v);
      ResourceGroup::State& s = *now[i - 1];
      // The notice also comes when the group is removed: only a counted kill ends the run.
      auto kills = keyedValue(s.v1.at("memory") + "/memory.oom_control", "oom_kill");
      if (kills.value_or(0) > 0 && !s.ended && !s.oomKilled.exchange(true)) s.killAll();
    }
  }
}

void Containment::Impl::spareLoop() {
  std::unique_lock lock(spareMu);
  for (;;) {
    spareCv.wait(lock, [this] { return spareStop || spareWanted; });
    if (spareStop) return;
    spareWanted = false;
    lock.unlock();
    std::string name = fmt::format("run-{}", seq.fetch_add(1) + 1);
    std::string folder = unifiedFolder + "/" + name;
    UniqueFd dir;
    if (::mkdir(folder.c_str(), 0755) == 0) {
      dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) ::rmdir(folder.c_str());
    }
    // A failure here is no run's: the next run makes its own group and says why.
    lock.lock();
    if (dir.valid()) {
      spareName = std::move(name);
      spareDir = std::move(dir);
    }
  }
}

std::optional<std::pair<std::string, UniqueFd>> Containment::Impl::takeSpare() {
  std::optional<std::pair<std::string, UniqueFd>> taken;
  {
    std::lock_guard lock(spareMu);
    if (spareDir.valid()) taken.emplace(std::move(spareName), std::move(spareDir));
    spareDir.reset();
    spareWanted = true;
  }
  spareCv.notify_one();
  return taken;
}

void Containment::Impl::reapLoop() {
  std::unique_lock lock(mu);
  while (!stopping) {
    lock.unlock();
    ReapAdoptedChildren();
    lock.lock();
    cv.wait_for(lock, 1s, [this] { return stopping; });
  }
}

// ---------------------------------------------------------------------------------------
// A run's group.

void ResourceGroup::State::killAll() {
  if (canKill) {
    (void)writeFile(unified + "/cgroup.kill", "1");
    return;
  }
  // Frozen members can neither fork nor exit, so every pid read is live and final.
  (void)writeFile(unified + "/cgroup.freeze", "1");
  for (pid_t p : members(unified)) ::kill(p, SIGKILL);
  (void)writeFile(unified + "/cgroup.freeze", "0");
}

bool ResourceGroup::State::empty() const {
  std::optional<uint64_t> populated = keyedValue(unified + "/cgroup.events", "populated");
  return !populated || *populated == 0;
}

ResourceGroup::ResourceGroup(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::unique_ptr<ResourceGroup>> ResourceGroup::Create(std::shared_ptr<Containment> owner,
                                                             const GroupLimits& limits) {
  Containment::Impl& impl = *owner->impl_;
  auto s = std::make_shared<State>();
  s->limits = limits;
  s->canKill = impl.canKill;
  auto group = std::unique_ptr<ResourceGroup>(new ResourceGroup(s));
  group->owner_ = std::move(owner);

  std::string name;
  if (auto spare = impl.takeSpare()) {
    name = std::move(spare->first);
    s->unified = impl.unifiedFolder + "/" + name;
    s->dir = std::move(spare->second);
  } else {
    name = fmt::format("run-{}", impl.seq.fetch_add(1) + 1);
    s->unified = impl.unifiedFolder + "/" + name;
    if (::mkdir(s->unified.c_str(), 0755) < 0) {
      Error e = fileError("make", s->unified, errno);
      s->unified.clear();
      return e;
    }
    s->dir = UniqueFd(::open(s->unified.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s->dir.valid()) return fileError("open", s->unified, errno);
  }
  // Joining a v1 group is a migration the child makes on its way to exec, and each one
  // waits for the kernel's RCU grace period (milliseconds, on the path to the run's first
  // output), where the unified group costs nothing at clone. So a v1 group is made only
  // for a limit that needs its controller; a run without one is still held whole by its
  // unified group, and its figures come from there and from the child's own accounting.
  auto needed = [&limits](const std::string& c) {
    return (c == "memory" && limits.memory_max) || (c == "pids" && limits.pids_max) ||
           (c == "cpu" && limits.cpu_max);
  };
  for (const auto& [c, folder] : impl.v1Folders) {
    if (!needed(c)) continue;
    std::string dir = folder + "/" + name;
    if (::mkdir(dir.c_str(), 0755) < 0) return fileError("make", dir, errno);
    s->v1[c] = dir;
    int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", dir + "/cgroup.procs", errno);
    s->joinFds.push_back(fd);
  }
  if (Error e = group->applyLimits(impl)) return e;
  return group;
}

Error ResourceGroup::applyLimits(Containment::Impl& impl) {
  const GroupLimits& l = s_->limits;
  auto where = [&](const char* c) -> std::optional<std::string> {
    for (const auto& u : impl.unifiedControllers) {
      if (u == c) return s_->unified;
    }
    auto it = s_->v1.find(c);
    if (it != s_->v1.end()) return it->second;
    return std::nullopt;
  };
  auto missing = [](const char* c) {
    return Errorf("cgroups: no {} controller for this limit on this host", c);
  };
  bool v2 = false;
  if (l.memory_max) {
    std::optional<std::string> dir = where("memory");
    if (!dir) return missing("memory");
    std::string bytes = std::to_string(*l.memory_max);
    if (*dir == s_->unified) {
      v2 = true;
      if (Error e = writeFile(*dir + "/memory.max", bytes)) return e;
      // No swap to spill into, and the whole group goes at once on OOM.
      if (exists(*dir + "/memory.swap.max")) (void)writeFile(*dir + "/memory.swap.max", "0");
      (void)writeFile(*dir + "/memory.oom.group", "1");
    } else {
      if (Error e = writeFile(*dir + "/memory.limit_in_bytes", bytes)) return e;
      if (exists(*dir + "/memory.memsw.limit_in_bytes")) {
        (void)writeFile(*dir + "/memory.memsw.limit_in_bytes", bytes);
      }
      // v1 kills one process on OOM: the watcher hears of it and ends the group.
      s_->oomControl =
          UniqueFd(::open((*dir + "/memory.oom_control").c_str(), O_RDONLY | O_CLOEXEC));
      s_->oomEvent = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!s_->oomControl.valid() || !s_->oomEvent.valid()) {
        return fileError("open", *dir + "/memory.oom_control", errno);
      }
      if (Error e = writeFile(*dir + "/cgroup.event_control",
                              fmt::format("{} {}", s_->oomEvent.get(), s_->oomControl.get()))) {
        return e;
      }
      impl.watch(s_);
    }
  }
  (void)v2;
  if (l.pids_max) {
    std::optional<std::string> dir = where("pids");
    if (!dir) return missing("pids");
    if (Error e = writeFile(*dir + "/pids.max", std::to_string(*l.pids_max))) return e;
  }
  if (l.cpu_max) {
    std::optional<std::string> dir = where("cpu");
    if (!dir) return missing("cpu");
    auto quota = static_cast<uint64_t>(std::llround(*l.cpu_max * kCpuPeriodUsec));
    if (quota < 1000) quota = 1000;  // the kernel's smallest quota
    if (*dir == s_->unified) {
      if (Error e = writeFile(*dir + "/cpu.max", fmt::format("{} {}", quota, kCpuPeriodUsec))) {
        return e;
      }
    } else {
      if (Error e = writeFile(*dir + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUsec))) {
        return e;
      }
      if (Error e = writeFile(*dir + "/cpu.cfs_quota_us", std::to_string(quota))) return e;
    }
  }
  return Error();
}

ResourceGroup::~ResourceGroup() { End(0s); }

int ResourceGroup::CloneFd() const { return s_->dir.get(); }
const std::vector<int>& ResourceGroup::JoinFds() const { return s_->joinFds; }

void ResourceGroup::SignalAll(int sig) {
  if (s_->unified.empty()) return;
  for (pid_t p : members(s_->unified)) ::kill(p, sig);
}

void ResourceGroup::KillAll() {
  if (!s_->unified.empty()) s_->killAll();
}

bool ResourceGroup::WaitEmpty(Clock::time_point until) {
  if (s_->unified.empty()) return true;
  std::string path = s_->unified + "/cgroup.events";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return true;
  while (true) {
    // cgroup.events signals a change of "populated" as POLLPRI; it is read again after
    // each wake, and at least every 50 ms in case a change came between read and poll.
    char buf[256];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n < 0) return true;
    buf[n] = 0;
    if (std::string_view(buf).find("populated 0") != std::string_view::npos) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd.get(), POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
  }
}

void ResourceGroup::End(Duration grace) {
  if (s_->ended.exchange(true) || s_->unified.empty()) return;
  if (!WaitEmpty(Clock::now())) {
    SignalAll(SIGTERM);
    if (!WaitEmpty(Clock::now() + grace)) {
      KillAll();
      // A killed process is gone in microseconds; the bound only keeps a stuck kernel
      // from holding the run.
      (void)WaitEmpty(Clock::now() + 10s);
    }
  }
  if (s_->oomEvent.valid()) owner_->impl_->unwatch(s_.get());
  readFigures();
  s_->figuresRead.store(true, std::memory_order_release);
  for (const auto& [c, dir] : s_->v1) {
    for (int i = 0; i < 100 && ::rmdir(dir.c_str()) < 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ::rmdir(s_->unified.c_str());
}

void ResourceGroup::readFigures() {
  State& s = *s_;
  ResourceUsage& u = s.usage;
  u.from_group = true;
  if (auto usec = s.cpuUsec()) u.cpu_seconds = static_cast<double>(*usec) / 1e6;
  const std::string& mem = s.folderFor("memory");
  u.peak_memory_bytes = mem == s.unified ? fileValue(mem + "/memory.peak")
                                         : fileValue(mem + "/memory.max_usage_in_bytes");
  u.processes = fileValue(s.folderFor("pids") + "/pids.peak");

  s.limitErr = s.limitReached();
}

Error ResourceGroup::State::limitReached() const {
  if (limits.memory_max) {
    const std::string& mem = folderFor("memory");
    bool oom = oomKilled.load();
    if (mem == unified) {
      oom |= keyedValue(mem + "/memory.events", "oom_kill").value_or(0) > 0;
      oom |= keyedValue(mem + "/memory.events", "oom_group_kill").value_or(0) > 0;
    } else {
      oom |= keyedValue(mem + "/memory.oom_control", "oom_kill").value_or(0) > 0;
    }
    if (oom) {
      return Error::WithCause(
          fmt::format("run killed: memory limit {} reached", FormatByteSize(*limits.memory_max)),
          ErrLimitReached());
    }
  }
  if (limits.pids_max && keyedValue(folderFor("pids") + "/pids.events", "max").value_or(0) > 0) {
    return Error::WithCause(fmt::format("run failed: process limit {} reached", *limits.pids_max),
                            ErrLimitReached());
  }
  return Error();
}

// ---------------------------------------------------------------------------------------
// A stretch of a living group's life.

struct GroupSpan::Impl {
  std::shared_ptr<ResourceGroup::State> s;
  std::optional<uint64_t> cpuUsec;  // the group's CPU time when the span began
  // How the memory peak was started afresh: v1's max_usage_in_bytes, reset for the whole
  // group by a write of 0, or v2's memory.peak, reset (since Linux 6.12) only for what is
  // read through the descriptor written, which is kept open for that.
  enum class Peak { kNone, kV1, kV2 } peak = Peak::kNone;
  UniqueFd peakFd;
};

GroupSpan::GroupSpan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GroupSpan::~GroupSpan() = default;
GroupSpan::GroupSpan(GroupSpan&&) noexcept = default;
GroupSpan& GroupSpan::operator=(GroupSpan&&) noexcept = default;

GroupSpan ResourceGroup::BeginSpan() {
  auto span = std::make_unique<GroupSpan::Impl>();
  span->s = s_;
  const State& s = *s_;
  if (s.ended || s.unified.empty()) return GroupSpan(std::move(span));
  span->cpuUsec = s.cpuUsec();
  if (auto v1 = s.v1.find("memory"); v1 != s.v1.end()) {
    if (!writeFile(v1->second + "/memory.max_usage_in_bytes", "0")) {
      span->peak = GroupSpan::Impl::Peak::kV1;
    }
  } else {
    // A kernel before 6.12 has the file read-only, and opening it for writing fails.
    UniqueFd fd(::open((s.unified + "/memory.peak").c_str(), O_RDWR | O_CLOEXEC));
    if (fd.valid() && ::write(fd.get(), "0", 1) == 1) {
      span->peakFd = std::move(fd);
      span->peak = GroupSpan::Impl::Peak::kV2;
    }
  }
  return GroupSpan(std::move(span));
}

std::optional<ResourceUsage> GroupSpan::Read() const {
  const Impl& i = *impl_;
  const ResourceGroup::State& s = *i.s;
  if (!i.cpuUsec) return std::nullopt;
  ResourceUsage u;
  u.from_group = true;
  std::optional<uint64_t> usec;
  if (s.figuresRead.load(std::memory_order_acquire)) {
    // The group has ended (its process exited during the stretch): its last figures. A
    // v1 peak read then is still the stretch's own; the v2 descriptor's file is gone.
    usec = static_cast<uint64_t>(std::llround(s.usage.cpu_seconds * 1e6));
    if (i.peak == Impl::Peak::kV1) u.peak_memory_bytes = s.usage.peak_memory_bytes;
  } else if (s.ended) {
    return std::nullopt;  // ending now: its figures are not read yet
  } else {
    usec = s.cpuUsec();
    if (i.peak == Impl::Peak::kV1) {
      u.peak_memory_bytes = fileValue(s.v1.at("memory") + "/memory.max_usage_in_bytes");
    } else if (i.peak == Impl::Peak::kV2) {
      char buf[32];
      ssize_t n = ::pread(i.peakFd.get(), buf, sizeof buf, 0);
      if (n > 0) u.peak_memory_bytes = parseUint(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  if (!usec || *usec < *i.cpuUsec) return std::nullopt;
  u.cpu_seconds = static_cast<double>(*usec - *i.cpuUsec) / 1e6;
  return u;
}

const ResourceUsage& ResourceGroup::Usage() const { return s_->usage; }
const Error& ResourceGroup::LimitError() const { return s_->limitErr; }

Error ResourceGroup::LimitReached() const {
  if (s_->ended || s_->unified.empty()) return Error();
  return s_->limitReached();
}

}  // namespace vumo
