// TcpClient: the message channel over one TCP connection.
//
// It puts a Communicator on a connected socket: it is the communicator's transport (its
// WritePacket writes frames), its read task feeds received frames in, it keeps the
// connection alive with heartbeats, and it closes exactly once, recording why. The class
// is symmetric: it serves a dialed connection (DialTcp) and an accepted one
// (NewTcpClient on a socket from TcpListener::Accept) alike.
//
// Tasks: the read task (started here), the communicator's write and receive tasks, and
// one heartbeat timer task. The destructor closes the connection and joins all of them;
// it must not run on one of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "msgchannel/base_client.h"
#include "msgchannel/socket.h"
#include "packages/base/context.h"

namespace vumo::msgchannel {

class TcpClient;

// Called with a new client before its read task starts, so that the listeners it adds see
// every message from the first one on.
using ClientSetup = std::function<void(TcpClient&)>;

class TcpClient final : public BaseClient {
 public:
  // Use NewTcpClient or DialTcp.
  TcpClient(UniqueFd conn, Duration heartbeatInterval, Duration heartbeatWait);
  ~TcpClient() override;

  // Writes one frame: the 4-byte length, then the envelope, as two writes under the
  // connection's write lock so that concurrent frames never interleave. An envelope that
  // cannot be encoded is refused before the lock is taken and nothing is written.
  Error WritePacket(const PacketBase& packet) override;

  // Appends a listener called once, with this client, when the connection closes.
  void AddDisconnectListener(std::function<void(TcpClient&)> fn);

  const std::string& LocalAddr() const { return sock_.LocalAddr(); }
  const std::string& RemoteAddr() const { return sock_.RemoteAddr(); }

 private:
  friend std::unique_ptr<TcpClient> NewTcpClient(UniqueFd, int, int, const ParserMap&,
                                                 const ClientSetup&);
  void start(const ParserMap& parserMap, const ClientSetup& setup);
  Error DoClose() override;
  void readLoop();

  Socket sock_;
  std::mutex writeMu_;  // one frame at a time on the wire
  std::string frame_;   // the frame being written; guarded by writeMu_
  std::thread reader_;
};

// A running client on a connected socket. intervalSec and waitSec are whole seconds; an
// interval of 0 or less disables heartbeats. Listeners added after this returns miss what
// arrived before them; `setup` adds them in time.
std::unique_ptr<TcpClient> NewTcpClient(UniqueFd conn, int intervalSec, int waitSec,
                                        const ParserMap& parserMap, const ClientSetup& setup = {});

// Connects to host:port (an IPv6 literal in brackets or not), honouring `ctx` and with no
// other time limit, and returns a running client. A dial failure is returned unchanged.
Result<std::unique_ptr<TcpClient>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           int intervalSec, int waitSec, const ParserMap& parserMap,
                                           const ClientSetup& setup = {});

}  // namespace vumo::msgchannel
