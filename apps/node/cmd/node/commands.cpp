#include "apps/node/cmd/node/commands.h"

#include <CLI/CLI.hpp>

#include "apps/node/cmd/node/runs.h"
#include "apps/node/internal/bootstrap/bootstrap.h"
#include "packages/hostsetup/setup.h"

namespace vumo::cmd {

// The actions of this build. Serving and host setup plug in here.
Actions DefaultActions() {
  return Actions{
      // Serving ends the process itself: runs still executing at the stop are not
      // awaited, and their tasks must not meet static destructors.
      .serve = [](const config::NodeConfig& cfg) -> Error {
        bootstrap::ExitProcess(bootstrap::Run(cfg));
      },
      .setup = [](const Context& ctx, const config::AppSpec& spec, std::ostream& out,
                  config::SetupOptions opts) -> Error {
        return hostsetup::Run(ctx, spec, &out, std::move(opts));
      },
  };
}

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kDefaultConfigPath = "configs/node.yaml";
constexpr size_t kHelpColumn = 40;  // wide enough for "-c,--config TEXT=/etc/vumo/node.yaml"

// The parsed command tree. Built once per Execute; the parser writes the flag values
// straight into the members below.
class CommandTree {
 public:
  CommandTree(const Actions& actions, std::ostream& out, std::ostream& err)
      : actions_(actions), out_(out), err_(err) {
    root_.get_formatter()->column_width(kHelpColumn);
    root_.fallthrough();  // subcommands hand the persistent --config up to the root
    root_.require_subcommand(0, 1);
    config_opt_ =
        root_.add_option("-c,--config", config_path_, "config file path")->capture_default_str();

    serve_ = AddCommand(root_, "serve", "Start the VUMO node (connects to edge)");
    version_ = AddCommand(root_, "version", "Print VUMO node version");
    config_ = AddCommand(root_, "config", "Config management commands");
    config_->require_subcommand(0, 1);
    print_ = AddCommand(*config_, "print", "Print the resolved configuration");
    check_ = AddCommand(*config_, "check", "Validate node config can be loaded");
    setup_ = AddCommand(root_, "setup", "Prepare host environment and systemd unit for vumo-node");
    AddSetupFlags();
    runs_ = AddCommand(root_, "runs", "List the newest runs of the run history");
    AddRunsFlags();
  }

  int Execute(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
      root_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      out_ << Usage(Selected());
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      out_ << Usage(Selected());
      return 0;
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return 0;
      return Fail(Selected(), e.what());
    }

    CLI::App* cmd = Selected();
    if (cmd == &root_ || cmd == config_) {  // command groups called alone show their help
      out_ << Usage(cmd);
      return 0;
    }
    if (Error err = Run(cmd)) return Fail(cmd, err.message());
    return 0;
  }

 private:
  CLI::App* AddCommand(CLI::App& parent, const char* name, const char* help) {
    CLI::App* cmd = parent.add_subcommand(name, help);
    cmd->footer([this] { return GlobalFlags(); });
    return cmd;
  }

  void AddSetupFlags() {
    config::SetupOptions& o = setup_opts_;
    setup_->add_option("--binary", o.BinaryPath,
                       "path to vumo-node binary (defaults to current executable)");
    setup_->add_option("--data-dir", o.DataDir, "data directory (defaults to spec)");
    setup_->add_option("--unit", o.UnitPath, "systemd unit path (defaults to spec)");
    setup_->add_option("--user", o.User, "service user");
    setup_->add_option("--group", o.Group, "service group");
    setup_->add_flag("--enable", o.Enable, "enable the systemd unit");
    setup_->add_flag("--start", o.Start, "start the systemd unit");
    setup_->add_flag("--restart", o.Restart, "restart the systemd unit");
    setup_->add_flag("--dry-run", o.DryRun, "print plan and previews without making changes");
    setup_->add_flag("--overwrite-config", o.OverwriteConfig, "overwrite an existing config file");
  }

  void AddRunsFlags() {
    RunsOptions& o = runs_opts_;
    runs_->add_option("--db", o.db,
                      "the run history file: vumo.db in the node's workspace, or in its working "
                      "directory when the edge names no workspace (/var/lib/vumo/node for a node "
                      "installed by setup)")
        ->capture_default_str();
    runs_->add_option("--status", o.status,
                      "only runs of this status: running, completed, failed, cancelled, rejected");
    runs_->add_option("--limit", o.limit, "at most this many runs, newest first; 0 for all")
        ->capture_default_str();
    runs_->add_flag("--json", o.json, "one JSON object per run and line");
  }

  // The persistent flags, shown under every subcommand's own.
  std::string GlobalFlags() const {
    CLI::Formatter formatter;
    formatter.column_width(kHelpColumn);
    std::string flags = formatter.make_option(config_opt_, false);
    while (!flags.empty() && flags.back() == '\n') flags.pop_back();
    return "Global Flags:\n" + flags;
  }

  // The innermost command named on the command line.
  CLI::App* Selected() {
    CLI::App* cmd = &root_;
    while (!cmd->get_subcommands().empty()) cmd = cmd->get_subcommands().front();
    return cmd;
  }

  // The help of `cmd` (the deepest selected command). `setup` writes its configuration to
  // the host's path unless told otherwise, so its help shows that path as the default.
  std::string Usage(CLI::App* cmd) {
    if (cmd != setup_) return root_.help();
    std::string saved = config_opt_->get_default_str();
    config_opt_->default_str(config::NodeSpec().DefaultConfig);
    std::string text = root_.help();
    config_opt_->default_str(saved);
    return text;
  }

  int Fail(CLI::App* cmd, const std::string& message) {
    std::string usage = Usage(cmd);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    err_ << "Error: " << message << "\n" << usage << "\n\n" << message << "\n";
    return 1;
  }

  Result<config::NodeConfig> LoadConfig() const {
    Result<config::NodeConfig> cfg = config::Load(config_path_);
    if (!cfg.ok()) return Wrap(cfg.error(), "load config");
    return cfg;
  }

  Error Run(CLI::App* cmd) {
    if (cmd == version_) {
      out_ << kVersion << "\n";
      return Error();
    }
    if (cmd == setup_) {
      config::SetupOptions opts = setup_opts_;
      config::AppSpec spec = config::NodeSpec();
      // The root default is for running from a checkout; a host install has its own.
      opts.ConfigPath = config_opt_->count() > 0 ? config_path_ : spec.DefaultConfig;
      return actions_.setup(Context::Background(), spec, out_, std::move(opts));
    }
    // Reads only the history: the node's configuration plays no part.
    if (cmd == runs_) return ListRuns(runs_opts_, out_, err_);
    Result<config::NodeConfig> cfg = LoadConfig();
    if (!cfg.ok()) return cfg.error();
    if (cmd == print_) {
      out_ << config::ToMaskedYaml(*cfg);
      return Error();
    }
    if (cmd == check_) {
      out_ << "OK " << config_path_ << "\n";
      return Error();
    }
    if (cmd == serve_) return actions_.serve(*cfg);
    return Errorf("{}: no action", cmd->get_name());
  }

  const Actions& actions_;
  std::ostream& out_;
  std::ostream& err_;
  CLI::App root_{"VUMO Node Agent \u2014 runs adapter executions on this device", "node"};
  std::string config_path_ = kDefaultConfigPath;
  CLI::Option* config_opt_ = nullptr;
  config::SetupOptions setup_opts_;
  CLI::App* serve_ = nullptr;
  CLI::App* version_ = nullptr;
  CLI::App* config_ = nullptr;
  CLI::App* print_ = nullptr;
  CLI::App* check_ = nullptr;
  CLI::App* setup_ = nullptr;
  CLI::App* runs_ = nullptr;
  RunsOptions runs_opts_;
};

}  // namespace

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Actions& actions) {
  CommandTree tree(actions, out, err);
  return tree.Execute(args);
}

}  // namespace vumo::cmd
