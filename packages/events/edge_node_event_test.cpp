/*
 * Checks event construction and the text form of enum values. The event tests cover copied fields,
 * null metadata and the shape and uniqueness of ids; the last test covers declared and undeclared
 * enum numbers.
 */
#include "packages/events/edge_node_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "packages/events/enum_text.h"

namespace vumo::events {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(EdgeNodeEventTest, CopiesArgumentsAndStampsIdAndTime) {
  std::map<std::string, std::string> md{{"transport_close_reason", "read_error"},
                                        {"transport_close_error", "EOF"}};
  // Clock readings on both sides of the call bracket the timestamp; the bounds are inclusive
  // because readings may be equal.
  int64_t before = NowNanos();

  vumo::EdgeNodeEvent ev =
      NewEdgeNodeEvent("node", "edge.disconnected", "n-1", "desk", "transport_closed", &md);

  int64_t after = NowNanos();
  EXPECT_EQ(ev.source(), "node");
  EXPECT_EQ(ev.type(), "edge.disconnected");
  EXPECT_EQ(ev.node_id(), "n-1");
  EXPECT_EQ(ev.alias(), "desk");
  EXPECT_EQ(ev.reason(), "transport_closed");
  // ASSERT ends the test on a wrong count, before at() looks up a key that might be missing.
  ASSERT_EQ(ev.metadata_size(), 2);
  EXPECT_EQ(ev.metadata().at("transport_close_error"), "EOF");
  EXPECT_GE(ev.timestamp(), before);
  EXPECT_LE(ev.timestamp(), after);
  EXPECT_EQ(ev.event_id().size(), 36u);
}

TEST(EdgeNodeEventTest, AbsentMetadataStaysAbsent) {
  vumo::EdgeNodeEvent ev = NewEdgeNodeEvent("node", "edge.disconnected", "", "", "", nullptr);
  EXPECT_EQ(ev.metadata_size(), 0);
}

TEST(EdgeNodeEventTest, EventIdsAreFreshVersion4Uuids) {
  // The fixed 4 is the version digit; [89ab] are the four digits whose top two bits are 10, the
  // variant.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewEdgeNodeEvent("node", "t", "", "", "", nullptr).event_id();
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(EnumTextTest, NamesDeclaredValuesAndPrintsOthersAsNumbers) {
  EXPECT_EQ(EnumText(vumo::NODE_COMMAND_TYPE_USAGE_STATUS), "NODE_COMMAND_TYPE_USAGE_STATUS");
  EXPECT_EQ(EnumText(vumo::CANCEL_ACTION_UNSPECIFIED), "CANCEL_ACTION_UNSPECIFIED");
  EXPECT_EQ(EnumText(vumo::RUN_SESSION_MODE_REQUIRE_EXISTING), "RUN_SESSION_MODE_REQUIRE_EXISTING");
  // 7 is not declared, so the generated name is empty and the digits are printed.
  EXPECT_EQ(EnumText(static_cast<vumo::CancelAction>(7)), "7");
  EXPECT_EQ(EnumText(static_cast<vumo::NodeCommandType>(-2)), "-2");
}

}  // namespace
}  // namespace vumo::events
