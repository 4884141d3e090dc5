#include "packages/hostsetup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "packages/base/posix.h"
#include "packages/base/text.h"
#include "packages/hostsetup/exec_runner.h"
#include "packages/hostsetup/ownership.h"

namespace vumo::hostsetup {
namespace {

// The data directory is handed to the service user recursively, so it must be a folder of
// the service's own, never a shared system directory: neither one of these ...
constexpr std::array<std::string_view, 14> kUnsafeDataDirs = {
    "/",    "/etc",     "/home",      "/opt", "/root",    "/srv",     "/tmp",
    "/usr", "/usr/lib", "/usr/local", "/var", "/var/lib", "/var/log", "/var/run",
};

// ... nor one of the other standard folders of a Linux host ...
constexpr std::string_view kSystemDirs[] = {
    "/bin",           "/boot",
    "/dev",           "/lib",
    "/lib32",         "/lib64",
    "/libx32",        "/lost+found",
    "/media",         "/mnt",
    "/proc",          "/run",
    "/sbin",          "/snap",
    "/sys",           "/etc/default",
    "/etc/init.d",    "/etc/pam.d",
    "/etc/security",  "/etc/ssh",
    "/etc/ssl",       "/etc/sudoers.d",
    "/etc/systemd",   "/etc/cron.d",
    "/etc/apt",       "/usr/bin",
    "/usr/sbin",      "/usr/include",
    "/usr/lib32",     "/usr/lib64",
    "/usr/libexec",   "/usr/share",
    "/usr/src",       "/usr/games",
    "/usr/local/bin", "/usr/local/sbin",
    "/usr/local/lib", "/usr/local/share",
    "/usr/local/etc", "/usr/local/include",
    "/usr/local/src", "/var/backups",
    "/var/cache",     "/var/local",
    "/var/mail",      "/var/opt",
    "/var/spool",     "/var/tmp",
    "/var/www",       "/var/lib/apt",
    "/var/lib/dpkg",  "/var/lib/systemd",
    "/run/systemd",
};

// ... nor anything inside the trees of programs, boot files, devices, kernel views and
// systemd's own configuration ...
constexpr std::string_view kSystemTrees[] = {
    "/bin/",
    "/boot/",
    "/dev/",
    "/lib/",
    "/proc/",
    "/sbin/",
    "/sys/",
    "/etc/systemd/",
    "/usr/bin/",
    "/usr/sbin/",
    "/usr/lib/systemd/",
    "/usr/libexec/",
    "/usr/local/bin/",
    "/usr/local/sbin/",
};

// ... nor a user's home folder (a direct child of these).
constexpr std::string_view kHomeParents[] = {"/home/", "/var/home/"};

bool isUnsafeDataDir(std::string_view dir) {
  for (std::string_view d : kUnsafeDataDirs) {
    if (dir == d) return true;
  }
  for (std::string_view d : kSystemDirs) {
    if (dir == d) return true;
  }
  for (std::string_view t : kSystemTrees) {
    if (dir.starts_with(t)) return true;
  }
  for (std::string_view h : kHomeParents) {
    if (dir.starts_with(h) && dir.find('/', h.size()) == std::string_view::npos) return true;
  }
  return false;
}

constexpr const char* kDefaultUser = "vumo";

// The path with repeated separators, "." and ".." elements and trailing separators
// resolved, without looking at the file system ("/var/lib/vumo/../" -> "/var/lib").
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The directory part of a cleaned path ("/etc/vumo/node.yaml" -> "/etc/vumo").
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Every path lands in the unit, whose service runs in the data directory, and the data
// directory is checked against the unsafe list: a path relative to wherever the operator
// stood would point elsewhere for systemd and could slip past that check (".." from
// /etc/ssh), so each one is made absolute against the current directory first.
Error makeAbsolute(std::string& path) {
  if (path.empty()) return Error();
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return Errorf("hostsetup: resolve {}: {}", path, ErrnoText(errno));
    }
    path = std::string(cwd) + "/" + path;
  }
  path = cleanPath(path);
  return Error();
}

Error applyDefaults(const config::AppSpec& spec, config::SetupOptions& o) {
  if (spec.Name.empty()) return Error::New("hostsetup: spec.Name required");
  if (o.BinaryPath.empty()) {
    std::array<char, PATH_MAX> buf{};
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return Errorf("resolve binary: readlink /proc/self/exe: {}", ErrnoText(errno));
    o.BinaryPath.assign(buf.data(), static_cast<size_t>(n));
  }
  if (o.ConfigPath.empty()) o.ConfigPath = spec.DefaultConfig;
  if (o.DataDir.empty()) o.DataDir = spec.DefaultDataDir;
  if (o.UnitPath.empty()) o.UnitPath = spec.DefaultUnit;
  if (o.User.empty()) o.User = kDefaultUser;
  if (o.Group.empty()) o.Group = o.User;
  if (!o.Runner) o.Runner = NewExecRunner();
  if (!o.Getuid) o.Getuid = [] { return geteuid(); };
  for (std::string* p : {&o.BinaryPath, &o.ConfigPath, &o.DataDir, &o.UnitPath}) {
    if (Error err = makeAbsolute(*p)) return err;
  }
  return Error();
}

Error validateDataDir(config::SetupOptions& o) {
  if (o.DataDir.empty()) return Error();
  o.DataDir = cleanPath(o.DataDir);
  auto refuse = [](const std::string& dir) {
    return Errorf("hostsetup: data dir {} is not an app-specific path; refuse to recursively chown",
                  Quote(dir));
  };
  if (isUnsafeDataDir(o.DataDir)) return refuse(o.DataDir);
  // An existing data directory (or a parent of it) may be a link into a system tree; the
  // service would work, and setup hand over, where it leads.
  std::string probe = o.DataDir;
  std::string rest;
  while (true) {
    std::array<char, PATH_MAX> buf{};
    if (realpath(probe.c_str(), buf.data()) != nullptr) {
      std::string resolved = cleanPath(std::string(buf.data()) + rest);
      if (isUnsafeDataDir(resolved)) return refuse(resolved);
      break;
    }
    if (probe == "/" || probe == ".") break;
    std::string parent = dirOf(probe);
    rest = probe.substr(parent == "/" ? 0 : parent.size()) + rest;
    probe = parent;
  }
  return Error();
}

// The characters a value must not hold: control characters would end the unit's line
// (a newline in a path could add a setting of its own) or reach a tool's arguments.
bool hasControl(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Paths and names go into the unit and to the account tools: refuse what systemd or the
// tools would read differently from what the operator typed.
Error validateValues(const config::SetupOptions& o) {
  const std::pair<const char*, const std::string*> values[] = {
      {"binary", &o.BinaryPath}, {"config", &o.ConfigPath}, {"data dir", &o.DataDir},
      {"unit", &o.UnitPath},     {"user", &o.User},         {"group", &o.Group},
  };
  for (const auto& [what, value] : values) {
    if (hasControl(*value)) {
      return Errorf("hostsetup: {} {} holds a control character", what, Quote(*value));
    }
  }
  for (const auto& [what, value] : {values[4], values[5]}) {
    if (value->empty() || value->find_first_of(" %\\\"':/") != std::string::npos) {
      return Errorf("hostsetup: {} {} is not a usable account name", what, Quote(*value));
    }
  }
  // WorkingDirectory= takes its value as it stands: systemd drops spaces at either end and
  // reads a backslash at the end of a line as a continuation.
  const std::string& d = o.DataDir;
  if (!d.empty() && (d.back() == ' ' || d.back() == '\\')) {
    return Errorf("hostsetup: data dir {} ends with a character systemd would not keep", Quote(d));
  }
  return Error();
}

std::string buildPlan(const config::AppSpec& spec, const config::SetupOptions& o) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format(
      "hostsetup plan for {}\n"
      "  binary : {}\n"
      "  config : {}\n"
      "  data   : {}\n"
      "  unit   : {}\n"
      "  user   : {}:{}\n"
      "  enable={} start={} restart={} dry-run={} overwrite-config={}",
      spec.Name, o.BinaryPath, o.ConfigPath, o.DataDir, o.UnitPath, o.User, o.Group, flag(o.Enable),
      flag(o.Start), flag(o.Restart), flag(o.DryRun), flag(o.OverwriteConfig));
}

bool isSystemPath(const std::string& p) {
  for (std::string_view prefix : {"/etc/", "/var/lib/", "/usr/"}) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

bool needsRoot(const config::SetupOptions& o) {
  return isSystemPath(o.UnitPath) || isSystemPath(o.ConfigPath) || isSystemPath(o.DataDir);
}

// Progress for the operator, written at once so it stays in order with the error report.
void say(std::ostream& out, std::string_view line) { out << line << std::flush; }

Error ensureUserGroup(const Context& ctx, const config::SetupOptions& o, std::ostream& out) {
  config::CommandRunner& run = *o.Runner;
  if (run.Run(ctx, "getent", {"group", o.Group}).err) {
    config::CommandOutput r = run.Run(ctx, "groupadd", {"--system", o.Group});
    if (r.err) return Wrapf(r.err, "groupadd {}: {}", o.Group, r.err.message());
    say(out, fmt::format("created group {}\n", o.Group));
  }
  if (run.Run(ctx, "id", {"-u", o.User}).err) {
    config::CommandOutput r = run.Run(ctx, "useradd",
                                      {"--system", "--gid", o.Group, "--home-dir", o.DataDir,
                                       "--shell", "/usr/sbin/nologin", o.User});
    if (r.err) return Wrapf(r.err, "useradd {}: {}", o.User, r.err.message());
    say(out, fmt::format("created user {}\n", o.User));
  }
  return Error();
}

// Creates `path` and its missing parents with `mode` (less the file-creation mask). An
// existing directory, or a link to one, is left as it is; `created` tells whether `path`
// itself was made here.
Error mkdirAll(const std::string& path, mode_t mode, bool* created = nullptr) {
  if (created) *created = false;
  int err = 0;
  if (mkdir(path.c_str(), mode) == 0) {
    if (created) *created = true;
    return Error();
  }
  err = errno;
  if (err == ENOENT && path != "/") {
    if (Error e = mkdirAll(dirOf(path), mode)) return e;
    if (mkdir(path.c_str(), mode) == 0) {
      if (created) *created = true;
      return Error();
    }
    err = errno;
  }
  if (err == EEXIST) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    err = ENOTDIR;
  }
  return Error::New(ErrnoText(err));
}

Error makeDir(const std::string& path, mode_t mode, bool* created = nullptr) {
  if (Error err = mkdirAll(path, mode, created)) {
    return Wrapf(err, "mkdir {}: {}", path, err.message());
  }
  return Error();
}

// The service user reaches its data directory through the parent, so the parent must let
// group and others pass. A parent that setup made gets the two bits (0700 becomes 0711
// under a strict file-creation mask); one that was there before is the operator's, and
// its mode is never loosened: setup stops instead.
Error ensureTraversable(const std::string& path, bool created) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Errorf("stat {}: {}", path, ErrnoText(errno));
  mode_t perm = st.st_mode & 07777;
  if ((perm & S_IXGRP) && (perm & S_IXOTH)) return Error();
  if (!created) {
    return Errorf(
        "hostsetup: data dir parent {} has mode {:04o}, which the service user cannot pass; "
        "setup does not loosen a folder it did not create (choose another data dir, or add "
        "the execute bits for group and others yourself)",
        path, perm);
  }
  if (chmod(path.c_str(), perm | S_IXGRP | S_IXOTH) != 0) {
    return Errorf("chmod {}: {}", path, ErrnoText(errno));
  }
  return Error();
}

bool isParentToCreate(const std::string& dir) { return !dir.empty() && dir != "." && dir != "/"; }

Error ensureDirs(const config::SetupOptions& o) {
  std::string config_dir = dirOf(o.ConfigPath);
  if (!o.ConfigPath.empty() && config_dir != ".") {
    if (Error err = makeDir(config_dir, 0755)) return err;
  }
  if (!o.DataDir.empty()) {
    std::string parent = dirOf(o.DataDir);
    if (isParentToCreate(parent)) {
      bool created = false;
      if (Error err = makeDir(parent, 0755, &created)) return err;
      if (Error err = ensureTraversable(parent, created)) return err;
    }
    if (Error err = makeDir(o.DataDir, 0750)) return err;
  }
  std::string unit_dir = dirOf(o.UnitPath);
  if (!o.UnitPath.empty() && unit_dir != ".") {
    if (Error err = makeDir(unit_dir, 0755)) return err;
  }
  return Error();
}

// Writes `text` to the open file `fd` named `path`, then closes it.
Error writeAll(UniqueFd fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write {}: {}", path, ErrnoText(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd.release()) != 0) return Errorf("close {}: {}", path, ErrnoText(errno));
  return Error();
}

// Creates `path` with `text` and `mode`; fails if anything, a dangling link included,
// is there already.
Error createFile(const std::string& path, std::string_view text, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) return Errorf("open {}: {}", path, ErrnoText(errno));
  return writeAll(std::move(fd), path, text);
}

// Puts a file with `text` and `mode` at `path` in place of whatever is there, as root
// would otherwise write through a link planted there: the text goes to a new file in the
// same folder, which is then renamed over `path` (a link there is replaced, never
// followed).
Error replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp = path + ".setup-XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Errorf("open {}: {}", temp, ErrnoText(errno));
  auto fail = [&](Error err) {
    unlink(temp.c_str());
    return err;
  };
  if (fchmod(fd.get(), mode) != 0) return fail(Errorf("chmod {}: {}", temp, ErrnoText(errno)));
  if (Error err = writeAll(std::move(fd), temp, text)) return fail(err);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    return fail(Errorf("rename {} to {}: {}", temp, path, ErrnoText(errno)));
  }
  return Error();
}

// A unit masked with `systemctl mask` is a link to /dev/null: the operator said the service
// must not run, and writing the unit would either go nowhere or undo that choice.
Error refuseMasked(const std::string& unit, const std::string& name) {
  std::array<char, PATH_MAX> target{};
  ssize_t n = readlink(unit.c_str(), target.data(), target.size() - 1);
  if (n < 0 || std::string_view(target.data(), static_cast<size_t>(n)) != "/dev/null") {
    return Error();
  }
  return Errorf(
      "hostsetup: unit {} is masked (a link to /dev/null); run systemctl unmask {} "
      "first",
      unit, name);
}

Error ensureConfig(const config::AppSpec& spec, const config::SetupOptions& o, std::ostream& out) {
  struct stat st {};
  if (lstat(o.ConfigPath.c_str(), &st) == 0) {
    if (!o.OverwriteConfig) {
      say(out, fmt::format("config {} already exists, skipping\n", o.ConfigPath));
      return Error();
    }
    say(out, fmt::format("overwriting config {}\n", o.ConfigPath));
    return replaceFile(o.ConfigPath, spec.ConfigTemplate, 0600);
  }
  if (errno != ENOENT) return Errorf("stat config: lstat {}: {}", o.ConfigPath, ErrnoText(errno));
  say(out, fmt::format("writing config {}\n", o.ConfigPath));
  // Exclusive: a file (or a dangling link) that appeared since the check is not written
  // through.
  return createFile(o.ConfigPath, spec.ConfigTemplate, 0600);
}

Error chownServicePaths(const config::SetupOptions& o) {
  std::string owner = o.User + ":" + o.Group;
  auto fail = [&](const std::string& path, const Error& err) {
    return Wrapf(err, "chown {} {}: {}", owner, path, err.message());
  };
  Result<std::pair<uid_t, gid_t>> ids = LookupOwner(o.User, o.Group);
  if (!o.DataDir.empty()) {
    if (!ids.ok()) return fail(o.DataDir, ids.error());
    if (Error err = ChownNoFollow(o.DataDir, ids->first, ids->second, true)) {
      return fail(o.DataDir, err);
    }
  }
  if (!o.ConfigPath.empty()) {
    if (!ids.ok()) return fail(o.ConfigPath, ids.error());
    if (Error err = ChownNoFollow(o.ConfigPath, ids->first, ids->second, false)) {
      return fail(o.ConfigPath, err);
    }
  }
  return Error();
}

// Runs one systemctl step. In a container or on a host booted without systemd, systemctl
// can only fail; the error says so, since the tool's own explanation is not kept.
Error systemctl(const Context& ctx, const config::SetupOptions& o, std::vector<std::string> args) {
  std::string step = "systemctl " + args.front();
  config::CommandOutput r = o.Runner->Run(ctx, "systemctl", args);
  if (!r.err) return Error();
  std::string text = step + ": " + r.err.message();
  struct stat st {};
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
    text += " (systemd is not running on this host)";
  }
  return Error::WithCause(std::move(text), r.err);
}

}  // namespace

namespace {

// A value for a unit setting that expands specifiers: "%" is written "%%".
std::string unitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word of an ExecStart= command line: as it is when it holds nothing systemd reads
// specially, otherwise in double quotes with backslash and quote escaped, "%" written
// "%%" and "$" written "$$" (systemd expands specifiers and environment variables).
std::string execWord(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/._-+,=@:~").find(c) != std::string_view::npos || b >= 0x80;
    if (!safe) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RenderUnit(const config::AppSpec& spec, const config::SetupOptions& o) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User={}\n"
      "Group={}\n"
      "ExecStart={} serve --config {}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "KillMode=control-group\n"
      "Delegate=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unitValue(spec.Description), o.User, o.Group, execWord(o.BinaryPath), execWord(o.ConfigPath),
      unitValue(o.DataDir));
}

Error Run(const Context& ctx, const config::AppSpec& spec, std::ostream* out,
          config::SetupOptions opts) {
  std::ostream discard(nullptr);
  std::ostream& o = out != nullptr ? *out : discard;

  if (Error err = applyDefaults(spec, opts)) return err;
  if (Error err = validateValues(opts)) return err;
  if (Error err = validateDataDir(opts)) return err;
  say(o, buildPlan(spec, opts) + "\n");
  std::string unit = RenderUnit(spec, opts);
  if (opts.DryRun) {
    say(o, "--- unit preview ---\n" + unit + "\n--- config preview ---\n" + spec.ConfigTemplate +
               "\n");
    return Error();
  }
  if (needsRoot(opts) && opts.Getuid() != 0) {
    return Errorf("hostsetup: root required to write {} and {}", opts.UnitPath, opts.ConfigPath);
  }

  if (Error err = refuseMasked(opts.UnitPath, spec.Name)) return err;
  if (Error err = ensureUserGroup(ctx, opts, o)) return err;
  if (Error err = ensureDirs(opts)) return err;
  if (Error err = ensureConfig(spec, opts, o)) return err;
  if (Error err = replaceFile(opts.UnitPath, unit, 0644)) return err;
  if (Error err = chownServicePaths(opts)) return err;

  if (Error err = systemctl(ctx, opts, {"daemon-reload"})) return err;
  if (opts.Enable) {
    if (Error err = systemctl(ctx, opts, {"enable", spec.Name})) return err;
  }
  if (opts.Restart) return systemctl(ctx, opts, {"restart", spec.Name});
  if (opts.Start) return systemctl(ctx, opts, {"start", spec.Name});
  return Error();
}

}  // namespace vumo::hostsetup
