// The setup against a scratch root, with a runner that records the host commands instead
// of running them. The service user and group are the test's own, so the ownership
// hand-over succeeds without root; every path lies outside the system folders, so no root
// is needed either (Getuid says 1000).
#include "packages/hostsetup/setup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "packages/hostsetup/exec_runner.h"

namespace vumo::hostsetup {
namespace {

namespace fs = std::filesystem;

// Records each command as one line ("getent group vumo"); a command whose line starts
// with a key of `fail` fails with that error.
class recordingRunner : public config::CommandRunner {
 public:
  // The line is stored before `fail` is consulted, so a failing command still shows up in `calls`.
  // The failing-step test needs this to check which command was the last one.
  config::CommandOutput Run(const Context&, const std::string& program,
                            const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    for (const auto& [prefix, err] : fail) {
      // `rfind` with position 0 can match only at the very start, so this is a prefix test: the
      // key "getent group" hits "getent group vumo" but not a line that holds those words further
      // on. With several matching keys, the one that sorts first decides.
      if (line.rfind(prefix, 0) == 0) return {"", err};
    }
    // Commands without a matching key count as successful and print nothing, so an empty `fail`
    // describes a host where both account lookups succeed.
    return {};
  }
  std::map<std::string, Error> fail;
  // Nothing in this class empties the list. The fixture's Run does so before each setup, which
  // lets a test read it as the commands of the latest run.
  std::vector<std::string> calls;
};

// The text comes back at the end of the expected messages, as in "systemctl enable: exit status
// 9", which shows that setup passes on the runner's error.
const Error kToolFailed = Error::New("exit status 9");

// A file that cannot be opened reads as an empty string, so a missing file surfaces as a failed
// comparison in the caller and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `stat` follows links, so for a link this gives the mode of its target; tests that care check
// `is_symlink` as well. The mask keeps setuid, setgid and sticky along with the permission bits,
// so a stray special bit also breaks a comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // An ASSERT macro would not compile here because it returns without a value. When `stat` fails,
  // the zeroed struct makes the result 0 and the test carries on, already marked as failed.
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode checks depend on a known umask: 0777 under 022 gives the 0755 expected of parent
    // folders. The umask belongs to the whole process, so the old one is kept for TearDown.
    old_umask_ = umask(022);
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    // A skip here leaves `root_` empty, and TearDown still runs afterwards; its check for an empty
    // path is there for this case.
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "the test's own user has no name";
    // The names are copied because the lookup functions return pointers to storage that a later
    // lookup may overwrite.
    user_ = pw->pw_name;
    group_ = gr->gr_name;
    std::string tmpl = (fs::temp_directory_path() / "vumo-hostsetup-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, so it needs the writable buffer of `tmpl`.
    // `root_` is set only after it succeeds, and so never names a folder this test did not make.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    runner_ = std::make_shared<recordingRunner>();
  }
  void TearDown() override {
    // `remove_all` deletes a link itself and does not follow it. That matters because tests plant
    // links to /usr/bin and /etc below the root.
    if (!root_.empty()) fs::remove_all(root_);
    umask(old_umask_);
  }

  // These three paths mirror the system layout below the scratch root: /etc/vumo/node.yaml becomes
  // `root_` plus etc/vumo/node.yaml. None of the folders exists until setup or a test makes it.
  fs::path config() const { return root_ / "etc/vumo/node.yaml"; }
  fs::path data() const { return root_ / "var/lib/vumo/node"; }
  fs::path unit() const { return root_ / "etc/systemd/system/vumo-node.service"; }

  // Options for a host whose group and user do not exist yet.
  config::SetupOptions Fresh() {
    // Failing lookups are what make setup go on to groupadd and useradd. The whole map is
    // replaced, so a test that wants other failures must change it after calling Fresh(), and a
    // later Fresh() undoes that change even for options built earlier.
    runner_->fail = {{"getent group", kToolFailed}, {"id -u", kToolFailed}};
    config::SetupOptions o;
    o.BinaryPath = "/usr/bin/vumo-node";
    o.ConfigPath = config();
    o.DataDir = data();
    o.UnitPath = unit();
    o.User = user_;
    o.Group = group_;
    o.Runner = runner_;
    o.Getuid = [] { return uid_t{1000}; };
    return o;
  }

  // The options are taken by value, so a test can adjust the same object and run it again. Output
  // and calls are cleared first and describe only the latest run. The returned Error is false on
  // success, hence the `ASSERT_FALSE(Run(o))` pattern.
  Error Run(config::SetupOptions o, config::AppSpec spec = config::NodeSpec()) {
    out_.str("");
    runner_->calls.clear();
    return hostsetup::Run(Context::Background(), spec, &out_, std::move(o));
  }

  // Builds the expected plan header for options that come from Fresh(); only the line of flags
  // differs between tests.
  std::string Plan(const std::string& flags) const {
    return "hostsetup plan for vumo-node\n  binary : /usr/bin/vumo-node\n  config : " +
           config().string() + "\n  data   : " + data().string() +
           "\n  unit   : " + unit().string() + "\n  user   : " + user_ + ":" + group_ + "\n  " +
           flags + "\n";
  }

  // Even a single parent folder left behind makes this false, so it catches a refusal that comes
  // after setup has begun to create directories.
  bool ScratchEmpty() const { return fs::is_empty(root_); }

  mode_t old_umask_ = 0;
  fs::path root_;
  std::string user_, group_;
  // Shared with the options, so a test can set failures and read the calls while setup holds the
  // same runner.
  std::shared_ptr<recordingRunner> runner_;
  std::ostringstream out_;
};

TEST_F(SetupTest, FreshHostGetsAccountsDirectoriesConfigUnitAndSystemd) {
  config::SetupOptions o = Fresh();
  o.Enable = true;
  o.Start = true;
  ASSERT_FALSE(Run(o)) << out_.str();

  // Comparing the whole list also fixes the order. The group comes before the user because useradd
  // names it in --gid, and daemon-reload comes before enable and start so that systemd knows the
  // new unit by then.
  EXPECT_EQ(runner_->calls, (std::vector<std::string>{
                                "getent group " + group_,
                                "groupadd --system " + group_,
                                "id -u " + user_,
                                "useradd --system --gid " + group_ + " --home-dir " +
                                    data().string() + " --shell /usr/sbin/nologin " + user_,
                                "systemctl daemon-reload",
                                "systemctl enable vumo-node",
                                "systemctl start vumo-node",
                            }));
  // The match is exact, so writing the unit and running systemctl must add no lines of their own.
  EXPECT_EQ(out_.str(), Plan("enable=true start=true restart=false dry-run=false "
                             "overwrite-config=false") +
                            "created group " + group_ + "\ncreated user " + user_ +
                            "\nwriting config " + config().string() + "\n");

  EXPECT_EQ(readFile(config()), config::kConfigTemplate);
  // The configuration has a place for a token, so only its owner may read it; the unit below is
  // readable by everyone.
  EXPECT_EQ(modeOf(config()), 0600u);
  EXPECT_EQ(readFile(unit()),
            "[Unit]\n"
            "Description=VUMO Node \u2014 runtime worker\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=" +
                user_ +
                "\n"
                "Group=" +
                group_ +
                "\n"
                "ExecStart=/usr/bin/vumo-node serve --config " +
                config().string() +
                "\n"
                "WorkingDirectory=" +
                data().string() +
                "\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "KillMode=control-group\n"
                "Delegate=yes\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(modeOf(unit()), 0644u);
  EXPECT_EQ(modeOf(data()), 0750u);
  // A folder made on the way to the data directory is wider than the data directory itself, since
  // the service user has to pass through it.
  EXPECT_EQ(modeOf(data().parent_path()), 0755u);
  EXPECT_EQ(modeOf(config().parent_path()), 0755u);
}

TEST_F(SetupTest, SystemdStepsFollowTheFlags) {
  struct Case {
    bool enable, start, restart;
    std::vector<std::string> systemctl;
  } cases[] = {
      {false, false, false, {"systemctl daemon-reload"}},
      {true, false, false, {"systemctl daemon-reload", "systemctl enable vumo-node"}},
      {false, true, false, {"systemctl daemon-reload", "systemctl start vumo-node"}},
      {true,
       true,
       true,
       {"systemctl daemon-reload", "systemctl enable vumo-node", "systemctl restart vumo-node"}},
  };
  // The cases share one scratch root, so from the second on the configuration already exists. That
  // changes the output but not the commands compared here.
  for (const Case& c : cases) {
    config::SetupOptions o = Fresh();
    o.Enable = c.enable;
    o.Start = c.start;
    o.Restart = c.restart;
    ASSERT_FALSE(Run(o));
    // The first four calls are getent, groupadd, id and useradd, because Fresh() makes both
    // lookups fail each time. In the last case start and restart are both set, and only restart is
    // issued.
    std::vector<std::string> systemctl(runner_->calls.begin() + 4, runner_->calls.end());
    EXPECT_EQ(systemctl, c.systemctl) << c.enable << c.start << c.restart;
  }
}

TEST_F(SetupTest, SecondRunKeepsTheConfigAndRewritesTheUnit) {
  ASSERT_FALSE(Run(Fresh()));
  // The temporary stream closes at the end of the statement, so the text is on disk before setup
  // runs again.
  std::ofstream(config()) << "transport:\n  token: \"real\"\n";
  std::ofstream(unit()) << "stale\n";

  config::SetupOptions again = Fresh();
  runner_->fail.clear();  // the group and the user exist now
  ASSERT_FALSE(Run(again)) << out_.str();
  // Both lookups succeed now, so groupadd and useradd are absent, yet daemon-reload still runs
  // because the unit is rewritten each time.
  EXPECT_EQ(runner_->calls, (std::vector<std::string>{"getent group " + group_, "id -u " + user_,
                                                      "systemctl daemon-reload"}));
  EXPECT_EQ(out_.str(), Plan("enable=false start=false restart=false dry-run=false "
                             "overwrite-config=false") +
                            "config " + config().string() + " already exists, skipping\n");
  EXPECT_EQ(readFile(config()), "transport:\n  token: \"real\"\n");
  EXPECT_EQ(readFile(unit()).rfind("[Unit]\n", 0), 0u);

  // `again` is reused with its cleared runner, so the flag is the only difference from the run
  // before, which kept the edited file.
  again.OverwriteConfig = true;
  ASSERT_FALSE(Run(again));
  EXPECT_NE(out_.str().find("overwriting config " + config().string() + "\n"), std::string::npos);
  EXPECT_EQ(readFile(config()), config::kConfigTemplate);
}

TEST_F(SetupTest, DryRunPrintsThePlanAndPreviewsAndTouchesNothing) {
  bool asked_uid = false;
  // DataDir, UnitPath, User and Group stay empty on purpose; the plan below shows the values that
  // setup fills in for them.
  config::SetupOptions o;
  o.BinaryPath = "/usr/bin/vumo-node";
  o.ConfigPath = "/etc/vumo/node.yaml";
  o.DryRun = true;
  o.Runner = runner_;
  // User 1000 would be refused for these system paths in a real run. The flag proves that a dry
  // run does not even ask.
  o.Getuid = [&] {
    asked_uid = true;
    return uid_t{1000};
  };
  ASSERT_FALSE(Run(o));
  EXPECT_EQ(out_.str(),
            "hostsetup plan for vumo-node\n"
            "  binary : /usr/bin/vumo-node\n"
            "  config : /etc/vumo/node.yaml\n"
            "  data   : /var/lib/vumo/node\n"
            "  unit   : /etc/systemd/system/vumo-node.service\n"
            "  user   : vumo:vumo\n"
            "  enable=false start=false restart=false dry-run=true overwrite-config=false\n"
            "--- unit preview ---\n"
            "[Unit]\n"
            "Description=VUMO Node \u2014 runtime worker\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=vumo\n"
            "Group=vumo\n"
            "ExecStart=/usr/bin/vumo-node serve --config /etc/vumo/node.yaml\n"
            "WorkingDirectory=/var/lib/vumo/node\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "KillMode=control-group\n"
            "Delegate=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n"
            "\n"
            "--- config preview ---\n"
            "transport:\n"
            "  edge_addr: \"localhost:9090\"\n"
            "  token: \"fillthis\"\n"
            "\n"
            "logging:\n"
            "  level: \"info\"\n"
            "  pretty: false\n"
            "\n"
            "metrics:\n"
            "  port: 9091\n"
            "\n");
  EXPECT_FALSE(asked_uid);
  EXPECT_TRUE(runner_->calls.empty());

  // The first half used system paths, where a stray write would be hard to notice. This half
  // repeats the dry run on the scratch root, with enable and start set, to show that neither files
  // nor systemctl are touched.
  config::SetupOptions scratch = Fresh();
  scratch.DryRun = true;
  scratch.Enable = scratch.Start = true;
  ASSERT_FALSE(Run(scratch));
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(SetupTest, RefusesBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(config::SetupOptions&, config::AppSpec&)> change;
    std::string error;
  } cases[] = {
      {"spec without name", [](auto&, auto& spec) { spec.Name.clear(); },
       "hostsetup: spec.Name required"},
      {"system folder with a trailing slash, even in a dry run",
       [](auto& o, auto&) {
         // The message names /var/lib without the slash, so the path is normalized before it is
         // compared. The dry-run flag shows that the check comes before the preview.
         o.DataDir = "/var/lib/";
         o.DryRun = true;
       },
       "hostsetup: data dir \"/var/lib\" is not an app-specific path; refuse to recursively "
       "chown"},
      {"system folder behind dot-dot", [](auto& o, auto&) { o.DataDir = "/var/lib/vumo/.."; },
       "hostsetup: data dir \"/var/lib\" is not an app-specific path; refuse to recursively "
       "chown"},
      {"doubled separators", [](auto& o, auto&) { o.DataDir = "//etc//"; },
       "hostsetup: data dir \"/etc\" is not an app-specific path; refuse to recursively chown"},
      {"relative path climbing to the root",
       [](auto& o, auto&) { o.DataDir = "../../../../../../../../../../../../../../../.."; },
       "hostsetup: data dir \"/\" is not an app-specific path; refuse to recursively chown"},
      {"programs", [](auto& o, auto&) { o.DataDir = "/usr/bin"; },
       "hostsetup: data dir \"/usr/bin\" is not an app-specific path; refuse to recursively "
       "chown"},
      {"boot files, even in a dry run",
       [](auto& o, auto&) {
         o.DataDir = "/boot";
         o.DryRun = true;
       },
       "hostsetup: data dir \"/boot\" is not an app-specific path; refuse to recursively chown"},
      {"systemd's own folder", [](auto& o, auto&) { o.DataDir = "/etc/systemd/system/x"; },
       "hostsetup: data dir \"/etc/systemd/system/x\" is not an app-specific path; refuse to "
       "recursively chown"},
      {"a user's home", [](auto& o, auto&) { o.DataDir = "/home/alice/"; },
       "hostsetup: data dir \"/home/alice\" is not an app-specific path; refuse to recursively "
       "chown"},
      {"a newline that would add a setting, even in a dry run",
       [](auto& o, auto&) {
         // Written as it is, this value would end the WorkingDirectory line and begin a second
         // setting. The expected message shows the newline as a backslash and an n, which keeps
         // the error on one line.
         o.DataDir = "/srv/vumo\nExecStartPre=/bin/sh -c id";
         o.DryRun = true;
       },
       "hostsetup: data dir \"/srv/vumo\\nExecStartPre=/bin/sh -c id\" holds a control "
       "character"},
      {"escape in the config path", [](auto& o, auto&) { o.ConfigPath = "/srv/a\x1b[2Jb"; },
       "hostsetup: config \"/srv/a\\x1b[2Jb\" holds a control character"},
      {"tab in the user", [](auto& o, auto&) { o.User = "vumo\tx"; },
       "hostsetup: user \"vumo\\tx\" holds a control character"},
      {"specifier in the group", [](auto& o, auto&) { o.Group = "%u"; },
       "hostsetup: group \"%u\" is not a usable account name"},
      {"colon in the user", [](auto& o, auto&) { o.User = "root:root"; },
       "hostsetup: user \"root:root\" is not a usable account name"},
      {"line continuation in the data dir", [](auto& o, auto&) { o.DataDir = "/srv/v\\"; },
       "hostsetup: data dir \"/srv/v\\\\\" ends with a character systemd would not keep"},
      {"default system paths without root",
       [](auto& o, auto&) { o.ConfigPath = o.DataDir = o.UnitPath = ""; },
       "hostsetup: root required to write /etc/systemd/system/vumo-node.service and "
       "/etc/vumo/node.yaml"},
  };
  for (const Case& c : cases) {
    // Options and spec are built anew for each case, so one change cannot leak into the next.
    config::SetupOptions o = Fresh();
    config::AppSpec spec = config::NodeSpec();
    c.change(o, spec);
    EXPECT_EQ(Run(o, spec).message(), c.error) << c.name;
    // Not even the getent lookup may have run, which places these checks ahead of the account
    // steps.
    EXPECT_TRUE(runner_->calls.empty()) << c.name;
    EXPECT_TRUE(ScratchEmpty()) << c.name;
  }

  // One system path is enough to need root.
  config::SetupOptions o = Fresh();
  // Only the data directory needs root here, yet the message names the unit and the configuration,
  // as it does for the default paths.
  o.DataDir = "/var/lib/vumo/node";
  EXPECT_EQ(Run(o).message(),
            "hostsetup: root required to write " + unit().string() + " and " + config().string());
}

TEST_F(SetupTest, FailingStepStopsWithItsMessageAndUndoesNothing) {
  struct Case {
    std::string failing;  // the command that fails
    bool enable, start, restart;
    std::string error;  // the message starts with this
    std::string last_call;
    bool files_written;
  } cases[] = {
      {"groupadd", false, false, false, "groupadd " + group_ + ": exit status 9",
       "groupadd --system " + group_, false},
      {"useradd", false, false, false, "useradd " + user_ + ": exit status 9",
       "useradd --system --gid " + group_ + " --home-dir " + data().string() +
           " --shell /usr/sbin/nologin " + user_,
       false},
      {"systemctl daemon-reload", true, true, false, "systemctl daemon-reload: exit status 9",
       "systemctl daemon-reload", true},
      {"systemctl enable", true, true, false, "systemctl enable: exit status 9",
       "systemctl enable vumo-node", true},
      {"systemctl restart", false, true, true, "systemctl restart: exit status 9",
       "systemctl restart vumo-node", true},
      {"systemctl start", false, true, false, "systemctl start: exit status 9",
       "systemctl start vumo-node", true},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty root; otherwise files written by an earlier case would
    // satisfy or break the existence checks below.
    fs::remove_all(root_);
    fs::create_directory(root_);
    config::SetupOptions o = Fresh();
    // Added after Fresh(), which replaces the map. The two failing lookups stay in place, so
    // groupadd and useradd are reached.
    runner_->fail[c.failing] = kToolFailed;
    o.Enable = c.enable;
    o.Start = c.start;
    o.Restart = c.restart;
    std::string error = Run(o).message();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.failing << ": " << error;
    // The failing command must be the last one recorded, which shows that setup does not go on
    // after an error.
    EXPECT_EQ(runner_->calls.back(), c.last_call) << c.failing;
    // Files and data directory appear after the accounts and before systemctl. A failing useradd
    // therefore leaves none of them, while a failing daemon-reload leaves them all.
    EXPECT_EQ(fs::exists(config()) && fs::exists(unit()), c.files_written) << c.failing;
    EXPECT_EQ(fs::exists(data()), c.files_written) << c.failing;
    // A group made before a failing useradd is reported and stays made.
    EXPECT_EQ(out_.str().find("created group " + group_ + "\n") != std::string::npos,
              c.failing != "groupadd")
        << c.failing;
  }
}

TEST_F(SetupTest, UserAloneNamesTheGroupToo) {
  config::SetupOptions o = Fresh();
  // The recorded useradd succeeds without creating anyone, so the name is still unknown when the
  // data directory is handed over, and setup fails there.
  o.User = "vumo-no-such-user";
  o.Group = "";
  EXPECT_EQ(Run(o).message(), "chown vumo-no-such-user:vumo-no-such-user " + data().string() +
                                  ": unknown user vumo-no-such-user");
  // With only the user given, the group takes the user's name and not the default one.
  EXPECT_EQ(runner_->calls[0], "getent group vumo-no-such-user");
  EXPECT_EQ(runner_->calls[1], "groupadd --system vumo-no-such-user");
}

// A parent that setup makes lets the service user through; one that was there is never
// loosened: setup stops with the reason instead.
TEST_F(SetupTest, DataParentIsMadeTraversableOnlyWhenSetupMadeIt) {
  // Under 077 a new folder would end up as 0700 and shut the service user out. The expected 0711
  // shows that setup adds the execute bits to a parent it made, while the data directory keeps
  // 0700. TearDown restores the umask.
  umask(077);
  ASSERT_FALSE(Run(Fresh()));
  EXPECT_EQ(modeOf(data().parent_path()), 0711u);
  EXPECT_EQ(modeOf(data()), 0700u);

  // 0750 is refused although the group may pass, because others have no execute bit; 0711 has it
  // for both and is accepted.
  for (auto [before, refused] : {std::pair{0700u, true}, {0750u, true}, {0711u, false}}) {
    fs::remove_all(root_);
    fs::create_directories(data().parent_path());
    // `chmod` ignores the umask, so the folder has exactly the mode of the case before setup sees
    // it.
    ASSERT_EQ(chmod(data().parent_path().c_str(), before), 0);
    Error err = Run(Fresh());
    EXPECT_EQ(modeOf(data().parent_path()), before) << std::oct << before;
    if (!refused) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), fmt::format("hostsetup: data dir parent {} has mode {:04o}, which "
                                         "the service user cannot pass; setup does not loosen a "
                                         "folder it did not create (choose another data dir, or "
                                         "add the execute bits for group and others yourself)",
                                         data().parent_path().string(), before));
    // The refusal comes before the data directory is made, so nothing is left inside a folder the
    // service cannot enter.
    EXPECT_FALSE(fs::exists(data()));
  }
}

// Values systemd would read otherwise are quoted and escaped in the unit.
TEST_F(SetupTest, UnitQuotesWhatSystemdWouldReadOtherwise) {
  config::SetupOptions o = Fresh();
  o.BinaryPath = "/opt/my tools/vumo-node";
  o.ConfigPath = (root_ / "etc/a \"b\" \\ 100%$HOME;/node.yaml").string();
  o.DataDir = (root_ / "var/data 50%").string();
  Error err = Run(o);
  ASSERT_FALSE(err) << err.message();
  // The local variable hides the fixture's method of the same name, hence `this->`.
  std::string unit = readFile(this->unit());
  // Inside the quotes, quote marks and backslashes gain a backslash, and percent and dollar signs
  // are doubled: 100%$HOME becomes 100%%$$HOME. The semicolon stays as it is.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my tools/vumo-node\" serve --config \"" + root_.string() +
                      "/etc/a \\\"b\\\" \\\\ 100%%$$HOME;/node.yaml\"\n"),
            std::string::npos)
      << unit;
  // The directory stands without quotes despite its space; only the percent sign is doubled.
  EXPECT_NE(unit.find("\nWorkingDirectory=" + root_.string() + "/var/data 50%%\n"),
            std::string::npos)
      << unit;
  // Escaping belongs to the unit text alone; the file itself is created under the raw path.
  EXPECT_TRUE(fs::exists(o.ConfigPath));
}

// The unit and an overwritten configuration replace a link planted at their path instead
// of writing through it; a masked unit stops setup before any change.
TEST_F(SetupTest, LinksAreReplacedNeverWrittenThroughAndAMaskedUnitIsNamed) {
  fs::create_directories(unit().parent_path());
  fs::create_directories(config().parent_path());
  std::ofstream(root_ / "victim") << "root's own\n";
  fs::create_symlink(root_ / "victim", unit());
  fs::create_symlink(root_ / "victim", config());
  config::SetupOptions o = Fresh();
  // Without this flag setup would keep an existing configuration, and the link at its path would
  // not be replaced.
  o.OverwriteConfig = true;
  ASSERT_FALSE(Run(o)) << out_.str();
  EXPECT_EQ(readFile(root_ / "victim"), "root's own\n");
  // Checked separately because `readFile` and `modeOf` follow links and could not tell a link from
  // a regular file.
  EXPECT_FALSE(fs::is_symlink(unit()));
  EXPECT_EQ(readFile(unit()).rfind("[Unit]\n", 0), 0u);
  EXPECT_EQ(modeOf(unit()), 0644u);
  EXPECT_FALSE(fs::is_symlink(config()));
  EXPECT_EQ(readFile(config()), config::kConfigTemplate);
  EXPECT_EQ(modeOf(config()), 0600u);
  std::vector<std::string> left;  // no temporary file stays behind
  for (const auto& e : fs::directory_iterator(unit().parent_path())) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"vumo-node.service"});

  fs::remove(unit());
  fs::create_symlink("/dev/null", unit());
  // Replacing this link as the earlier ones were replaced would silently lift the mask, so setup
  // stops and names the command that does it.
  EXPECT_EQ(Run(Fresh()).message(),
            "hostsetup: unit " + unit().string() +
                " is masked (a link to /dev/null); run systemctl unmask vumo-node first");
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(fs::is_symlink(unit()));
}

// A data directory that leads into a system tree through a link is refused as the tree.
TEST_F(SetupTest, DataDirLinkedIntoASystemTreeIsRefused) {
  fs::create_symlink("/usr/bin", root_ / "data");
  config::SetupOptions o = Fresh();
  o.DataDir = (root_ / "data").string();
  EXPECT_EQ(Run(o).message(),
            "hostsetup: data dir \"/usr/bin\" is not an app-specific path; refuse to "
            "recursively chown");
  // The dot-dot parts are removed from the text before links are followed: data/vumo/../../data/
  // shrinks to data, which leads to /usr/bin. Following the link first would end at /usr/data
  // instead.
  o.DataDir = (root_ / "data/vumo/../../data/").string();
  EXPECT_EQ(Run(o).message(),
            "hostsetup: data dir \"/usr/bin\" is not an app-specific path; refuse to "
            "recursively chown");
  // Here the link is a parent of the data directory and not its last part, and it must still be
  // resolved before the check.
  fs::create_symlink("/etc", root_ / "etc-link");
  o.DataDir = (root_ / "etc-link/systemd/new").string();
  EXPECT_EQ(Run(o).message(),
            "hostsetup: data dir \"/etc/systemd/new\" is not an app-specific path; refuse to "
            "recursively chown");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(SetupTest, DirectoryThatCannotBeMadeIsReported) {
  // A plain file named etc blocks the creation of etc/vumo. The message names the folder that
  // setup wanted, not the file in its way.
  std::ofstream(root_ / "etc") << "a file where a folder belongs\n";
  EXPECT_EQ(Run(Fresh()).message(),
            "mkdir " + config().parent_path().string() + ": not a directory");
}

// systemd itself reads the unit: every directive, the delegation and the kill mode
// included, is one it knows (it warns of an unknown key but still exits 0, so the output
// is what tells).
TEST_F(SetupTest, SystemdKnowsEveryDirectiveOfTheUnit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  config::SetupOptions o = Fresh();
  o.BinaryPath = "/bin/true";  // verify looks for the program
  // RenderUnit is called directly here, so no setup run makes this folder, which the unit names as
  // its working directory.
  fs::create_directories(data());
  const std::string text = RenderUnit(config::NodeSpec(), o);
  // The output of systemd-analyze says nothing about directives that are absent, so their presence
  // is checked first.
  for (const char* line : {"\nDelegate=yes\n", "\nKillMode=control-group\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  fs::create_directories(unit().parent_path());
  std::ofstream(unit()) << text;
  // This uses the real runner, not the recording one, so the command actually runs on the host.
  auto verdict = NewExecRunner()->Run(Context::Background(), "systemd-analyze",
                                      {"verify", "--man=no", unit().string()});
  EXPECT_FALSE(verdict.err) << verdict.err.message() << ": " << verdict.output;
  EXPECT_EQ(verdict.output, "");
}

}  // namespace
}  // namespace vumo::hostsetup
