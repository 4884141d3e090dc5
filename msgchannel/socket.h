// Stream sockets for the message channel: an owned descriptor, a connection that can be
// closed while other tasks are blocked in it, dialing with cancellation, and a loopback
// listener for the peer side (development edge, tests).
//
// Error texts follow the common network forms: "dial tcp 127.0.0.1:1: connect: connection
// refused", "read tcp 127.0.0.1:40000->127.0.0.1:9000: read: connection reset by peer",
// "write tcp ...: use of closed network connection".
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/posix.h"
#include "packages/base/result.h"

namespace vumo::msgchannel {

using vumo::UniqueFd;

// One connected stream socket shared by a reading task and writing tasks. Read and Write
// may run concurrently with each other and with Close. Close shuts the connection down
// both ways, so blocked calls return at once, and releases the descriptor when the last
// call in progress has returned: the number is never reused under a running call.
class Socket {
 public:
  explicit Socket(UniqueFd fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Up to `n` bytes; 0 when the peer has ended the stream.
  Result<size_t> Read(char* buf, size_t n);
  // Up to `n` bytes (never raises SIGPIPE). With `more`, the bytes may wait for the next
  // write to leave in the same segment.
  Result<size_t> Write(const char* buf, size_t n, bool more = false);
  // Returns an error only for a failure of the shutdown itself; once only.
  Error Close();

  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  // Holds the descriptor open for one call; false once closed.
  bool Acquire();
  // Ends that call; returns whether the socket has been closed meanwhile.
  bool Release();
  template <typename Call>
  Result<size_t> Io(const char* op, Call call);
  Error OpError(const char* op, int errnum) const;
  Error ClosedError(const char* op) const;

  std::mutex mu_;
  int fd_;
  int users_ = 0;        // calls in progress; guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::string net_;      // "tcp" or "unix"
  std::string local_;
  std::string remote_;
};

// "host:port", with an IPv6 literal host in square brackets.
std::string JoinHostPort(const std::string& host, int port);

// Connects to host:port, waiting as long as the connection takes unless `ctx` ends first.
// The socket is returned in blocking mode with TCP_NODELAY set.
Result<UniqueFd> DialTcpFd(const Context& ctx, const std::string& host, int port);

// A listening TCP socket (loopback by default) for the accepting side of the channel.
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host = "127.0.0.1",
                                                     int port = 0);
  // The bound port (useful after listening on port 0).
  int Port() const { return port_; }
  std::string Addr() const { return JoinHostPort(host_, port_); }
  // Waits for one connection unless `ctx` ends first. The socket has TCP_NODELAY set.
  Result<UniqueFd> Accept(const Context& ctx);

 private:
  TcpListener(UniqueFd fd, std::string host, int port)
      : fd_(std::move(fd)), host_(std::move(host)), port_(port) {}
  UniqueFd fd_;
  std::string host_;
  int port_;
};

}  // namespace vumo::msgchannel
