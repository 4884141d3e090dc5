// The seam between the edge session and the node core.
//
// `Sender` is what the core needs of the edge link: send a plain message (waiting until
// its frame is written) and ask whether the link is alive. `Session` implements it; the
// core never sees the channel itself.
//
// `Handler` is what the session calls for the edge's requests. Run requests, commands
// and terminates of conversation sessions arrive each on a task of their own; cancels of
// runs on the channel's receive task, one at a time. The contexts given to runs and
// cancels of runs are never cancelled; those of commands and terminates end only when
// the session goes.
#pragma once

#include <google/protobuf/message_lite.h>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "vumo/runtime.pb.h"

namespace vumo::transport {

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends `msg` as a plain message; "not connected" once the link is gone.
  virtual Error Send(const google::protobuf::MessageLite& msg) = 0;
  virtual bool IsAlive() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error OnCancel(const Context& ctx, Sender& session, const vumo::CancelRequest& req) = 0;
  virtual Result<vumo::NodeCommandResponse> OnCommandRequest(
      const Context& ctx, Sender& session, const vumo::NodeCommandRequest& req) = 0;
  virtual Error OnRunRequest(const Context& ctx, Sender& session, const vumo::RunRequest& req) = 0;
};

}  // namespace vumo::transport
