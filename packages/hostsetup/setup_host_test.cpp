// One real setup as root: the host's own getent, groupadd, id and useradd create a real
// group and user, and the data directory and configuration really change hands. Every
// path lies under a scratch folder; the user and group are removed afterwards. Without
// systemd (as in a container) the run ends at the systemd reload with a clear error, after
// everything else is in place.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/hostsetup/exec_runner.h"
#include "packages/hostsetup/setup.h"

namespace vumo::hostsetup {
namespace {

namespace fs = std::filesystem;

uid_t ownerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

bool systemdRunning() {
  struct stat st {};
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

class RealHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating a system user needs root";
    if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "no useradd on this host";
    name_ = "vumotest" + std::to_string(getpid() % 100000);
    ASSERT_EQ(getpwnam(name_.c_str()), nullptr) << name_ << " exists already";
    ASSERT_EQ(getgrnam(name_.c_str()), nullptr) << name_ << " exists already";
    std::string tmpl = (fs::temp_directory_path() / "vumo-realhost-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (root_.empty()) return;
    auto runner = NewExecRunner();
    (void)runner->Run(Context::Background(), "userdel", {name_});
    (void)runner->Run(Context::Background(), "groupdel", {name_});
    fs::remove_all(root_);
  }

  Error Run(std::ostringstream& out) {
    config::SetupOptions o;
    o.BinaryPath = "/usr/bin/vumo-node";
    o.ConfigPath = root_ / "etc/vumo/node.yaml";
    o.DataDir = root_ / "lib/vumo/node";
    o.UnitPath = root_ / "systemd/vumo-node.service";
    o.User = name_;
    return hostsetup::Run(Context::Background(), config::NodeSpec(), &out, o);
  }

  void ExpectSystemdOutcome(const Error& err) {
    if (systemdRunning()) {
      EXPECT_FALSE(err) << err.message();
      return;
    }
    EXPECT_EQ(err.message().rfind("systemctl daemon-reload: ", 0), 0u) << err.message();
    EXPECT_TRUE(err.message().ends_with(" (systemd is not running on this host)")) << err.message();
  }

  std::string name_;
  fs::path root_;
};

TEST_F(RealHostTest, CreatesTheAccountAndHandsOverTheDataWithoutFollowingLinks) {
  // A data directory the service user has already used, holding a link to a root file.
  fs::create_directories(root_ / "lib/vumo/node/runs");
  std::ofstream(root_ / "secret") << "root's\n";
  fs::create_symlink(root_ / "secret", root_ / "lib/vumo/node/runs/link");

  std::ostringstream out;
  ExpectSystemdOutcome(Run(out));
  EXPECT_NE(out.str().find("created group " + name_ + "\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("created user " + name_ + "\n"), std::string::npos) << out.str();

  const passwd* pw = getpwnam(name_.c_str());
  ASSERT_NE(pw, nullptr);
  const group* gr = getgrnam(name_.c_str());
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(pw->pw_gid, gr->gr_gid);
  EXPECT_EQ(std::string(pw->pw_dir), (root_ / "lib/vumo/node").string());
  EXPECT_EQ(std::string(pw->pw_shell), "/usr/sbin/nologin");
  uid_t uid = pw->pw_uid;
  for (const char* p :
       {"lib/vumo/node", "lib/vumo/node/runs", "lib/vumo/node/runs/link", "etc/vumo/node.yaml"}) {
    EXPECT_EQ(ownerOf(root_ / p), uid) << p;
  }
  EXPECT_EQ(ownerOf(root_ / "secret"), 0u);
  EXPECT_EQ(ownerOf(root_ / "systemd/vumo-node.service"), 0u);

  // Again on the prepared host: the tools find the account, the configuration stays.
  std::ostringstream again;
  ExpectSystemdOutcome(Run(again));
  EXPECT_EQ(again.str().find("created "), std::string::npos) << again.str();
  EXPECT_NE(again.str().find(" already exists, skipping\n"), std::string::npos) << again.str();
}

}  // namespace
}  // namespace vumo::hostsetup
