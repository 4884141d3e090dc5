// Runs the built vumo-node executable as a process and checks what an operator sees:
// standard output, standard error and the exit status.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vumo::cmd {
namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs vumo-node with `args` in `cwd`, collecting both output streams, as the user and
// group `as_user` when given (the test then runs as root). A process that outlives 20 s is
// killed, so a hang fails the test instead of stalling it.
ProcessResult RunNode(const std::vector<std::string>& args, const fs::path& cwd,
                      std::optional<uid_t> as_user = std::nullopt,
                      const std::string& program = VUMO_NODE_BINARY) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (as_user && (setgroups(0, nullptr) != 0 || setgid(*as_user) != 0 || setuid(*as_user) != 0)) {
      _exit(126);
    }
    if (chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vumo-node-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return name;  // relative to the process's working directory
  }
  ProcessResult Run(const std::vector<std::string>& args) { return RunNode(args, dir_); }

  // The failure layout: "Error: <msg>", the command's usage, the bare message last.
  static void ExpectFailure(const ProcessResult& r, const std::string& message,
                            const std::string& usage_of) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("node " + usage_of), std::string::npos) << r.err;
    std::string tail = "\n" + message + "\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  }

  fs::path dir_;
};

TEST_F(NodeProcessTest, VersionPrintsTheVersionWhateverTheConfig) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"-c", "missing.yaml", "version"}, {"version", "-c", "bad.toml"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(NodeProcessTest, ConfigCheckPrintsThePathAsGiven) {
  fs::create_directory(dir_ / "etc");
  Write("etc/node.yaml", "transport:\n  token: abc\n");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"config", "check", "-c", "./etc//node.yaml"},
                                             {"--config", "./etc//node.yaml", "config", "check"},
                                             {"config", "--config=./etc//node.yaml", "check"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "OK ./etc//node.yaml\n");
  }
}

TEST_F(NodeProcessTest, ConfigPrintMasksTheTokenAndShowsDefaults) {
  Write("node.yaml", "transport:\n  token: tok-9f8e7d\n");
  ProcessResult r = Run({"config", "print", "-c", "node.yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "transport:\n"
            "  edge_addr: localhost:9090\n"
            "  token: \"********\"\n"
            "  reconnect:\n"
            "    enabled: false\n"
            "    initial_backoff: 1s\n"
            "    max_backoff: 30s\n"
            "logging:\n"
            "  level: info\n"
            "  pretty: false\n"
            "  path: \"\"\n"
            "metrics:\n"
            "  port: 9091\n"
            "shutdown:\n"
            "  drain_timeout: 0s\n"
            "adapters:\n"
            "  max_concurrency:\n"
            "    cli: 4\n"
            "    ollama: 4\n"
            "    vllm: 8\n"
            "    mock: 16\n"
            "cgroups:\n"
            "  mode: auto\n"
            "  limits:\n"
            "    cli:\n"
            "      memory_max: ~\n"
            "      pids_max: ~\n"
            "      cpu_max: ~\n"
            "    profiles:\n"
            "      {}\n");
  EXPECT_EQ(r.out.find("tok-9f8e7d"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(NodeProcessTest, MissingDefaultFileFailsEveryLoadingCommand) {
  const std::string message = "load config: open configs/node.yaml: no such file or directory";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"config", "check"}, {"config", "print"}, {"serve"}}) {
    ProcessResult r = Run(args);
    std::string usage_of = args[0] == "serve" ? "serve" : "config " + args[1];
    ExpectFailure(r, message, usage_of);
  }
}

TEST_F(NodeProcessTest, PortValuesConvertOrFailWithTheKey) {
  Write("quoted.yaml", "metrics:\n  port: \"9095\"\n");
  ProcessResult ok = Run({"config", "print", "-c", "quoted.yaml"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("  port: 9095\n"), std::string::npos) << ok.out;

  Write("word.yaml", "metrics:\n  port: ninety\n");
  ProcessResult bad = Run({"config", "check", "-c", "word.yaml"});
  ExpectFailure(bad,
                "load config: decode config: cannot parse 'metrics.port' as int: \"ninety\" is "
                "not a number",
                "config check");

  Write("limit.yaml", "adapters:\n  max_concurrency:\n    cli: -2\n");
  ProcessResult negative = Run({"config", "check", "-c", "limit.yaml"});
  ExpectFailure(negative,
                "load config: decode config: 'adapters.max_concurrency.cli' must be 0 (no limit) "
                "or more, got -2",
                "config check");
}

// The containment keys as an operator writes them, and a bad one refused by `config check`
// with the key named.
TEST_F(NodeProcessTest, CgroupsKeysPrintAndCheck) {
  Write("limits.yaml",
        "cgroups:\n  mode: required\n  limits:\n    cli: {memory_max: 2G, pids_max: 256}\n"
        "    profiles:\n      claude: {cpu_max: 1.5}\n");
  ProcessResult ok = Run({"config", "print", "-c", "limits.yaml"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("cgroups:\n  mode: required\n  limits:\n    cli:\n      memory_max: 2G\n"
                        "      pids_max: 256\n      cpu_max: ~\n    profiles:\n      claude:\n"
                        "        memory_max: ~\n        pids_max: ~\n        cpu_max: 1.5\n"),
            std::string::npos)
      << ok.out;

  Write("mode.yaml", "cgroups:\n  mode: strict\n");
  ProcessResult mode = Run({"config", "check", "-c", "mode.yaml"});
  ExpectFailure(mode,
                "load config: decode config: cgroups.mode must be auto, required or off, not "
                "\"strict\"",
                "config check");
  Write("size.yaml", "cgroups:\n  limits:\n    profiles:\n      claude: {memory_max: 2Gi}\n");
  ProcessResult size = Run({"config", "check", "-c", "size.yaml"});
  EXPECT_EQ(size.exit_code, 1);
  EXPECT_EQ(size.err.rfind("Error: load config: decode config: "
                           "'cgroups.limits.profiles.claude.memory_max': ",
                           0),
            0u)
      << size.err;
}

// `serve` decides the containment before it dials the edge: `required` where the node can
// write no control group refuses to start with one line; `auto` falls back to the process
// group and says so in the start-up line; `off` says it is off. The node's control groups
// are root's, so as user nobody none is writable. The edge's port is closed, so a node
// that starts ends at the dial.
TEST_F(NodeProcessTest, ServeSaysWhichContainmentIsInForce) {
  if (geteuid() != 0) GTEST_SKIP() << "running the node as another user needs root";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The build may sit in a folder only root can enter (a clone in `mktemp -d`): nobody
  // runs a copy of the node from the test's own folder.
  const fs::path node = dir_ / "vumo-node";
  fs::copy_file(VUMO_NODE_BINARY, node);
  fs::permissions(node, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string edge = "transport:\n  edge_addr: \"127.0.0.1:1\"\n";
  Write("required.yaml", edge + "cgroups:\n  mode: required\n");
  Write("auto.yaml", edge + "cgroups:\n  mode: auto\n  limits:\n    cli: {pids_max: 64}\n");
  Write("off.yaml", edge + "cgroups:\n  mode: off\n");

  ProcessResult required = RunNode({"serve", "-c", "required.yaml"}, dir_, kNobody, node);
  EXPECT_EQ(required.exit_code, 1) << required.err;
  const size_t refusal = required.err.find("Error: cgroups: ");
  ASSERT_NE(refusal, std::string::npos) << required.err;
  EXPECT_EQ(required.err.find('\n', refusal), required.err.size() - 1) << required.err;
  EXPECT_EQ(required.err.find("dial edge"), std::string::npos) << required.err;

  ProcessResult fellBack = RunNode({"serve", "-c", "auto.yaml"}, dir_, kNobody, node);
  EXPECT_EQ(fellBack.exit_code, 1) << fellBack.err;
  EXPECT_NE(fellBack.err.find(R"("msg":"starting node")"), std::string::npos) << fellBack.err;
  EXPECT_NE(fellBack.err.find(R"("cgroups_mode":"auto")"), std::string::npos) << fellBack.err;
  EXPECT_NE(fellBack.err.find(R"("containment":"process-group")"), std::string::npos)
      << fellBack.err;
  EXPECT_NE(fellBack.err.find("cgroups limits not applied"), std::string::npos) << fellBack.err;
  EXPECT_NE(fellBack.err.find("Error: bootstrap: dial edge: "), std::string::npos) << fellBack.err;

  ProcessResult off = Run({"serve", "-c", "off.yaml"});
  EXPECT_EQ(off.exit_code, 1) << off.err;
  EXPECT_NE(off.err.find(R"("containment":"off")"), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("Error: bootstrap: dial edge: "), std::string::npos) << off.err;
}

TEST_F(NodeProcessTest, UnsupportedOrMalformedFilesFailCleanly) {
  Write("node.conf", "transport:\n  token: x\n");
  ProcessResult ext = Run({"config", "check", "-c", "node.conf"});
  ExpectFailure(ext, "load config: unsupported config type \"conf\" (want yaml, yml or json)",
                "config check");

  Write("broken.yaml", "transport:\n  token: [x\nmetrics: {\n");
  ProcessResult broken = Run({"config", "print", "-c", "broken.yaml"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err.rfind("Error: load config: parse config broken.yaml: ", 0), 0u)
      << broken.err;

  Write("deep.yaml", std::string(200000, '['));
  ProcessResult deep = Run({"config", "print", "-c", "deep.yaml"});
  EXPECT_EQ(deep.exit_code, 1) << deep.err;
}

TEST_F(NodeProcessTest, HelpAndParserErrors) {
  ProcessResult root = Run({});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_NE(root.out.find("VUMO Node Agent \u2014 runs adapter executions on this device"),
            std::string::npos)
      << root.out;
  for (const char* cmd : {"serve", "version", "config", "setup"}) {
    EXPECT_NE(root.out.find(cmd), std::string::npos) << cmd;
  }

  ProcessResult group = Run({"config"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("Validate node config can be loaded"), std::string::npos) << group.out;

  // setup's help shows the host configuration path as the default of --config.
  ProcessResult setup = Run({"setup", "--help"});
  EXPECT_EQ(setup.exit_code, 0);
  EXPECT_NE(setup.out.find("=/etc/vumo/node.yaml"), std::string::npos) << setup.out;
  EXPECT_EQ(setup.out.find("configs/node.yaml"), std::string::npos) << setup.out;
  EXPECT_NE(setup.out.find("print plan and previews without making changes"), std::string::npos);
  ProcessResult serve = Run({"serve", "--help"});
  EXPECT_NE(serve.out.find("=configs/node.yaml"), std::string::npos) << serve.out;

  ProcessResult unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("Error: ", 0), 0u) << unknown.err;
  ProcessResult flag = Run({"version", "--bogus"});
  EXPECT_EQ(flag.exit_code, 1);
  EXPECT_EQ(flag.err.rfind("Error: ", 0), 0u) << flag.err;
}

// setup takes paths and names from the operator's command line and writes them, as root,
// into a unit that systemd reads: nothing in them may change the unit's meaning, and a
// link planted where setup writes is replaced, never written through.
TEST_F(NodeProcessTest, SetupRefusesHostileValuesAndNeverWritesThroughLinks) {
  ProcessResult r = Run({"setup", "--dry-run", "--data-dir", "/srv/x\nExecStartPre=/bin/sh"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("hostsetup: data dir \"/srv/x\\nExecStartPre=/bin/sh\" holds a control "
                       "character"),
            std::string::npos)
      << r.err;
  r = Run({"setup", "--dry-run", "--data-dir", "/usr/bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("hostsetup: data dir \"/usr/bin\" is not an app-specific path"),
            std::string::npos)
      << r.err;
  r = Run({"setup", "--dry-run", "-c", "/etc/vumo 100%/node.yaml", "--binary", "/usr/bin/vumo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nExecStart=/usr/bin/vumo serve --config \"/etc/vumo 100%%/node.yaml\"\n"),
            std::string::npos)
      << r.out;

  // A scratch host: the running user's own account, every path under the test's folder,
  // the unit and the configuration planted as links to a file setup must not touch.
  const std::string user = getpwuid(geteuid())->pw_name;
  const std::string group = getgrgid(getegid())->gr_name;
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "units");
  Write("victim", "not setup's\n");
  fs::create_symlink(dir_ / "victim", dir_ / "etc/node.yaml");
  fs::create_symlink(dir_ / "victim", dir_ / "units/vumo-node.service");
  r = Run({"setup", "-c", (dir_ / "etc/node.yaml").string(), "--data-dir",
           (dir_ / "srv/vumo/node").string(), "--unit", (dir_ / "units/vumo-node.service").string(),
           "--user", user, "--group", group, "--overwrite-config", "--binary", "/usr/bin/vumo"});
  // Without systemd the run ends at the reload, after every file is in place.
  EXPECT_TRUE(r.exit_code == 0 || r.err.find("systemctl daemon-reload") != std::string::npos)
      << r.err;
  std::ifstream victim(dir_ / "victim");
  std::string kept((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not setup's\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "units/vumo-node.service"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "units/vumo-node.service"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "etc/node.yaml"));

  // A masked unit is named, and nothing is done.
  fs::remove(dir_ / "units/vumo-node.service");
  fs::create_symlink("/dev/null", dir_ / "units/vumo-node.service");
  r = Run({"setup", "-c", (dir_ / "etc/node.yaml").string(), "--data-dir",
           (dir_ / "srv/vumo/node").string(), "--unit", (dir_ / "units/vumo-node.service").string(),
           "--user", user, "--group", group, "--binary", "/usr/bin/vumo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" is masked (a link to /dev/null); run systemctl unmask vumo-node first"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vumo::cmd
