/*
 * Runs a command-line tool once per request and makes successive runs of a session continue the
 * same conversation. The run method creates a temporary log file, builds the arguments from the
 * session's conversation id, executes the command, and then searches the log and the output for
 * the id to use next time. That id is the only state carried between runs, and it changes only
 * after the command has succeeded and its log has been read. The log file lives as long as the
 * local object in run that owns it.
 */
#include "apps/node/internal/adapters/cli/antigravity_print.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "packages/base/posix.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

// The parentheses form the single capture group of each pattern below; FindAndConsume copies it
// out, so the id comes without its prefix.
constexpr char kConversationUUID[] =
    "([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})";

// Tried in this order; a later pattern's match wins over an earlier one's.
const std::array<RE2, 4>& antigravityConversationPatterns() {
  // Compiled once, on the first call, and shared by all later ones.
  static const std::array<RE2, 4> patterns{
      RE2(std::string("(?m)Created conversation ") + kConversationUUID),
      RE2(std::string("(?m)Streaming conversation ") + kConversationUUID),
      RE2(std::string("(?m)Print mode: conversation=") + kConversationUUID),
      RE2(std::string("(?m)conversationID=\"") + kConversationUUID + "\""),
  };
  return patterns;
}

// Dropped from the resume arguments, because antigravityArgs adds "--print" itself after the id
// and the flag would otherwise appear twice.
bool isPrintFlag(const std::string& arg) {
  return arg == "-p" || arg == "--print" || arg == "--prompt";
}

// The run's log file: created empty and private in the temporary folder, removed when the
// run ends, whatever its outcome.
class runLogFile {
 public:
  static Result<std::unique_ptr<runLogFile>> Create() {
    // mkstemps fills in the X's in place; its second argument, 4, is the length of ".log", which
    // it leaves as it stands.
    std::string path =
        (std::filesystem::temp_directory_path() / "vumo-antigravity-XXXXXX.log").string();
    // mkstemps creates the file exclusively, with mode 0600.
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
      return Wrap(Error::New(ErrnoText(errno)), "cli adapter: create antigravity log file");
    }
    // The object takes over the path before the close is checked, so that a failed close still
    // removes the file through the destructor.
    auto file = std::unique_ptr<runLogFile>(new runLogFile(path));
    if (::close(fd) != 0) {
      return Wrap(Error::New(ErrnoText(errno)), "cli adapter: close antigravity log file");
    }
    return file;
  }
  ~runLogFile() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }

  // The file's content within `budget` bytes (its head and tail): the tool may log far
  // more than the conversation lines the run looks for.
  Result<std::string> Read(size_t budget) const {
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the file was
    // created.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return Error::New(ErrnoText(errno));
    outputBuffer text(budget);
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // A read interrupted by a signal is repeated; any other failure ends the method, and zero
      // bytes mean the end of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(ErrnoText(errno));
      if (n == 0) break;
      text.append(std::string_view(buf, static_cast<size_t>(n)));
    }
    return text.text();
  }

 private:
  explicit runLogFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

std::vector<std::string> antigravityArgs(const CLIProfileConf& profile, const std::string& logPath,
                                         const std::string& conversationID,
                                         const std::string& prompt) {
  std::vector<std::string> args{"--log-file", logPath};
  // With resume arguments "--resume -p", id X and prompt "hi", the result is "--log-file", the
  // path, "--resume", "X", "--print", "hi".
  if (!conversationID.empty()) {
    for (const std::string& a : profile.ResumeArgs.value_or(std::vector<std::string>{})) {
      if (!isPrintFlag(a)) args.push_back(a);
    }
    args.push_back(conversationID);
    args.push_back("--print");
  } else {
    const auto& first = profile.Args.value_or(std::vector<std::string>{});
    // The first run's arguments are passed on unfiltered, so a print flag it needs must come from
    // the profile.
    args.insert(args.end(), first.begin(), first.end());
  }
  args.push_back(prompt);
  return args;
}

std::string antigravityConversationIDFrom(std::string_view text) {
  // Overwritten by every match, so pattern order counts before position: an id after "Print mode:
  // conversation=" beats one after "Created conversation", even if the latter stands further down.
  std::string found;
  for (const RE2& re : antigravityConversationPatterns()) {
    // A fresh view for each pattern, since FindAndConsume moves its start past every match.
    re2::StringPiece rest(text.data(), text.size());
    std::string id;
    while (RE2::FindAndConsume(&rest, re, &id)) found = id;
  }
  return found;
}

antigravityExecutor::antigravityExecutor()
    : resumableExecutor("antigravity-print", "no antigravity conversation") {}

Error antigravityExecutor::checkProfile(const std::string& target, const CLIProfileConf& profile) {
  // Required even though a first run does not use them, so a profile that could not resume is
  // refused at the check.
  if (!profile.ResumeArgs || profile.ResumeArgs->empty()) {
    return Errorf("cli adapter: antigravity-print mode requires resume_args in profile {}",
                  Quote(target));
  }
  return Error();
}

Error antigravityExecutor::run(const Context& ctx, const runtime::ExecutionSpec& spec,
                               const CLIProfileConf& profile, runtime::EventSink& sink,
                               resumableSession& session) {
  Result<std::unique_ptr<runLogFile>> log = runLogFile::Create();
  if (!log.ok()) return log.error();
  const std::string prompt = extractPrompt(spec.input);
  commandResult res =
      executeCommand(ctx, antigravityArgs(profile, (*log)->path(), session.externalID, prompt),
                     prompt, sink, spec, profile, kCaptureBudget);
  if (res.err) return res.err;  // the session keeps the conversation it had
  Result<std::string> logged = (*log)->Read(kCaptureBudget);
  if (!logged.ok()) return Wrap(logged.error(), "cli adapter: read antigravity log");
  // The output follows the log, so for the same pattern an id in the output wins. If neither holds
  // one, the session keeps its earlier id.
  if (std::string id = antigravityConversationIDFrom(*logged + res.output); !id.empty()) {
    session.externalID = id;
  }
  // Reached with an empty id only when the session never had one; a resumed run that reports none
  // still succeeds.
  if (session.externalID.empty()) {
    return Error::New("cli adapter: antigravity-print did not report a conversation id");
  }
  return Error();
}

}  // namespace vumo::adapters::cli
