#include "apps/node/internal/terminal/session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "packages/base/process_test_support.h"

namespace vumo::terminal {
namespace {

using namespace std::chrono_literals;
using vumo::testing::Alive;
using vumo::testing::GoneWithin;
using vumo::testing::OpenFds;

// Generous: the CI machine is a loaded 2-core box.
constexpr Duration kLimit = 20s;

Options Shell(std::string script, std::vector<std::string> env = {}) {
  return Options{.Command = "sh", .Args = {"-c", std::move(script)}, .Env = std::move(env)};
}

std::unique_ptr<Session> MustStart(const Options& opts) {
  auto s = StartSession(Context::Background(), opts);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

std::unique_ptr<Session> MustStartPipes(const Options& opts) {
  auto s = StartPipeSession(Context::Background(), opts);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Reads output chunks into `got` until `want` appears in it (true) or the limit passes or
// the output ends (false).
bool ReadUntil(Session& s, std::string& got, std::string_view want) {
  auto until = Clock::now() + kLimit;
  while (got.find(want) == std::string::npos) {
    Output chunk;
    auto left = until - Clock::now();
    if (left <= Duration::zero() || s.Output().Pop(chunk, {}, left) != QueueStatus::kOk) {
      return false;
    }
    EXPECT_LE(chunk.Text.size(), kReadChunk);
    got += chunk.Text;
  }
  return true;
}

// Everything the child prints until the output ends.
std::string ReadToEnd(Session& s) {
  std::string got;
  EXPECT_FALSE(ReadUntil(s, got, "\x01never\x01"));
  EXPECT_TRUE(s.Output().Closed());
  return got;
}

// The exit result; fails the test when none comes within the limit.
Error WaitDone(Session& s) {
  Error result = Error::New("no exit result");
  EXPECT_EQ(s.Done().Pop(result, {}, kLimit), QueueStatus::kOk);
  return result;
}

TEST(SessionTest, OutputArrivesWholeThenTheExitResultThenTheEnd) {
  // 5000 bytes without line ends, so the terminal adds nothing.
  auto s = MustStart(Shell("i=0; while [ $i -lt 1000 ]; do printf '%04d.' $i; i=$((i+1)); done"));
  ASSERT_TRUE(s);
  std::string want;
  for (int i = 0; i < 1000; i++) want += fmt::format("{:04d}.", i);
  EXPECT_EQ(ReadToEnd(*s), want);
  EXPECT_TRUE(WaitDone(*s).ok());
  EXPECT_EQ(s->Snapshot().Tail, want.substr(5000 - 2048));
  EXPECT_TRUE(s->Close().ok());
}

TEST(SessionTest, ExitResults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& [script, want] : cases) {
    auto s = MustStart(Shell(script));
    ASSERT_TRUE(s);
    ReadToEnd(*s);
    EXPECT_EQ(WaitDone(*s).message(), want) << script;
  }
}

TEST(SessionTest, TerminalSizeDefaultsAndResize) {
  const std::vector<std::tuple<uint16_t, uint16_t, std::string>> cases = {
      {0, 0, "80 240"}, {50, 0, "50 240"}, {0, 100, "80 100"}, {24, 81, "24 81"}};
  for (const auto& [rows, cols, want] : cases) {
    Options opts = Shell("stty size");
    opts.Rows = rows;
    opts.Cols = cols;
    auto s = MustStart(opts);
    ASSERT_TRUE(s);
    EXPECT_EQ(ReadToEnd(*s), want + "\r\n");
  }

  // A program that reads its size after a resize sees the new one.
  auto s = MustStart(Shell("stty size; read line; stty size"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "80 240\r\n"));
  ASSERT_TRUE(s->Resize(30, 100).ok());
  ASSERT_TRUE(s->WriteInput(Context::Background(), "\r").ok());
  EXPECT_TRUE(ReadUntil(*s, got, "30 100\r\n")) << got;
  EXPECT_EQ(s->Resize(0, 100).message(),
            "invalid terminal size: rows and cols must be greater than 0");
  EXPECT_EQ(s->Resize(10, 0).message(),
            "invalid terminal size: rows and cols must be greater than 0");
}

TEST(SessionTest, Environment) {
  ASSERT_EQ(setenv("VUMO_TERMINAL_TEST", "inherited", 1), 0);
  auto inherited = MustStart(Shell("echo \"$VUMO_TERMINAL_TEST\""));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(ReadToEnd(*inherited), "inherited\r\n");

  auto extended = MustStart(Shell(
      "echo \"$VUMO_TERMINAL_TEST $VUMO_TERMINAL_EXTRA\"",
      {"VUMO_TERMINAL_EXTRA=first", "VUMO_TERMINAL_TEST=mine", "VUMO_TERMINAL_EXTRA=second"}));
  ASSERT_TRUE(extended);
  EXPECT_EQ(ReadToEnd(*extended), "mine second\r\n");
  unsetenv("VUMO_TERMINAL_TEST");
}

TEST(SessionTest, TypingAndRawInput) {
  auto s = MustStart(Options{.Command = "cat"});
  ASSERT_TRUE(s);
  // The terminal echoes what is typed, Enter included; cat then prints the line.
  ASSERT_TRUE(s->WritePrompt(Context::Background(), "h\xc3\xa9\xff").ok());
  std::string got;
  EXPECT_TRUE(ReadUntil(*s, got, "h\xc3\xa9\xef\xbf\xbd\r\nh\xc3\xa9\xef\xbf\xbd\r\n")) << got;

  // An empty prompt is Enter alone.
  got.clear();
  ASSERT_TRUE(s->WritePrompt(Context::Background(), "").ok());
  EXPECT_TRUE(ReadUntil(*s, got, "\r\n\r\n")) << got;

  // A context already ended stops typing after the first character, without Enter.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(s->WritePrompt(ctx, "xyz").Is(ErrCanceled()));
  got.clear();
  ASSERT_TRUE(s->WriteInput(Context::Background(), "|\r").ok());
  EXPECT_TRUE(ReadUntil(*s, got, "x|\r\nx|\r\n")) << got;

  // Ctrl-D at the start of a line ends cat's input.
  ASSERT_TRUE(s->WriteInput(Context::Background(), "\x04").ok());
  ReadToEnd(*s);
  EXPECT_TRUE(WaitDone(*s).ok());
  // The child is gone but the session stays open until Close.
  EXPECT_NE(s->WriteInput(Context::Background(), "x").message(), "terminal session closed");
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(s->WriteInput(Context::Background(), "x").message(), "terminal session closed");
}

// A prompt reaches the tool as text: tab and line ends as given, no control key.
TEST(SessionTest, PromptsCarryNoControlKeys) {
  // Raw mode: the tool reads every byte, ^C and ^Z included, as a full-screen tool does.
  auto s = MustStart(Shell("stty raw -echo; echo ready; head -c 9 | od -An -tx1"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "ready"));
  ASSERT_TRUE(s->WritePrompt(Context::Background(),
                             "a\x03"
                             "b\x1b"
                             "c\td\x1a\x7f"
                             "e\nf")
                  .ok());
  got.clear();
  EXPECT_TRUE(ReadUntil(*s, got, "61 62 63 09 64 65 0a 66 0d")) << got;
  size_t dropped = 0;
  EXPECT_EQ(TypablePrompt(std::string("\x04x\0y\x1b[A\r\n", 9), &dropped), "xy[A\r\n");
  EXPECT_EQ(dropped, 3u);
}

TEST(SessionTest, CloseOnceThenOnlyReadingWorks) {
  auto s = MustStart(Shell("echo ready; sleep 30"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "ready\r\n"));
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(WaitDone(*s).message(), "signal: killed");
  ReadToEnd(*s);
  EXPECT_EQ(s->Snapshot().Tail, "ready\r\n");
  const Context bg = Context::Background();
  EXPECT_EQ(s->WriteInput(bg, "x").message(), "terminal session closed");
  EXPECT_EQ(s->WritePrompt(bg, "x").message(), "terminal session closed");
  EXPECT_EQ(s->Resize(0, 100).message(), "terminal session closed");
  EXPECT_EQ(s->Signal(SIGTERM).message(), "terminal session closed");
}

TEST(SessionTest, SignalReachesTheChild) {
  auto s =
      MustStart(Shell("trap 'echo got-int; exit 7' INT; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "ready\r\n"));
  ASSERT_TRUE(s->Signal(SIGINT).ok());
  EXPECT_TRUE(ReadUntil(*s, got, "got-int")) << got;
  EXPECT_EQ(WaitDone(*s).message(), "exit status 7");
}

// Close ends the child and everything it started on the terminal, even what ignores the
// hang-up, and every descriptor the session opened is closed again.
TEST(SessionTest, CloseLeavesNothingBehind) {
  size_t fdsBefore = OpenFds();
  pid_t child = 0, helper = 0;
  {
    auto s = MustStart(Shell("trap '' HUP; sleep 60 & echo \"$$ $!\"; wait"));
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_TRUE(ReadUntil(*s, got, "\r\n"));
    ASSERT_EQ(sscanf(got.c_str(), "%d %d", &child, &helper), 2) << got;
    EXPECT_TRUE(s->Close().ok());
    EXPECT_EQ(WaitDone(*s).message(), "signal: killed");
  }
  EXPECT_TRUE(GoneWithin(child, kLimit));
  EXPECT_TRUE(GoneWithin(helper, kLimit));
  EXPECT_EQ(OpenFds(), fdsBefore);
}

// A helper left on the terminal does not keep the exit result from arriving.
TEST(SessionTest, ExitWithAHelperStillOnTheTerminal) {
  auto s = MustStart(Shell("sleep 60 & echo $!; exit 4"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "\r\n"));
  pid_t helper = atoi(got.c_str());
  EXPECT_EQ(WaitDone(*s).message(), "exit status 4");
  ReadToEnd(*s);
  EXPECT_TRUE(GoneWithin(helper, kLimit));
}

// A child that floods its terminal while nobody drains fills the queue and stops there;
// Close still ends it.
TEST(SessionTest, FloodStopsAtTheQueueBound) {
  auto s = MustStart(Options{.Command = "yes", .Args = {"flood"}});
  ASSERT_TRUE(s);
  auto until = Clock::now() + kLimit;
  while (s->Output().Size() < kOutputQueue && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(s->Output().Size(), kOutputQueue);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->Output().Size(), kOutputQueue);
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(WaitDone(*s).message(), "signal: killed");
  EXPECT_LE(s->Output().Drain().size(), kOutputQueue);
}

// A child that never reads its input: a writer waits for room, and Close gets it out.
TEST(SessionTest, CloseIsNotHeldByAWriterTheChildNeverReads) {
  auto s = MustStart(Shell("stty raw -echo; echo ready; sleep 60"));
  ASSERT_TRUE(s);
  std::string got;
  ASSERT_TRUE(ReadUntil(*s, got, "ready"));
  Error writeErr;
  Signal wrote;
  std::thread writer([&] {
    writeErr = s->WriteInput(Context::Background(), std::string(1 << 20, 'x'));
    wrote.Raise();
  });
  EXPECT_FALSE(wrote.WaitFor(200ms));  // the terminal's input buffer is full
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(wrote.WaitFor(kLimit));
  writer.join();
  EXPECT_EQ(writeErr.message(), "terminal session closed");
  EXPECT_EQ(WaitDone(*s).message(), "signal: killed");

  // The same wait ends with the writer's context.
  auto t = MustStart(Shell("stty raw -echo; echo ready; sleep 60"));
  ASSERT_TRUE(t);
  got.clear();
  ASSERT_TRUE(ReadUntil(*t, got, "ready"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_TRUE(t->WriteInput(ctx, std::string(1 << 20, 'x')).Is(ErrDeadlineExceeded()));
}

TEST(SessionTest, StartFailures) {
  size_t fdsBefore = OpenFds();
  auto missing = StartSession(Context::Background(), Options{.Command = "no-such-program-vumo"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "pty start: executable file not found in $PATH");
  auto notExecutable = StartSession(Context::Background(), Options{.Command = "/dev/null"});
  ASSERT_FALSE(notExecutable.ok());
  EXPECT_EQ(notExecutable.error().message().rfind("pty start: ", 0), 0u);
  EXPECT_EQ(OpenFds(), fdsBefore);
}

// On pipes the output comes a line at a time: "\n" ends a line, one CR before it goes, a
// line beyond the limit goes out in pieces, and a last line without "\n" comes at the end.
TEST(PipeSessionTest, OutputComesInLines) {
  auto s = MustStartPipes(Shell(
      "printf 'one\\r\\n\\ntwo\\r\\r\\n'; head -c 70000 /dev/zero | tr '\\0' a; printf '\\nend'; "
      "exit 2"));
  ASSERT_TRUE(s);
  std::vector<std::pair<std::string, std::string>> items;
  Output item;
  while (s->Output().Pop(item, {}, kLimit) == QueueStatus::kOk) {
    items.emplace_back(item.Text, item.Line);
  }
  const std::string piece(kMaxLine, 'a'), rest(70000 - kMaxLine, 'a');
  const std::vector<std::pair<std::string, std::string>> want = {
      {"one\n", "one"},      {"\n", ""},          {"two\r\n", "two\r"},
      {piece + "\n", piece}, {rest + "\n", rest}, {"end\n", "end"}};
  EXPECT_EQ(items, want);
  EXPECT_TRUE(s->Output().Closed());
  EXPECT_EQ(WaitDone(*s).message(), "exit status 2");
  EXPECT_EQ(s->Snapshot().Tail, (rest + "\nend\n").substr(rest.size() + 5 - kTailMax));
}

// A prompt is one write of the prompt and "\n", control characters and all; raw input
// goes as given; the child's environment is the node's plus the extra entries.
TEST(PipeSessionTest, PromptsAndInput) {
  auto s = MustStartPipes(
      Shell("read a; read b; echo \"$a|$b|$VUMO_PIPE_EXTRA\"", {"VUMO_PIPE_EXTRA=x"}));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WritePrompt(Context::Background(), "p\x03q").ok());
  ASSERT_TRUE(s->WriteInput(Context::Background(), "raw\n").ok());
  std::string got;
  EXPECT_TRUE(ReadUntil(*s, got, "p\x03q|raw|x\n")) << got;
  EXPECT_TRUE(WaitDone(*s).ok());
  EXPECT_EQ(s->Resize(10, 10).message(), "no terminal to resize");
}

// A child that never reads: the writer waits until its context ends or Close, and Close
// ends the child's whole group and leaves no descriptor behind.
TEST(PipeSessionTest, CloseEndsAWaitingWriterAndTheGroup) {
  // A write waits on its context's descriptor, which the background context makes once
  // for the life of the process: it is there before the count, not a descriptor left.
  (void)Context::Background().Fd();
  size_t fdsBefore = OpenFds();
  pid_t helper = 0;
  {
    auto s = MustStartPipes(Shell("sleep 60 & echo $!; exec sleep 60"));
    ASSERT_TRUE(s);
    std::string got;
    ASSERT_TRUE(ReadUntil(*s, got, "\n"));
    helper = atoi(got.c_str());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    EXPECT_TRUE(s->WriteInput(ctx, std::string(1 << 20, 'x')).Is(ErrDeadlineExceeded()));

    Error writeErr;
    Signal wrote;
    std::thread writer([&] {
      writeErr = s->WritePrompt(Context::Background(), std::string(1 << 20, 'x'));
      wrote.Raise();
    });
    EXPECT_FALSE(wrote.WaitFor(200ms));  // the pipe is full
    EXPECT_TRUE(s->Close().ok());
    EXPECT_TRUE(wrote.WaitFor(kLimit));
    writer.join();
    EXPECT_EQ(writeErr.message(), "file already closed");
    EXPECT_EQ(WaitDone(*s).message(), "signal: killed");
    EXPECT_TRUE(s->Close().ok());
    EXPECT_EQ(s->WriteInput(Context::Background(), "x").message(), "file already closed");
  }
  EXPECT_TRUE(GoneWithin(helper, kLimit));
  EXPECT_EQ(OpenFds(), fdsBefore);

  auto missing =
      StartPipeSession(Context::Background(), Options{.Command = "no-such-program-vumo"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "start: executable file not found in $PATH");
}

}  // namespace
}  // namespace vumo::terminal
