// Drives the command tree in-process with recording actions: what `serve` and `setup`
// are handed once the command line is parsed.
#include "apps/node/cmd/node/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace vumo::cmd {
namespace {

namespace fs = std::filesystem;

// Checks how parsed command lines reach the serve and setup actions. The fixture swaps in
// recording lambdas, and Run passes them to Execute with string streams, so a test sets
// action_err_, runs a command, then reads the exit status, the streams and the recorded values.
// The optionals stay empty until their action is first called and are not cleared between runs.
// The dry-run test bypasses Run and lets Execute use its default actions.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vumo-cmd-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ can be set from tmpl only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    actions_.serve = [this](const config::NodeConfig& cfg) {
      served_ = cfg;
      return action_err_;
    };
    actions_.setup = [this](const Context&, const config::AppSpec& spec, std::ostream& out,
                            config::SetupOptions opts) {
      spec_name_ = spec.Name;
      setup_ = opts;
      out << "setup ran\n";
      return action_err_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Supplies the program name as args[0] and empties both streams, so assertions see the output of
  // the latest run alone.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "vumo-node");
    out_.str("");
    err_.str("");
    return Execute(args, out_, err_, actions_);
  }

  fs::path dir_;
  Actions actions_;
  // A default-constructed Error counts as success, so actions succeed until a test assigns this.
  Error action_err_;
  std::optional<config::NodeConfig> served_;
  std::optional<config::SetupOptions> setup_;
  std::string spec_name_;
  std::ostringstream out_, err_;
};

TEST_F(CommandsTest, ServeHandsTheLoadedConfigToTheNode) {
  std::string path = (dir_ / "node.yaml").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Run loads it.
  std::ofstream(path) << "transport:\n  token: abc\n  edge_addr: edge:1\n";
  ASSERT_EQ(Run({"serve", "-c", path}), 0) << err_.str();
  ASSERT_TRUE(served_.has_value());
  EXPECT_EQ(served_->Transport.Token, "abc");
  EXPECT_EQ(served_->Transport.EdgeAddr, "edge:1");
  // The file sets no metrics section, so this value comes from the configuration defaults.
  EXPECT_EQ(served_->Metrics.Port, 9091);

  action_err_ = Error::New("bootstrap: dial edge: connection refused");
  EXPECT_EQ(Run({"serve", "-c", path}), 1);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text is a prefix.
  EXPECT_EQ(err_.str().rfind("Error: bootstrap: dial edge: connection refused\n", 0), 0u);
}

TEST_F(CommandsTest, SetupGetsEveryFlagAndTheHostConfigPath) {
  ASSERT_EQ(Run({"setup", "--binary", "/opt/vumo/bin/vumo-node", "--data-dir", "/srv/vumo",
                 "--unit", "/tmp/vumo.service", "--user", "svc", "--group", "grp", "--enable",
                 "--start", "--restart", "--dry-run", "--overwrite-config"}),
            0)
      << err_.str();
  ASSERT_TRUE(setup_.has_value());
  EXPECT_EQ(spec_name_, "vumo-node");
  EXPECT_EQ(out_.str(), "setup ran\n");
  EXPECT_EQ(setup_->BinaryPath, "/opt/vumo/bin/vumo-node");
  EXPECT_EQ(setup_->ConfigPath, "/etc/vumo/node.yaml");
  EXPECT_EQ(setup_->DataDir, "/srv/vumo");
  EXPECT_EQ(setup_->UnitPath, "/tmp/vumo.service");
  EXPECT_EQ(setup_->User, "svc");
  EXPECT_EQ(setup_->Group, "grp");
  EXPECT_TRUE(setup_->Enable && setup_->Start && setup_->Restart && setup_->DryRun &&
              setup_->OverwriteConfig);

  // Each Execute builds a new command tree, so no flag from the previous run carries over.
  ASSERT_EQ(Run({"setup"}), 0);
  EXPECT_EQ(setup_->ConfigPath, "/etc/vumo/node.yaml");
  EXPECT_EQ(setup_->BinaryPath, "");
  EXPECT_FALSE(setup_->Enable || setup_->Start || setup_->Restart || setup_->DryRun ||
               setup_->OverwriteConfig);

  // A given -c is used unchanged, even when it names the root's default.
  ASSERT_EQ(Run({"-c", "configs/node.yaml", "setup"}), 0);
  // The choice rests on whether the option was given, not on its value; comparing with the default
  // would wrongly yield /etc/vumo/node.yaml here.
  EXPECT_EQ(setup_->ConfigPath, "configs/node.yaml");
  ASSERT_EQ(Run({"setup", "--config", "rel/x.yaml"}), 0);
  EXPECT_EQ(setup_->ConfigPath, "rel/x.yaml");
}

TEST_F(CommandsTest, SetupFailureShowsItsUsageWithTheHostDefault) {
  action_err_ = Error::New("hostsetup: root required to write a and b");
  EXPECT_EQ(Run({"setup"}), 1);
  std::string err = err_.str();
  EXPECT_EQ(err.rfind("Error: hostsetup: root required to write a and b\n", 0), 0u) << err;
  EXPECT_NE(err.find("=/etc/vumo/node.yaml"), std::string::npos) << err;
  EXPECT_NE(err.find("--overwrite-config"), std::string::npos) << err;
  // 43 is the 41 characters of the message plus a newline on each side, which proves the bare
  // message is the last line.
  EXPECT_EQ(err.substr(err.size() - 43), "\nhostsetup: root required to write a and b\n");
}

// The build's own setup action is the host setup: a dry run prints its plan with the
// command's paths (a relative -c made absolute for the unit) and previews, and changes
// nothing.
TEST_F(CommandsTest, SetupDryRunPrintsThePlanOfThisBuild) {
  std::ostringstream out, err;
  ASSERT_EQ(Execute({"vumo-node", "setup", "--dry-run", "--binary", "/usr/bin/vumo-node", "-c",
                     "node.yaml", "--user", "svc"},
                    out, err),
            0)
      << err.str();
  std::string plan =
      "hostsetup plan for vumo-node\n  binary : /usr/bin/vumo-node\n  config : " +
      (fs::current_path() / "node.yaml").string() +
      "\n  data   : /var/lib/vumo/node\n"
      "  unit   : /etc/systemd/system/vumo-node.service\n"
      "  user   : svc:svc\n"
      "  enable=false start=false restart=false dry-run=true overwrite-config=false\n"
      "--- unit preview ---\n[Unit]\n";
  // The match is a prefix ending at the unit's first section header, leaving the rest of the unit
  // text unchecked.
  EXPECT_EQ(out.str().rfind(plan, 0), 0u) << out.str();
  EXPECT_NE(out.str().find("\n--- config preview ---\ntransport:\n"), std::string::npos);
  // This relative path resolves against the working directory, the same place the relative -c
  // points to.
  EXPECT_FALSE(fs::exists("node.yaml"));
}

}  // namespace
}  // namespace vumo::cmd
