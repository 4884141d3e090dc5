/*
 * Builds the command line of a codex run and finds in its output the id that lets the next run
 * continue the conversation. The id lives in the session's `externalID`: empty selects the
 * arguments for a first run, anything else those for resuming. A run reads it before the command
 * starts and updates it after the command has succeeded.
 */
#include "apps/node/internal/adapters/cli/codex_exec.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

// The flags let ^ and $ match at each line and ignore case, so "Session ID: abc" in the middle of
// the output gives "abc".
const RE2& codexSessionIDPattern() {
  static const RE2 re(R"((?mi)^session id:\s*(\S+)\s*$)");
  return re;
}

// Excluding braces inside the match keeps it to one flat object, even with other text around it on
// the line. An object holding a nested one is not matched as a whole.
constexpr char codexThreadStartedRegex[] = R"(\{[^{}]*"type"\s*:\s*"thread\.started"[^{}]*\})";

// The same pattern as one capture, so that each match can be decoded in turn.
const RE2& threadStartedMatch() {
  static const RE2 re(std::string("(") + codexThreadStartedRegex + ")");
  return re;
}

// The thread_id of one thread-started object, or empty when it does not decode as one.
std::string threadIDOf(std::string_view object) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends at the next check.
  nlohmann::json v = nlohmann::json::parse(object, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return "";
  auto type = v.find("type");
  auto id = v.find("thread_id");
  if (type == v.end() || id == v.end() || !type->is_string() || !id->is_string()) return "";
  // The pattern judged only the text, so the decoded type is compared again before the id is
  // believed.
  if (type->get_ref<const std::string&>() != "thread.started") return "";
  return id->get<std::string>();
}

}  // namespace

// The id goes between the configured arguments and the prompt: resume arguments "exec resume", id
// "t1" and prompt "hi" give "exec resume t1 hi".
std::vector<std::string> codexArgs(const CLIProfileConf& profile, const std::string& externalID,
                                   const std::string& prompt) {
  std::vector<std::string> args;
  if (!externalID.empty()) {
    args = profile.ResumeArgs.value_or(std::vector<std::string>{});
    args.push_back(externalID);
  } else {
    args = profile.Args.value_or(std::vector<std::string>{});
  }
  args.push_back(prompt);
  return args;
}

std::string codexSessionIDFrom(std::string_view output) {
  std::string id;
  if (RE2::PartialMatch(output, codexSessionIDPattern(), &id)) return id;
  re2::StringPiece rest(output.data(), output.size());
  re2::StringPiece match;
  // Each match moves `rest` past itself, so an object without a usable id is skipped and the
  // search goes on behind it.
  while (RE2::FindAndConsume(&rest, threadStartedMatch(), &match)) {
    if (std::string tid = threadIDOf(std::string_view(match.data(), match.size())); !tid.empty()) {
      return tid;
    }
  }
  return "";
}

codexExecutor::codexExecutor() : resumableExecutor("codex-exec", "no persistent session") {}

// Required even though a first run uses only `args`: without resume arguments its conversation
// could not be continued.
Error codexExecutor::checkProfile(const std::string& target, const CLIProfileConf& profile) {
  // Present but empty is accepted: a later run then passes only the id and the prompt.
  if (!profile.ResumeArgs) {
    return Errorf("cli adapter: codex-exec mode requires resume_args in profile {}", Quote(target));
  }
  return Error();
}

Error codexExecutor::run(const Context& ctx, const runtime::ExecutionSpec& spec,
                         const CLIProfileConf& profile, runtime::EventSink& sink,
                         resumableSession& session) {
  const std::string prompt = extractPrompt(spec.input);
  commandResult res = executeCommand(ctx, codexArgs(profile, session.externalID, prompt), prompt,
                                     sink, spec, profile, kCaptureBudget);
  if (res.err) return res.err;  // the session keeps the identifier it had
  // A newly reported id replaces the old one; a resumed run that reports none keeps what it had.
  if (std::string id = codexSessionIDFrom(res.output); !id.empty()) session.externalID = id;
  // Reached with an empty id only if neither this run nor an earlier one gave any. The run then
  // fails although its command succeeded, as there is nothing to resume.
  if (session.externalID.empty()) {
    return Error::New("cli adapter: codex exec did not report a session id");
  }
  return Error();
}

}  // namespace vumo::adapters::cli
