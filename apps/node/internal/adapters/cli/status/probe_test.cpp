#include "apps/node/internal/adapters/cli/status/probe.h"

#include <gtest/gtest.h>

namespace vumo::adapters::cli::status {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<probe> shell(const Context& ctx, const std::string& script) {
  auto p = probe::start(ctx, "/bin/sh", {"-c", script});
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

TEST(Probe, WaitsMatchFromTheirOffsetAndNameEveryPatternOnTimeout) {
  auto p = shell(Context::Background(), "echo ready; read line; echo ready again; sleep 30");
  ASSERT_TRUE(p);
  auto r = p->waitForAny({makeWaitPattern("a", "never"), makeWaitPattern("ready", "ready")}, 10s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ready");

  // What was collected before the offset cannot answer a later wait.
  size_t offset = p->outputLength();
  r = p->waitForAny({makeWaitPattern("a", "never"), makeWaitPattern("b", "ready|nope")}, 300ms,
                    offset);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout waiting for never or ready|nope");

  p->typeText("go\r");
  r = p->waitForAny({makeWaitPattern("again", "ready again")}, 10s, offset);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST(Probe, OutputKeepsItsNewestBytes) {
  // A tool that writes far more than a status screen: memory stays bounded, the offsets
  // still count every byte, and its exit ends the wait with end of file.
  auto p = shell(Context::Background(), "head -c 400000 /dev/zero | tr '\\0' x; printf END");
  ASSERT_TRUE(p);
  Error err = p->waitFor("never", 60s);
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(p->outputLength(), 400003u);
  EXPECT_EQ(p->output().size(), probe::kMaxOutput);
  EXPECT_TRUE(p->output().ends_with("xxEND"));
}

TEST(Probe, ContextEndStopsTheWait) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto p = shell(ctx, "sleep 30");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->waitFor("never", 30s).message(), "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace vumo::adapters::cli::status
