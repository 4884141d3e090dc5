#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/node/internal/adapters/cli/antigravity_print.h"
#include "apps/node/internal/adapters/cli/cli.h"
#include "apps/node/internal/adapters/cli/codex_exec.h"
#include "apps/node/internal/store/store.h"
#include "packages/base/signal.h"

namespace vumo::adapters::cli {
namespace {

namespace fs = std::filesystem;

// The event types of a run, and its text.
class typesSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    // The lock covers only the appends. Tests read the collected types and text without it, so
    // they do so after Execute has returned or the thread running it has been joined.
    std::lock_guard lock(mu);
    types.push_back(ev.type);
    // Deltas are joined, so the checks do not depend on how the output was cut into events.
    if (ev.type == "delta") text += ev.delta;
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> types;
  std::string text;
};

// A private state folder for the stand-in tool, and a private temporary folder, so that
// the run's log files can be counted.
class ExecSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps tests of one
    // process apart. The path is built before TMPDIR changes below, because temp_directory_path
    // reads that variable.
    root_ = fs::temp_directory_path() /
            ("vumo-exec-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would add its old argument log and
    // conversation files to this test's counts, and create_directories does not empty an existing
    // folder.
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "tmp");
    // An unset and an empty TMPDIR are both kept as an empty string, and TearDown unsets the
    // variable in either case.
    oldTmp_ = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // TMPDIR has to be put back before the next SetUp: it would otherwise name a folder removed
    // below, and temp_directory_path fails when its folder does not exist.
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    fs::remove_all(root_);
  }

  CLIProfileConf Profile(std::string kind, std::vector<std::string> args,
                         std::optional<std::vector<std::string>> resume) {
    args.insert(args.begin(), kind);
    if (resume) resume->insert(resume->begin(), kind);
    return CLIProfileConf{
        .Command = VUMO_EXEC_STANDIN,
        .Args = std::move(args),
        .Env = std::vector<std::string>{"STANDIN_STATE=" + (root_ / "state").string()},
        .ResumeArgs = std::move(resume)};
  }

  // The arguments of each run so far, joined by "|".
  std::vector<std::string> ArgLines() {
    // Before the first run there is no log; the stream then fails to open and the result is an
    // empty list, not an error.
    std::ifstream in(root_ / "state" / "args.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Counts what runs left in the private temporary folder; a result of 0 after a run means its log
  // file was removed.
  size_t LogFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) n += e.is_regular_file();
    return n;
  }

  // The target is "t" in each call, so the session argument alone selects the record. An empty
  // session resolves to "default", and an empty mode lets a missing record be created.
  Error Run(executor& ex, const CLIProfileConf& p, const std::string& prompt, typesSink& sink,
            std::string session = "", std::string mode = "") {
    runtime::ExecutionSpec spec{.run_id = "r",
                                .target = "t",
                                .session_id = std::move(session),
                                .session_mode = std::move(mode),
                                .input = runtime::ValueMap{{"prompt", prompt}}};
    return ex.Execute(Context::Background(), spec, p, sink);
  }

  fs::path root_;
  std::string oldTmp_;
};

// The first run names no session and the second names "default"; both must reach the same record,
// which is why one session is expected at the end although two names were used.
TEST_F(ExecSessionsTest, CodexContinuesTheConversationItsFirstRunReported) {
  for (const std::string kind : {"codex", "codex-json"}) {
    SCOPED_TRACE(kind);
    // Both kinds log to the same state folder. Without this removal the second pass would find
    // four lines where two are expected. Removing a file that does not exist yet is no error.
    fs::remove(root_ / "state" / "args.log");
    codexExecutor ex;
    const CLIProfileConf p = Profile(kind, {"exec", "--json"}, {{"exec", "resume"}});
    typesSink first, second;
    ASSERT_TRUE(Run(ex, p, "hello there", first).ok());
    EXPECT_EQ(first.types.front(), "start");
    EXPECT_EQ(first.types.back(), "complete");
    EXPECT_TRUE(first.text.ends_with("turn 1: hello there\n")) << first.text;
    ASSERT_TRUE(Run(ex, p, "again", second, "default").ok());
    EXPECT_TRUE(second.text.ends_with("turn 2: again\n")) << second.text;

    auto lines = ArgLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kind + "|exec|--json|hello there");
    ASSERT_EQ(lines[1].rfind(kind + "|exec|resume|", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "|again");
    EXPECT_EQ(ex.Sessions().size(), 1u);
  }
}

// A run that reports no identifier ends with a "complete" event, since the process itself
// succeeded, yet Execute returns an error. The record stays with an empty identifier, so the
// second run is built from args again, not from resume_args, and the log shows "exec|two" without
// "resume".
TEST_F(ExecSessionsTest, CodexWithoutAnIdCompletesButFailsAndStartsOverNextTime) {
  codexExecutor ex;
  const CLIProfileConf p = Profile("codex-mute", {"exec"}, {{"exec", "resume"}});
  typesSink first, second;
  EXPECT_EQ(Run(ex, p, "one", first).message(),
            "cli adapter: codex exec did not report a session id");
  EXPECT_EQ(first.types.back(), "complete");
  EXPECT_FALSE(Run(ex, p, "two", second).ok());
  EXPECT_EQ(ArgLines(), (std::vector<std::string>{"codex-mute|exec|one", "codex-mute|exec|two"}));
  EXPECT_EQ(ex.Sessions().size(), 1u);  // the record stays
}

// Execute checks the profile before it looks up a session, and a "require_existing" run that finds
// nothing creates no record. Both paths return before the sink is used, so no event appears and
// the tables stay empty. The "require_existing" cases need a non-empty resume list, or the profile
// check would fail first.
TEST_F(ExecSessionsTest, ProfilesAndSessionsThatCannotRunEmitNothing) {
  codexExecutor codex;
  antigravityExecutor ag;
  struct Case {
    executor* ex;
    CLIProfileConf profile;
    std::string mode;
    std::string error;
  } cases[] = {
      {&codex, Profile("codex", {}, std::nullopt), "",
       "cli adapter: codex-exec mode requires resume_args in profile \"t\""},
      {&ag, Profile("antigravity", {}, std::nullopt), "",
       "cli adapter: antigravity-print mode requires resume_args in profile \"t\""},
      {&ag, Profile("antigravity", {}, std::vector<std::string>{}), "",
       // the stand-in's kind is the one resume argument, so make the list truly empty
       ""},
      {&codex, Profile("codex", {}, std::vector<std::string>{}), "require_existing",
       "cli adapter: no persistent session for target \"t\" session \"default\""},
      {&ag, Profile("antigravity", {}, {{"-p"}}), "require_existing",
       "cli adapter: no antigravity conversation for target \"t\" session \"default\""},
  };
  cases[2].profile.ResumeArgs = std::vector<std::string>{};
  cases[2].error = "cli adapter: antigravity-print mode requires resume_args in profile \"t\"";
  for (auto& c : cases) {
    typesSink sink;
    EXPECT_EQ(Run(*c.ex, c.profile, "p", sink, "", c.mode).message(), c.error);
    EXPECT_TRUE(sink.types.empty());
  }
  EXPECT_TRUE(codex.Sessions().empty());
  EXPECT_TRUE(ag.Sessions().empty());
}

// Antigravity's identifier is read from a log file the executor puts in the temporary folder, so
// the test checks both that the second run continues the conversation and that no log remains.
TEST_F(ExecSessionsTest, AntigravityResumesWithTheLoggedConversationAndRemovesItsLog) {
  antigravityExecutor ex;
  const CLIProfileConf p = Profile("antigravity", {"-p"}, {{"--resume", "--print", "-p"}});
  typesSink first, second;
  ASSERT_TRUE(Run(ex, p, "hi", first, "s1").ok());
  ASSERT_TRUE(Run(ex, p, "more", second, "s1").ok());
  EXPECT_EQ(second.text, "turn 2: more\n");
  EXPECT_EQ(LogFiles(), 0u);

  auto lines = ArgLines();
  ASSERT_EQ(lines.size(), 2u);
  // "--log-file PATH" comes first; the stand-in sees the arguments after it.
  EXPECT_EQ(lines[0], "antigravity|-p|hi");
  // The resumed line has the form antigravity|--resume|<id>|--print|more. The profile's own "-p"
  // is dropped and "--print" moves behind the identifier, directly before the prompt; the last 13
  // characters are "|--print|more".
  ASSERT_EQ(lines[1].rfind("antigravity|--resume|", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "|--print|more");

  // A failing run removes its log file too, and keeps the conversation.
  typesSink failed;
  CLIProfileConf broken = p;
  // This second STANDIN_STATE entry names a folder that does not exist, which makes the run fail
  // for a reason unrelated to the conversation.
  broken.Env->push_back("STANDIN_STATE=/nonexistent/state");
  EXPECT_FALSE(Run(ex, broken, "x", failed, "s1").ok());
  EXPECT_EQ(LogFiles(), 0u);
  EXPECT_EQ(ex.Sessions().size(), 1u);
}

// An empty identifier selects the first-run arguments, any other the resume arguments. Codex
// appends identifier and prompt and leaves the list alone. Antigravity strips "--print", "-p" and
// "--prompt" from the resume list and adds one "--print" right before the prompt. The match is
// case-sensitive, so "-P" survives: R, -P, C, --print, P.
TEST(ExecArgsTest, ArgumentListsOfFirstAndLaterRuns) {
  CLIProfileConf p{.Args = std::vector<std::string>{"A1", "A2"},
                   .ResumeArgs = std::vector<std::string>{"R", "--print", "-p", "--prompt", "-P"}};
  EXPECT_EQ(codexArgs(p, "", "P"), (std::vector<std::string>{"A1", "A2", "P"}));
  EXPECT_EQ(codexArgs(p, "X", "P"),
            (std::vector<std::string>{"R", "--print", "-p", "--prompt", "-P", "X", "P"}));
  EXPECT_EQ(antigravityArgs(p, "/tmp/l.log", "", "P"),
            (std::vector<std::string>{"--log-file", "/tmp/l.log", "A1", "A2", "P"}));
  EXPECT_EQ(antigravityArgs(p, "/tmp/l.log", "C", "P"),
            (std::vector<std::string>{"--log-file", "/tmp/l.log", "R", "-P", "C", "--print", "P"}));
}

// The banner form ignores case, trims blanks and takes the first match, but must start its line,
// so "not a session id: x" yields nothing. The JSON form accepts either key order and blanks after
// colons. An object that is cut off, or whose thread_id is a number, is skipped in favour of a
// later valid one: the broken "A" object gives "B", and the one with 7 gives "C".
TEST(ExecIdentifierTest, CodexSessionIDs) {
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"banner\nSession ID:  abc-123  \nmore", "abc-123"},
      {"session id: first\nsession id: second\n", "first"},
      {R"({"type":"thread.started","thread_id":"T"})", "T"},
      {R"({"type":"thread.started","thread_id":""})", ""},
      {R"({"type":"thread.started","thread_id":"A" {"type":"thread.started","thread_id":"B"})",
       "B"},
      {R"({"thread_id":7,"type":"thread.started"} {"type": "thread.started", "thread_id":"C"})",
       "C"},
      {"not a session id: x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codexSessionIDFrom(c.output), c.want) << c.output;
}

// The kind of message outranks its position: in the second case conversationID comes first in the
// text and still beats the later "Created conversation". Within one kind the last match wins, as
// the two "Streaming" lines show. Letter case of the identifier is kept, and "1234" is not
// accepted because it lacks the grouped form of the others.
TEST(ExecIdentifierTest, AntigravityTakesTheLastMatchOfTheLastPatternThatMatches) {
  const std::string a = "11111111-2222-3333-4444-555555555555";
  const std::string b = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  const std::string c = "ABCDEF01-2345-6789-abcd-ef0123456789";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Created conversation " + a + "\nsome output conversationID=\"" + b + "\"", b},
      {"conversationID=\"" + a + "\"\nCreated conversation " + b, a},
      {"Streaming conversation " + a + "\nStreaming conversation " + c, c},
      {"Print mode: conversation=" + c + "\nCreated conversation " + a, c},
      {"Created conversation 1234", ""},
      {"", ""},
  };
  for (const auto& t : cases) EXPECT_EQ(antigravityConversationIDFrom(t.text), t.want) << t.text;
}

// Both runs use session "s", and Execute holds that record's lock for the whole run. The second
// one to get it therefore sees the identifier the first stored and resumes, whichever thread wins.
TEST_F(ExecSessionsTest, RunsOfOneSessionTakeTurnsAndTerminateForgets) {
  codexExecutor ex;
  const CLIProfileConf p = Profile("codex", {"exec"}, {{"exec", "resume"}});
  typesSink a, b;
  std::jthread other([&] { EXPECT_TRUE(Run(ex, p, "one", a, "s").ok()); });
  EXPECT_TRUE(Run(ex, p, "two", b, "s").ok());
  // The explicit join is needed because a.text is read next; the jthread would otherwise join only
  // at the end of the test.
  other.join();
  // Whichever ran first started the conversation; the other continued it.
  EXPECT_EQ(a.text.substr(0, 6) == "turn 1" ? b.text.substr(0, 6) : a.text.substr(0, 6), "turn 2");

  auto found = ex.Terminate(Context::Background(), "t", "s");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  // The first call took the record out of the table, so a repeated terminate finds none and
  // reports false without an error.
  EXPECT_FALSE(*ex.Terminate(Context::Background(), "t", "s"));
  typesSink fresh;
  ASSERT_TRUE(Run(ex, p, "three", fresh, "s").ok());
  // "turn 1" shows that the new record started with an empty identifier instead of resuming the
  // terminated conversation.
  EXPECT_EQ(fresh.text, "turn 1: three\n");
}

// Each listed session reads mode:target/session, here "codex-exec:t/s9". Where the executor's
// Terminate reports an unknown session as false, TerminateSession turns that into an error naming
// session and target.
TEST_F(ExecSessionsTest, SessionListReportsExecSessions) {
  CLIProfiles profiles;
  profiles["t"] = Profile("codex", {"exec"}, {{"exec", "resume"}});
  profiles["t"].Mode = "codex-exec";
  CLI cli(profiles, nullptr);
  typesSink sink;
  runtime::ExecutionSpec spec{.run_id = "r", .target = "t", .session_id = "s9"};
  ASSERT_TRUE(cli.Execute(Context::Background(), spec, sink).ok());
  auto resp = cli.HandleCommand(Context::Background(), {.type = "session_list"});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->result.at("sessions"), "codex-exec:t/s9");
  EXPECT_TRUE(cli.TerminateSession(Context::Background(), "t", "s9").ok());
  EXPECT_EQ(cli.TerminateSession(Context::Background(), "t", "s9").message(),
            "cli adapter: no session \"s9\" for target \"t\"");
}

// The id of the conversation the stand-in keeps for the only session so far.
std::string OnlyConversation(const fs::path& state) {
  for (const auto& e : fs::directory_iterator(state)) {
    if (e.path().filename() != "args.log") return e.path().filename().string();
  }
  return "";
}

// The second run resumes an identifier whose state file was deleted. The tool's failure names that
// identifier, so Execute marks the error event, wraps the returned error and clears the
// identifier. The third run then uses the first-run arguments and must report turn 1.
TEST_F(ExecSessionsTest, ALostConversationIsForgottenAndTheNextRunStartsANewOne) {
  struct Case {
    std::string kind;
    std::string mode;
  } cases[] = {
      {"codex", "codex-exec"}, {"codex-old", "codex-exec"}, {"antigravity", "antigravity-print"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The third run of the previous case left a new conversation behind, and OnlyConversation
    // needs a folder with just one.
    fs::remove_all(root_ / "state");
    fs::create_directories(root_ / "state");
    CLIProfiles profiles;
    profiles["t"] = Profile(c.kind, {"exec"}, {{"exec", "resume"}});
    // This assignment bypasses Profile, so the kind has to be written out as the first argument.
    if (c.kind == "antigravity") profiles["t"].ResumeArgs = {{"antigravity", "--resume"}};
    profiles["t"].Mode = c.mode;
    CLI cli(profiles, nullptr);
    runtime::ExecutionSpec spec{.run_id = "r", .target = "t", .session_id = "s"};

    typesSink first;
    spec.input = runtime::ValueMap{{"prompt", "one"}};
    ASSERT_TRUE(cli.Execute(Context::Background(), spec, first).ok());
    const std::string id = OnlyConversation(root_ / "state");
    // Stopping here matters for the removal below: with an empty identifier the path would name
    // the state folder itself instead of a conversation file.
    ASSERT_FALSE(id.empty());
    fs::remove(root_ / "state" / id);  // the tool forgets it

    // The failing run says so, on its error event and in its error.
    class errorSink : public runtime::EventSink {
     public:
      Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
        if (ev.type == "error") error = ev.error;
        return Error();
      }
      std::string error;
    } lost;
    spec.input = runtime::ValueMap{{"prompt", "two"}};
    Error err = cli.Execute(Context::Background(), spec, lost);
    // Only the leading part is searched for, because the tool's own error text follows it after a
    // colon.
    EXPECT_NE(err.message().find("cli adapter: conversation \"" + id +
                                 "\" was lost: the next run of this session starts a new one"),
              std::string::npos)
        << err.message();
    EXPECT_NE(lost.error.find("the next run of this session starts a new one"), std::string::npos)
        << lost.error;

    typesSink third;
    spec.input = runtime::ValueMap{{"prompt", "three"}};
    ASSERT_TRUE(cli.Execute(Context::Background(), spec, third).ok());
    EXPECT_TRUE(third.text.ends_with("turn 1: three\n")) << third.text;
  }
}

// Two conditions must both hold: the text names the identifier, and it matches a "lost" wording.
// The first line has the wording but names abc instead of xyz; the second names abc but reports a
// rate limit. The last two satisfy both, one of them with a capital "No", since the pattern
// ignores case.
TEST_F(ExecSessionsTest, AnyOtherFailureKeepsTheConversation) {
  EXPECT_FALSE(resumableExecutor::lostConversation("Error: session abc not found", "xyz"));
  EXPECT_FALSE(resumableExecutor::lostConversation("rate limited while resuming abc", "abc"));
  EXPECT_TRUE(resumableExecutor::lostConversation(
      "Error: thread/resume: thread/resume failed: no rollout found for thread id abc "
      "(code -32600)",
      "abc"));
  EXPECT_TRUE(resumableExecutor::lostConversation("No saved session found with ID abc", "abc"));
}

TEST_F(ExecSessionsTest, ConversationsOutliveTheAdapterThroughTheHistory) {
  auto opened = store::Store::New((root_ / "vumo.db").string(), nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<store::Store> history = *opened;
  CLIProfiles profiles;
  profiles["t"] = Profile("codex", {"exec"}, {{"exec", "resume"}});
  profiles["t"].Mode = "codex-exec";
  runtime::ExecutionSpec spec{.run_id = "r",
                              .target = "t",
                              .session_id = "s",
                              .input = runtime::ValueMap{{"prompt", "one"}}};
  {
    // The first adapter lives only in this block, so the second one can learn of the conversation
    // from the store alone.
    CLI cli(profiles, nullptr);
    ASSERT_TRUE(cli.KeepConversations(Context::Background(), history, "cli").ok());
    typesSink sink;
    ASSERT_TRUE(cli.Execute(Context::Background(), spec, sink).ok());
    ASSERT_TRUE(cli.Stop(Context::Background()).ok());  // ends processes, not conversations
  }
  const std::string id = OnlyConversation(root_ / "state");

  // A new adapter (a restarted node) resumes it, also when the run requires it to exist.
  CLI cli(profiles, nullptr);
  ASSERT_TRUE(cli.KeepConversations(Context::Background(), history, "cli").ok());
  auto listed = cli.HandleCommand(Context::Background(), {.type = "session_list"});
  ASSERT_TRUE(listed.ok());
  // No run has happened on this adapter yet, so the listed session was loaded by
  // KeepConversations.
  EXPECT_EQ(listed->result.at("sessions"), "codex-exec:t/s");
  typesSink second;
  // With "require_existing" a missing record would be an error, not a fresh conversation, so
  // success proves the loaded record was used.
  spec.session_mode = "require_existing";
  spec.input = runtime::ValueMap{{"prompt", "two"}};
  ASSERT_TRUE(cli.Execute(Context::Background(), spec, second).ok());
  EXPECT_TRUE(second.text.ends_with("turn 2: two\n")) << second.text;
  EXPECT_EQ(ArgLines().back(), "codex|exec|resume|" + id + "|two");

  // Another adapter instance sees none of them; Terminate forgets them for good.
  auto other = history->LoadConversations(Context::Background(), "cli-2");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  ASSERT_TRUE(cli.TerminateSession(Context::Background(), "t", "s").ok());
  auto kept = history->LoadConversations(Context::Background(), "cli");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->empty());
}

// The run history with gates: a save can be held until the test lets it go, and each save
// and removal is announced.
class gatedStore : public runtime::ConversationStore {
 public:
  explicit gatedStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  Result<std::vector<runtime::ConversationRecord>> LoadConversations(
      const Context& ctx, std::string_view adapter) override {
    return inner_->LoadConversations(ctx, adapter);
  }
  Error SaveConversation(const Context& ctx, const runtime::ConversationRecord& rec) override {
    // Raised before the wait, so the test knows the save has reached the store while it is still
    // held there.
    saving.Raise();
    if (holdSaves) release.Wait();
    return inner_->SaveConversation(ctx, rec);
  }
  Error ForgetConversation(const Context& ctx, const runtime::ConversationRecord& rec) override {
    Error err = inner_->ForgetConversation(ctx, rec);
    // Raised after the inner removal, so whoever waits for it can rely on the attempt being over.
    forgotten.Raise();
    return err;
  }
  // A plain flag without a lock: set it before starting the thread whose run will save.
  bool holdSaves = false;
  Signal saving, release, forgotten;

 private:
  std::shared_ptr<store::Store> inner_;
};

// A terminated conversation stays terminated: a run that completes while it is terminated
// does not write its row back, even when its save was already under way. A stop ends no
// conversation, so a run that completes during it still keeps the one it started.
TEST_F(ExecSessionsTest, TerminateAndStopAgainstARunThatSavesItsConversation) {
  auto opened = store::Store::New((root_ / "vumo.db").string(), nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<store::Store> history = *opened;
  // The rows the history keeps for session `id`.
  auto kept = [&](const std::string& id) {
    auto rows = history->LoadConversations(Context::Background(), "cli");
    EXPECT_TRUE(rows.ok());
    size_t n = 0;
    // A failed load has already been recorded by the check above; it then counts as no rows,
    // because the value of a failed result must not be read.
    for (const auto& row : rows.ok() ? *rows : std::vector<runtime::ConversationRecord>{}) {
      n += row.session_id == id;
    }
    return n;
  };
  const CLIProfileConf p = Profile("codex", {"exec"}, {{"exec", "resume"}});

  {  // The terminate comes while the run's save waits in the store.
    codexExecutor ex;
    auto gated = std::make_shared<gatedStore>(history);
    gated->holdSaves = true;
    ASSERT_TRUE(ex.Keep(Context::Background(), gated, "cli", nullptr).ok());
    typesSink sink;
    std::jthread run([&] { EXPECT_TRUE(Run(ex, p, "one", sink, "s").ok()); });
    // Once this signal arrives, the run is inside persist: it has found its record not terminated
    // and holds the keep lock until the save returns.
    ASSERT_TRUE(gated->saving.WaitFor(std::chrono::seconds(10)));
    // Terminate needs the same keep lock, so it blocks until the held save is released. The wait
    // below is therefore expected to run out after its 500 milliseconds. Without the shared lock
    // the removal would happen during that wait, and the released save would then write the row
    // back.
    std::jthread terminate([&] { EXPECT_TRUE(*ex.Terminate(Context::Background(), "t", "s")); });
    // The terminate may not remove the row before the save has written it; the save is let
    // go once the terminate has removed it, or could have.
    (void)gated->forgotten.WaitFor(std::chrono::milliseconds(500));
    gated->release.Raise();
    run.join();
    terminate.join();
    // The save wrote the row first and the terminate removed it afterwards, which leaves 0 rows.
    EXPECT_EQ(kept("s"), 0u);
    EXPECT_TRUE(ex.Sessions().empty());
  }

  {  // The stop comes while the run reports its completion.
    codexExecutor ex;
    ASSERT_TRUE(ex.Keep(Context::Background(), history, "cli", nullptr).ok());
    class stopAtCompletion : public typesSink {
     public:
      explicit stopAtCompletion(sessionReporter& ex) : ex_(ex) {}
      Error Emit(const Context& ctx, const runtime::RuntimeEvent& ev) override {
        // Stop is called on the run's own thread while Execute holds the record's lock. This works
        // because Stop only empties the table and does not take that lock, which is not recursive
        // and would block the thread for good. The run keeps its own shared reference, so the
        // record outlives its removal from the table.
        if (ev.type == "complete") EXPECT_TRUE(ex_.Stop(Context::Background()).ok());
        return typesSink::Emit(ctx, ev);
      }

     private:
      sessionReporter& ex_;
    } sink(ex);
    ASSERT_TRUE(Run(ex, p, "two", sink, "s2").ok());
    EXPECT_TRUE(ex.Sessions().empty());
    // Stop does not mark the record terminated, so the run still saves the identifier it learned:
    // the table is empty, yet the store holds one row.
    EXPECT_EQ(kept("s2"), 1u);
  }
}

}  // namespace
}  // namespace vumo::adapters::cli
