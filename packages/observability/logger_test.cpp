/*
 * Checks the logger from the outside: most tests build one whose writer appends each entry to a
 * vector, log through it, then parse the captured strings back as JSON. Parsing goes through
 * ordered_json, so the order of keys can be checked as well as the values. The capturing object
 * must outlive its logger, whose writer points back to it. The last two tests use factories that
 * take no writer, so they check levels through Enabled instead.
 */
#include "packages/observability/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace vumo::observability {

// Outside the anonymous namespace so that its name is in the dynamic symbol table and can
// appear in a stack trace.
__attribute__((noinline)) void FailingStep(Logger& log) {
  // The stack trace test expects this function as the innermost frame, so the log call must stay
  // directly in this body.
  log.Error("run failed", {{"run_id", "r-9"}});
}

namespace {

using ordered_json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A logger whose output is kept in memory, one string per write.
struct Captured {
  // Guards the writer's appends; the tests read the vector without it, once their logging calls
  // have returned or their threads are joined.
  std::mutex mu;
  std::vector<std::string> writes;

  // Leaves sampling at its default of true, so a non-pretty logger made here drops repeats beyond
  // the first 100.
  LoggerPtr Make(Level level, bool pretty = false) {
    Logger::Options opts;
    opts.level = level;
    opts.pretty = pretty;
    opts.writer = [this](std::string_view s) {
      std::lock_guard lock(mu);
      writes.emplace_back(s);
    };
    return std::make_shared<Logger>(std::move(opts));
  }

  // Returns the keys in the order they were written; plain nlohmann::json would sort them by name.
  // A missing entry throws from at() instead of reading out of bounds.
  std::vector<std::string> Keys(size_t i) {
    std::vector<std::string> keys;
    const ordered_json entry = ordered_json::parse(writes.at(i));
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    return keys;
  }
};

TEST(LevelTest, ParsesLowerAndUpperCaseOnly) {
  struct Case {
    std::string_view text;
    Level want;
  };
  // The text must match in full: "warning", " debug" with its space and the empty text all fall
  // back to info.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"Debug", Level::kInfo},
      {"info", Level::kInfo},   {"", Level::kInfo},       {"verbose", Level::kInfo},
      {"warn", Level::kWarn},   {"WARN", Level::kWarn},   {"warning", Level::kInfo},
      {"error", Level::kError}, {"ERROR", Level::kError}, {"dpanic", Level::kDPanic},
      {"PANIC", Level::kPanic}, {"fatal", Level::kFatal}, {" debug", Level::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.text), c.want) << "level text \"" << c.text << "\"";
  }
}

TEST(LevelTest, UpperCaseDebugEnablesDebugEntriesAndMixedCaseDoesNot) {
  Captured upper, mixed;
  upper.Make(ParseLevel("DEBUG"))->Debug("resolved execution spec");
  mixed.Make(ParseLevel("Debug"))->Debug("resolved execution spec");
  ASSERT_EQ(upper.writes.size(), 1u);
  EXPECT_EQ(ordered_json::parse(upper.writes[0])["level"], "debug");
  EXPECT_TRUE(mixed.writes.empty());
}

TEST(LevelTest, LevelFiltersLowerEntries) {
  Captured out;
  auto log = out.Make(Level::kWarn);
  log->Debug("a");
  log->Info("b");
  log->Warn("c");
  log->Error("d");
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(ordered_json::parse(out.writes[0])["level"], "warn");
  EXPECT_EQ(ordered_json::parse(out.writes[1])["level"], "error");
}

TEST(LoggerTest, ProductionEntryHasKeysInOrderAndFieldValues) {
  Captured out;
  auto log = out.Make(Level::kInfo);
  const auto before = std::chrono::system_clock::now();
  // Must stay directly above the log call, with no line in between: the caller check expects the
  // call on the line after this one.
  const int line = __LINE__ + 1;
  log->Warn("register request failed", {{"run_id", std::string("r-1")},
                                        {"attempt", 2},
                                        {"ok", true},
                                        ErrField(vumo::Error::New("dial: refused")),
                                        ErrField(vumo::Error())});
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(out.writes.size(), 1u);
  const std::string& entry = out.writes[0];
  // One line, ending in its line feed.
  EXPECT_EQ(entry.find('\n'), entry.size() - 1);
  // The second ErrField holds a success Error and is left out, so "error" appears once, with the
  // first one's text.
  EXPECT_THAT(out.Keys(0),
              ElementsAre("level", "ts", "caller", "msg", "run_id", "attempt", "ok", "error"));

  auto j = ordered_json::parse(entry);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["caller"], "observability/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(j["msg"], "register request failed");
  EXPECT_EQ(j["run_id"], "r-1");
  EXPECT_EQ(j["attempt"], 2);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["error"], "dial: refused");

  ASSERT_TRUE(j["ts"].is_number_float());
  const double ts = j["ts"];
  auto secs = [](auto t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  // The millisecond of slack allows for rounding when the time is written as a decimal number.
  EXPECT_GE(ts, secs(before) - 1e-3);
  EXPECT_LE(ts, secs(after) + 1e-3);
  EXPECT_NE(ts, std::floor(ts)) << "expected sub-second precision";
}

TEST(LoggerTest, TextIsEscapedAndInvalidUtf8Replaced) {
  Captured out;
  auto log = out.Make(Level::kInfo);
  log->Info("quote \" and\nnewline", {{"raw", std::string("bad \xff byte")}});
  ASSERT_EQ(out.writes.size(), 1u);
  // The line feed inside the message must come out escaped, leaving the closing one as the only
  // raw line feed.
  EXPECT_EQ(out.writes[0].find('\n'), out.writes[0].size() - 1);
  auto j = ordered_json::parse(out.writes[0]);
  EXPECT_EQ(j["msg"], "quote \" and\nnewline");
  // The byte 0xFF cannot occur in UTF-8; it comes back as U+FFFD, which is these three bytes.
  EXPECT_EQ(j["raw"], "bad \xEF\xBF\xBD byte");
}

TEST(LoggerTest, ErrorEntriesEndWithStacktraceOfTheCaller) {
  Captured out;
  auto log = out.Make(Level::kInfo);
  log->Warn("no stack here");
  FailingStep(*log);

  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_FALSE(ordered_json::parse(out.writes[0]).contains("stacktrace"));
  EXPECT_THAT(out.Keys(1), ElementsAre("level", "ts", "caller", "msg", "run_id", "stacktrace"));
  // MatchesRegex has to match the whole text, so the trace must begin with this name; the last
  // ".*" takes in the remaining frames.
  const std::string stack = ordered_json::parse(out.writes[1])["stacktrace"];
  // Innermost frame first: the function that logged, not the logger's internals.
  EXPECT_THAT(stack, MatchesRegex("vumo::observability::FailingStep\\(.*\n\t.*"));
  EXPECT_THAT(stack, ::testing::Not(HasSubstr("Logger::Log")));
}

TEST(LoggerTest, ProductionSamplesRepeatedEntriesPerLevelAndMessage) {
  Captured out;
  auto log = out.Make(Level::kInfo);
  // Entries 0 to 99 are written and 100 to 149 dropped, so the last one kept has i = 99. The
  // counts are per second, so the figures assume one second covers the whole test.
  for (int i = 0; i < 150; ++i) log->Warn("edge unreachable", {{"i", i}});
  EXPECT_EQ(out.writes.size(), 100u);
  EXPECT_EQ(ordered_json::parse(out.writes.back())["i"], 99);

  // Other messages and other levels have counters of their own.
  log->Warn("another message");
  log->Error("edge unreachable");
  EXPECT_EQ(out.writes.size(), 102u);

  // After the first 100, every 100th is written: the 200th.
  for (int i = 150; i < 250; ++i) log->Warn("edge unreachable", {{"i", i}});
  // The loop adds the 151st to 250th entries of this message; only the 200th is written, with i =
  // 199, which makes 102 + 1.
  ASSERT_EQ(out.writes.size(), 103u);
  EXPECT_EQ(ordered_json::parse(out.writes.back())["i"], 199);
}

TEST(LoggerTest, PrettyModeWritesEveryEntryIndented) {
  Captured out;
  auto log = out.Make(Level::kInfo, /*pretty=*/true);
  // Sampling is still true in the options here, so all 150 arriving shows that pretty mode alone
  // turns it off.
  for (int i = 0; i < 150; ++i) log->Warn("edge unreachable", {{"i", i}});
  ASSERT_EQ(out.writes.size(), 150u);

  const std::string& entry = out.writes[0];
  EXPECT_THAT(entry, MatchesRegex("\\{\n  \"level\": \"warn\",\n  \"ts\": [0-9.]+,\n"
                                  "  \"caller\": \"observability/logger_test.cpp:[0-9]+\",\n"
                                  "  \"msg\": \"edge unreachable\",\n  \"i\": 0\n\\}\n"));
}

TEST(LoggerTest, PrettyErrorEntryCarriesStacktrace) {
  Captured out;
  auto log = out.Make(Level::kInfo, /*pretty=*/true);
  log->Error("store write failed");
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0].back(), '\n');
  // Together with the check above, this requires exactly one line feed at the end.
  EXPECT_NE(out.writes[0][out.writes[0].size() - 2], '\n');
  auto j = ordered_json::parse(out.writes[0]);
  EXPECT_FALSE(j["stacktrace"].get<std::string>().empty());
}

TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  Captured out;
  auto log = out.Make(Level::kInfo);
  std::vector<std::thread> threads;
  // 4 threads times 25 entries make 100 of the same level and message, just what sampling lets
  // through; a larger count would lose entries.
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) log->Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out.writes.size(), 100u);
  for (const auto& w : out.writes) EXPECT_NO_THROW(ordered_json::parse(w)) << w;
}

TEST(LoggerTest, NopLoggerWritesNothingAtAnyLevel) {
  auto log = NopLogger();
  // Fatal is the highest level, so if it is disabled, all the lower ones are too.
  EXPECT_FALSE(log->Enabled(Level::kFatal));
  log->Error("dropped", {ErrField(vumo::Error::New("x"))});
}

TEST(LoggerTest, NewLoggerAcceptsAnyLevelText) {
  // Unknown text is not an error: it yields an info logger, hence info enabled and debug not.
  auto log = NewLogger("nonsense", false);
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE((*log)->Enabled(Level::kInfo));
  EXPECT_FALSE((*log)->Enabled(Level::kDebug));
}

}  // namespace
}  // namespace vumo::observability
