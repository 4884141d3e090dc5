// What an agent tool the node starts inherits: its standard input, output and error and
// nothing else, whatever the node holds open at that moment (an edge link, a model
// server's stream, the HTTP library's own sockets).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/node/internal/adapters/httpclient/test_server.h"
#include "packages/base/dynamic.h"
#include "tests/e2e/process.h"
#include "tests/e2e/serving.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

TEST(DescriptorsE2ETest, ToolStartedDuringAModelStreamHoldsOnlyItsStandardStreams) {
  char tmpl[] = "/tmp/vumo-e2e-fds-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;

  // A model server that answers one word and then holds the stream open.
  using End = adapters::httpclient::TestServer::End;
  adapters::httpclient::TestServer ollama;
  ollama.http().Post("/api/chat", [&ollama](const httplib::Request&, httplib::Response& res) {
    ollama.StreamPieces(res,
                        {R"({"message":{"content":"first"}})"
                         "\n"},
                        End::kStall);
  });
  ollama.Start();

  testedge::Options opts;
  opts.reply = testedge::Options::DefaultReply();
  auto* config = opts.reply.mutable_config();
  auto* o = config->add_adapters();
  o->set_type("ollama");
  o->set_enabled(true);
  o->mutable_ollama()->set_base_url(ollama.URL());
  auto* cli = config->add_adapters();
  cli->set_type("cli");
  cli->set_enabled(true);
  // The tool lists the descriptors of its own process (ls is a child that reads them).
  vumo::CLIProfileConfig& fds = (*cli->mutable_cli()->mutable_profiles())["fds"];
  fds.set_command("/bin/sh");
  fds.add_args("-c");
  fds.add_args("ls /proc/$$/fd");
  config->mutable_runtime()->set_workspace_root((dir / "ws").string());
  auto edge = testedge::FakeEdge::Start(std::move(opts));
  ASSERT_TRUE(edge.ok());

  std::ofstream(dir / "node.yaml")
      << "transport:\n  edge_addr: \"" << (*edge)->Addr()
      << "\"\n  token: \"t\"\nmetrics:\n  port: " << FreePort() << "\n";
  Process node({VUMO_NODE_BINARY, "serve", "-c", "node.yaml"}, dir.string(), "node");
  ASSERT_TRUE(WaitServing(**edge, 0, kWait)) << node.Stderr();

  vumo::RunRequest stream;
  stream.set_run_id("stream");
  stream.set_adapter("ollama");
  stream.set_target("llama3");
  *stream.mutable_input() = JsonToStruct({{"prompt", "hello"}});
  ASSERT_TRUE((*edge)->SendRun(stream).ok());
  ASSERT_TRUE((*edge)->WaitForEvents(
      "stream", [](const auto& evs) { return evs.size() >= 2; }, kWait))
      << node.Stderr();

  vumo::RunRequest tool;
  tool.set_run_id("tool");
  tool.set_adapter("cli");
  tool.set_target("fds");
  *tool.mutable_input() = JsonToStruct({{"prompt", "list"}});
  ASSERT_TRUE((*edge)->SendRun(tool).ok());
  ASSERT_TRUE((*edge)->WaitForEventType("tool", "complete", kWait)) << node.Stderr();
  std::string listed;
  for (const auto& ev : (*edge)->Events("tool")) listed += ev.delta();
  EXPECT_EQ(listed, "0\n1\n2\n");

  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(kWait), 0);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace vumo::e2e
