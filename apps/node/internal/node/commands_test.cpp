/*
 * Checks the replies to node commands, both those the node answers itself and those an adapter's
 * handler answers. Requests are built by one helper, sent from a test edge over the link, and the
 * reply's result map is compared as a whole or key by key. The exception is the status query after
 * the link has dropped, which calls the node directly because no reply could travel back.
 */
#include <gtest/gtest.h>

#include "apps/node/internal/node/node.h"
#include "apps/node/internal/node/node_test_support.h"

namespace vumo::node {
namespace {

using namespace testing;

// Takes the type as an int so that values outside the enum, such as 9, can be sent too. The
// request id follows from type and adapter, for example "req-1-mock", which lets later checks tell
// replies and log entries apart. A timeout of 0 adds no deadline to the command.
vumo::NodeCommandRequest Command(int type, const std::string& adapter,
                                 const std::string& session = "", int timeoutSec = 0) {
  vumo::NodeCommandRequest c;
  c.set_request_id("req-" + std::to_string(type) + "-" + adapter);
  c.set_type(static_cast<vumo::NodeCommandType>(type));
  c.set_adapter(adapter);
  c.set_target("tgt");
  c.set_session_id(session);
  c.set_timeout_sec(timeoutSec);
  return c;
}

using TextMap = std::map<std::string, std::string>;

// Copies into an ordered map so that one comparison covers the whole result: an extra key fails
// the test as much as a missing one.
TextMap ResultMap(const vumo::NodeCommandResponse& reply) {
  return TextMap(reply.result().begin(), reply.result().end());
}

class NodeCommandTest : public ::testing::Test {
 protected:
  // Must stay declared before `env`, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<commandAdapter> cmd = std::make_shared<commandAdapter>();
  edgeNode env{{.adapters = {{"cmd", "cmd", cmd}}}};

  // A failed send is recorded and yields an empty response instead of dereferencing an error, so
  // the calling test runs on.
  vumo::NodeCommandResponse Ask(const vumo::NodeCommandRequest& req) {
    auto reply = env.edge->SendCommand(req, kWait);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : vumo::NodeCommandResponse();
  }
};

// Failures travel in the reply's error, with the request's own fields copied back.
TEST_F(NodeCommandTest, FailuresAnswerWithTheRequestsFields) {
  struct Case {
    vumo::NodeCommandRequest req;
    std::string error;
  };
  // The cases stop at different points: types 0 and 9 are refused before the adapter is looked up,
  // the usage query finds "mock" but no command handler, and the last two fail in the lookup, one
  // on the capabilities path and one on the dispatch path.
  const Case cases[] = {
      {Command(0, "mock"), "node: unsupported command type \"NODE_COMMAND_TYPE_UNSPECIFIED\""},
      {Command(9, "mock"), "node: unsupported command type \"9\""},
      {Command(vumo::NODE_COMMAND_TYPE_USAGE_STATUS, "mock"),
       "node: adapter \"mock\" does not support commands"},
      {Command(vumo::NODE_COMMAND_TYPE_CAPABILITIES, ""), "node: adapter \"\" not found"},
      {Command(vumo::NODE_COMMAND_TYPE_SESSION_LIST, "ghost"), "node: adapter \"ghost\" not found"},
  };
  for (const auto& c : cases) {
    auto reply = Ask(c.req);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(reply.request_id(), c.req.request_id());
    EXPECT_EQ(reply.type(), c.req.type());
    EXPECT_EQ(reply.adapter(), c.req.adapter());
    EXPECT_EQ(reply.target(), "tgt");
    EXPECT_EQ(reply.session_id(), "");  // an empty session id stays empty
    EXPECT_TRUE(reply.result().empty());
  }
  // Each request is logged before its type is checked, so refused ones count as well. Ask waits
  // for each reply, which keeps the entries in the order of the cases.
  auto logged = env.logs.With("command request");
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[0]["type"], "NODE_COMMAND_TYPE_UNSPECIFIED");
  EXPECT_EQ(logged[1]["type"], "9");
  EXPECT_EQ(logged[2]["request_id"], "req-1-mock");
}

TEST_F(NodeCommandTest, CapabilitiesListSortedTargets) {
  auto reply = Ask(Command(vumo::NODE_COMMAND_TYPE_CAPABILITIES, "mock", "s1"));
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.session_id(), "s1");
  EXPECT_EQ(reply.type(), vumo::NODE_COMMAND_TYPE_CAPABILITIES);
  // Comparing the whole map also shows that the containment keys are left out while no containment
  // is set.
  const TextMap want = {{"adapter", "mock"},
                        {"instance_key", ""},
                        {"targets", "mock-echo,mock-stream"},
                        {"max_concurrency", "16"}};
  EXPECT_EQ(ResultMap(reply), want);
  EXPECT_EQ(Ask(Command(vumo::NODE_COMMAND_TYPE_CAPABILITIES, "cmd")).result().at("targets"),
            "a,z");
}

// The containment in force travels with every adapter's capabilities once the node knows it.
TEST(NodeContainmentTest, CapabilitiesCarryTheContainmentInForce) {
  edgeNode env{{}};
  // Both keys depend on the mode being non-empty; the reason alone would not be reported.
  env.node->SetContainment("process-group", "no writable control group");
  auto reply = env.edge->SendCommand(Command(vumo::NODE_COMMAND_TYPE_CAPABILITIES, "mock"), kWait);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->error(), "");
  const TextMap got = ResultMap(*reply);
  EXPECT_EQ(got.at("containment"), "process-group");
  EXPECT_EQ(got.at("containment_reason"), "no writable control group");
  EXPECT_EQ(got.at("max_concurrency"), "16");
}

TEST_F(NodeCommandTest, TransportStatusReportsTheLink) {
  // This query is answered without an adapter lookup, so the name is merely copied back. The empty
  // session id becomes "default" in the reply field and in the result, whereas error replies leave
  // it empty.
  auto reply = Ask(Command(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS, "any"));
  EXPECT_EQ(reply.error(), "");
  EXPECT_EQ(reply.session_id(), "default");
  const TextMap want = {{"node_id", "node-1"}, {"connected", "true"}, {"state", "connected"},
                        {"adapter", "any"},    {"target", "tgt"},     {"session_id", "default"}};
  EXPECT_EQ(ResultMap(reply), want);

  env.edge->DropLink();
  ASSERT_TRUE(env.edge->WaitForLinkClosed(0, kWait));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The edge seeing the link closed does not mean the node's session has noticed yet, so its state
  // is polled, for at most kWait.
  while (env.session->IsAlive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  auto offline =
      env.node->OnCommandRequest(Context::Background(), *env.session,
                                 Command(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS, "any", "s2"));
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(offline->session_id(), "s2");
  EXPECT_EQ(offline->result().at("connected"), "false");
  EXPECT_EQ(offline->result().at("state"), "disconnected");
  EXPECT_EQ(offline->result().at("session_id"), "s2");
}

// The adapter's answer is the reply, its identity fields included; its failure is the
// reply's error, unprefixed, and the command's deadline bounds a slow handler.
TEST_F(NodeCommandTest, OtherCommandsGoToTheAdaptersHandler) {
  auto reply = Ask(Command(vumo::NODE_COMMAND_TYPE_USAGE_STATUS, "cmd"));
  EXPECT_EQ(reply.error(), "");
  // The changed id shows that the handler's own identity fields reach the edge in place of the
  // request's.
  EXPECT_EQ(reply.request_id(), "req-1-cmd-answered");
  EXPECT_EQ(reply.session_id(), "default");
  ASSERT_TRUE(reply.has_usage_status());
  EXPECT_EQ(reply.usage_status().daily_limit(), "50%");
  EXPECT_EQ(reply.result().at("seen_session"), "default");

  const auto start = std::chrono::steady_clock::now();
  auto slow = Ask(Command(vumo::NODE_COMMAND_TYPE_SESSION_LIST, "cmd", "", /*timeoutSec=*/1));
  // The limit is one second; the lower bound of 900 ms leaves some slack yet still rules out an
  // immediate refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(slow.error(), "cmd adapter: session list: context deadline exceeded");
  // A handler failure is turned into an error reply built from the request, so here the original
  // id and the empty session id come back.
  EXPECT_EQ(slow.request_id(), "req-3-cmd");
  EXPECT_EQ(slow.session_id(), "");
}

}  // namespace
}  // namespace vumo::node
