// Node commands: the capabilities and the edge link state are answered by the core,
// every other command by the addressed adapter's CommandHandler. Every command gets
// exactly one reply, and failures travel in its `error`.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "apps/node/internal/node/node.h"
#include "apps/node/internal/runtime/convert.h"
#include "packages/base/text.h"
#include "packages/events/enum_text.h"

namespace vumo::node {
namespace {

// The reply's copy of the request: identity fields as they came, an empty session id
// left empty.
vumo::NodeCommandResponse ReplyFor(const vumo::NodeCommandRequest& req) {
  vumo::NodeCommandResponse reply;
  reply.set_request_id(req.request_id());
  reply.set_type(req.type());
  reply.set_adapter(req.adapter());
  reply.set_target(req.target());
  reply.set_session_id(req.session_id());
  return reply;
}

vumo::NodeCommandResponse ErrorReply(const vumo::NodeCommandRequest& req, std::string error) {
  vumo::NodeCommandResponse reply = ReplyFor(req);
  reply.set_error(std::move(error));
  return reply;
}

std::string JoinSorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

Result<vumo::NodeCommandResponse> Node::OnCommandRequest(const Context& ctx,
                                                         transport::Sender& session,
                                                         const vumo::NodeCommandRequest& req) {
  // Every reply leaves through here, whichever adapter or failure wrote its texts.
  vumo::NodeCommandResponse reply = answerCommand(ctx, session, req);
  runtime::KeepValidUTF8(reply);
  return reply;
}

vumo::NodeCommandResponse Node::answerCommand(const Context& ctx, transport::Sender& session,
                                              const vumo::NodeCommandRequest& req) {
  const std::string typeText = events::EnumText(req.type());
  logger_->Info("command request", {{"request_id", req.request_id()},
                                    {"type", typeText},
                                    {"adapter", req.adapter()},
                                    {"target", req.target()}});
  const runtime::CommandType type = runtime::CommandTypeFromProto(req.type());
  if (type.empty()) {
    return ErrorReply(req, "node: unsupported command type " + Quote(typeText));
  }
  if (type == runtime::kCommandTransportStatus) return answerTransportStatus(session, req);

  Context cmdCtx = ctx;
  CancelFunc release = [] {};
  if (req.timeout_sec() > 0) {
    std::tie(cmdCtx, release) = Context::WithTimeout(ctx, std::chrono::seconds(req.timeout_sec()));
  }
  vumo::NodeCommandResponse reply = type == runtime::kCommandCapabilities
                                        ? answerCapabilities(cmdCtx, req)
                                        : dispatchCommand(cmdCtx, req);
  release();
  return reply;
}

vumo::NodeCommandResponse Node::answerCapabilities(const Context& ctx,
                                                   const vumo::NodeCommandRequest& req) {
  auto adapter = router_->LookupAdapter(req.adapter());
  if (!adapter.ok()) return ErrorReply(req, Wrap(adapter.error(), "node").message());
  auto caps = (*adapter)->Capabilities(ctx);
  if (!caps.ok()) return ErrorReply(req, caps.error().message());

  vumo::NodeCommandResponse reply = ReplyFor(req);
  auto& result = *reply.mutable_result();
  result["adapter"] = caps->adapter_name;
  result["instance_key"] = caps->instance_key;
  result["targets"] = JoinSorted(caps->targets);
  result["max_concurrency"] = std::to_string(adapterLimit(*caps));
  // Node-wide, but an edge placing work asks here what a run of this adapter gets.
  if (!containmentMode_.empty()) {
    result["containment"] = containmentMode_;
    result["containment_reason"] = containmentReason_;
  }
  return reply;
}

vumo::NodeCommandResponse Node::answerTransportStatus(transport::Sender& session,
                                                      const vumo::NodeCommandRequest& req) {
  bool connected = false;
  try {
    connected = session.IsAlive();
  } catch (...) {
    // Any fault while asking means the link cannot be counted on.
    connected = false;
  }
  vumo::NodeCommandResponse reply = ReplyFor(req);
  reply.set_session_id(runtime::SessionOrDefault(req.session_id()));
  auto& result = *reply.mutable_result();
  result["node_id"] = nodeID_;
  result["connected"] = connected ? "true" : "false";
  result["state"] = connected ? "connected" : "disconnected";
  result["adapter"] = req.adapter();
  result["target"] = req.target();
  result["session_id"] = runtime::SessionOrDefault(req.session_id());
  return reply;
}

vumo::NodeCommandResponse Node::dispatchCommand(const Context& ctx,
                                                const vumo::NodeCommandRequest& req) {
  auto adapter = router_->LookupAdapter(req.adapter());
  if (!adapter.ok()) return ErrorReply(req, Wrap(adapter.error(), "node").message());
  auto* handler = dynamic_cast<runtime::CommandHandler*>(adapter->get());
  if (handler == nullptr) {
    return ErrorReply(req, "node: adapter " + Quote(req.adapter()) + " does not support commands");
  }
  auto resp = handler->HandleCommand(ctx, runtime::CommandRequestFromProto(req));
  if (!resp.ok()) return ErrorReply(req, resp.error().message());
  // The adapter's answer names itself: its identity fields replace the request's.
  return runtime::CommandResponseToProto(*resp);
}

}  // namespace vumo::node
