/*
 * Provides stream sockets for the message channel: dialing, listening, accepting, and reads and
 * writes that another thread can end with Close. DialTcpFd and Accept produce connected
 * descriptors in blocking mode, and Socket takes ownership of the one it is given. Socket counts
 * the calls in progress under mu_, so Close can shut the connection down at once while the
 * descriptor itself lives until the last call is done. Connecting and accepting wait on the
 * context as well as the socket, but the name lookup does not.
 */
#include "msgchannel/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vumo::msgchannel {
namespace {

// Fits resolver messages into the middle of an error text: "Name or service not known" becomes
// "name or service not known".
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "ip:port" of a socket address; empty for anything but IPv4 and IPv6.
std::string SockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return JoinHostPort(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return JoinHostPort(ip, ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string RemoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// A failed query counts as not TCP, so the Socket constructor labels such a descriptor "unix".
bool IsTcp(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

// Frames are written as soon as they are complete; waiting to coalesce small writes would
// delay every request and heartbeat.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until `fd` polls for `events` or `ctx` ends. Returns ctx.Err() in the latter case.
Error PollOrDone(const Context& ctx, int fd, short events) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The context is tested first, so its end wins even when the socket became ready in the same
    // poll.
    if (ctx.Done()) return ctx.Err();
    if (r < 0) return Errorf("poll: {}", ErrnoText(errno));
    // Error and hang-up events count as ready too; the caller learns the actual error from its
    // next call on the socket.
    if (p[0].revents) return {};
  }
}

// Turns "[::1]" into "::1", since getaddrinfo expects the bare address; JoinHostPort puts the
// brackets back for display.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 80 give "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The address texts are read once here because error messages still need them after the descriptor
// is closed.
Socket::Socket(UniqueFd fd) : fd_(fd.release()) {
  net_ = IsTcp(fd_) ? "tcp" : "unix";
  local_ = LocalText(fd_);
  remote_ = RemoteText(fd_);
}

// Closes without looking at users_, so no Read or Write may still be running on another thread.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Each successful Acquire needs one Release. While users_ is above zero, Close leaves fd_ open, so
// the kernel cannot give its number to another file in the middle of a call.
bool Socket::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

// The last call to finish after Close closes the descriptor, and -1 keeps the destructor from
// closing it again. The result tells the caller whether Close has happened.
bool Socket::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return closed_;
}

Error Socket::OpError(const char* op, int errnum) const {
  return Errorf("{} {} {}->{}: {}: {}", op, net_, local_, remote_, op, ErrnoText(errnum));
}

Error Socket::ClosedError(const char* op) const {
  return Errorf("{} {} {}->{}: use of closed network connection", op, net_, local_, remote_);
}

template <typename Call>
Result<size_t> Socket::Io(const char* op, Call call) {
  if (!Acquire()) return ClosedError(op);
  ssize_t r;
  do {
    r = call(fd_);
  } while (r < 0 && errno == EINTR);
  // Saved before Release, whose lock and close could overwrite errno.
  int errnum = errno;
  bool closed = Release();
  // A call ended by our own Close (a read that then sees the end of the stream, a write
  // that fails) reports the close, not what the shut-down socket said.
  if (r <= 0 && closed) return ClosedError(op);
  if (r < 0) return OpError(op, errnum);
  return static_cast<size_t>(r);
}

Result<size_t> Socket::Read(char* buf, size_t n) {
  return Io("read", [&](int fd) { return ::read(fd, buf, n); });
}

Result<size_t> Socket::Write(const char* buf, size_t n, bool more) {
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE.
  // MSG_MORE tells the kernel that more data follows, so it may hold back a partial segment. The
  // count returned can be less than n.
  return Io("write",
            [&](int fd) { return ::send(fd, buf, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0)); });
}

// The shutdown is what wakes calls blocked in read or send; closing the descriptor alone would not
// reliably do so. With calls in progress the final close is left to Release, and a second Close
// returns no error.
Error Socket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  Error err;
  // A peer that already reset the connection leaves nothing to shut down.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) err = OpError("shutdown", errno);
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

// Tries the resolved addresses in order and returns the first that connects. If none does, the
// first failure is reported, while the end of the context stops the whole attempt.
Result<UniqueFd> DialTcpFd(const Context& ctx, const std::string& hostIn, int port) {
  std::string host = StripBrackets(hostIn);
  std::string addr = JoinHostPort(host, port);
  // Tested before the lookup, because getaddrinfo blocks and cannot be interrupted through the
  // context.
  if (ctx.Done()) return Wrapf(ctx.Err(), "dial tcp {}: {}", addr, ctx.Err().message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(gai_strerror(rc));
    return Errorf("dial tcp: lookup {}: {}", host, text);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  Error first;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    std::string target = SockaddrText(ai->ai_addr);
    // Non-blocking, so that connect returns at once and PollOrDone can wait for the connection and
    // the context together.
    UniqueFd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      if (!first) first = Errorf("dial tcp {}: socket: {}", target, ErrnoText(errno));
      continue;
    }
    int err = 0;
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
      } else {
        if (Error e = PollOrDone(ctx, fd.get(), POLLOUT)) {
          if (ctx.Done()) return Wrapf(e, "dial tcp {}: {}", target, e.message());
          return Errorf("dial tcp {}: {}", target, e.message());
        }
        // Becoming writable only means that the attempt has finished; SO_ERROR holds its outcome,
        // with 0 for success.
        socklen_t len = sizeof err;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      if (!first) first = Errorf("dial tcp {}: connect: {}", target, ErrnoText(err));
      continue;
    }
    // Back to blocking mode, because Socket::Io does not wait on EAGAIN and would return it as an
    // error.
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    SetNoDelay(fd.get());
    return fd;
  }
  if (!first) first = Errorf("dial tcp {}: no address", addr);
  return first;
}

// Binds only the first address the lookup yields. An empty host together with AI_PASSIVE means the
// wildcard address.
Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& hostIn, int port) {
  std::string host = StripBrackets(hostIn);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Errorf("listen tcp: lookup {}: {}", host, LowerFirst(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  std::string addr = JoinHostPort(host, port);
  UniqueFd fd(socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Errorf("listen tcp {}: socket: {}", addr, ErrnoText(errno));
  int one = 1;
  // Allows a restarted process to bind the port while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
    return Errorf("listen tcp {}: bind: {}", addr, ErrnoText(errno));
  }
  if (listen(fd.get(), 128) != 0)
    return Errorf("listen tcp {}: listen: {}", addr, ErrnoText(errno));
  // Port 0 lets the kernel choose a free port, so the real number is read back from the bound
  // socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), host, bound));
}

Result<UniqueFd> TcpListener::Accept(const Context& ctx) {
  for (;;) {
    if (Error e = PollOrDone(ctx, fd_.get(), POLLIN)) {
      return Wrapf(e, "accept tcp {}: {}", Addr(), e.message());
    }
    // The listening socket is non-blocking, so this cannot hang if the connection has vanished
    // since the poll. On Linux the accepted socket does not inherit that mode and is blocking.
    UniqueFd conn(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      SetNoDelay(conn.get());
      return conn;
    }
    // The pending connection may have gone away between poll and accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    return Errorf("accept tcp {}: {}", Addr(), ErrnoText(errno));
  }
}

}  // namespace vumo::msgchannel
