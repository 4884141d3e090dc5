/*
 * Drives the whole tool in-process through RunScreenTool, with string streams in place of the
 * standard ones. The fixture gives each test a fresh directory holding one small recording. The
 * tests compare exit status and exact output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tools/screen/commands.h"

namespace vumo::tools::screen {
namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Takes args by value because it puts the program name in front; the caller's vector stays
// unchanged.
ToolRun RunTool(std::vector<const char*> args, const std::string& stdinText = "") {
  args.insert(args.begin(), "vumo-screen");
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  int status = RunScreenTool(static_cast<int>(args.size()), args.data(), {in, out, err});
  return {status, out.str(), err.str()};
}

class ScreenToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/vumo-screen-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/screen.raw";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // test reads them.
    std::ofstream(path_, std::ios::binary) << "ab\x1b[31mc\r\nx\x1b[2;3Hy\x1b]0;t\a";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(ScreenToolTest, RenderAndCleanAFileOrStandardInput) {
  ToolRun r = RunTool({"render", "--rows", "3", "--cols", "5", path_.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The cursor jump to row 2, column 3 leaves a gap between x and y; the unused third row is still
  // printed as an empty line.
  EXPECT_EQ(r.out, "abc\nx y\n\n");

  r = RunTool({"render", "-"}, "hello\x1b[2J");
  EXPECT_EQ(r.status, 0) << r.err;
  // The erase removes hello, leaving the default 80 rows empty.
  EXPECT_EQ(r.out, std::string(80, '\n'));

  r = RunTool({"clean", path_.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without cursor movement x and y become neighbours.
  EXPECT_EQ(r.out, "abc\nxy");
}

TEST_F(ScreenToolTest, ClaudeAnswerOfARecordedSession) {
  ToolRun r = RunTool(
      {"claude", "--prompt", "greet me", "-"},
      "\xe2\x9d\xaf greet me\r\n\xe2\x8f\xba Hi there\r\n\xe2\x95\xb0\xe2\x94\x80\xe2\x95\xaf\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hi there\n");
}

TEST_F(ScreenToolTest, BadInputAndUsage) {
  std::string missing = dir_ + "/missing.raw";
  ToolRun r = RunTool({"clean", missing.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vumo-screen: read " + missing + ": no such file or directory\n");
  EXPECT_EQ(r.out, "");

  // In turn: below the 1 to 4096 range, above it, no FILE, an unknown command, no command at all.
  for (std::vector<const char*> args : {std::vector<const char*>{"render", "--rows", "0", "-"},
                                        {"render", "--cols", "5000", "-"},
                                        {"render"},
                                        {"draw", "-"},
                                        {}}) {
    r = RunTool(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vumo::tools::screen
