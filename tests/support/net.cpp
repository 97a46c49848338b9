/*
 * Loopback socket helpers for tests. bound_socket and bound_port give a bound socket and its port,
 * and free_tcp_port and UdpListener build on them. recv_exact, recv_for and recv_until all run
 * recv_loop. They differ only in the stop test, the cap on each recv, and whether reaching the
 * deadline sets timed_out. Each waits through wait_fd under one Deadline and records how it ended
 * in a RecvInfo. UniqueFd owns one descriptor and closes it on reset and on destruction.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd_wait.h"

namespace qxtest {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is cast to 16 bits, and port 0 lets bind pick one.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Returns the local port `fd` is bound to, or 0.
int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Opens a socket of `type` bound to 127.0.0.1:`port`; -1 on failure.
int bound_socket(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shared read loop: appends to `out` until `done(out)` holds, EOF, error or
// the deadline. `want` caps each recv so exact reads never over-read.
template <typename Done, typename Want>
void recv_loop(int fd, const Deadline& deadline, std::string& out,
               RecvInfo& info, bool timeout_is_error, Done done, Want want) {
  char buf[4096];
  // done is tested before each wait, so a call whose condition already holds reads nothing.
  while (!done(out)) {
    WaitResult w = wait_fd(fd, POLLIN, deadline);
    if (w == WaitResult::kTimeout) {
      info.timed_out = timeout_is_error;
      return;
    }
    if (w != WaitResult::kReady) {
      info.error = EBADF;  // poll() itself failed: fd is unusable
      return;
    }
    // Example: recv_exact with n = 10 after 6 bytes caps this recv at 4, so bytes past the tenth
    // stay queued for the next read.
    size_t cap = want(out);
    if (cap > sizeof buf) cap = sizeof buf;
    // MSG_DONTWAIT means that a readiness report with no data gives EAGAIN, and the loop simply
    // waits again.
    ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      info.eof = true;
      return;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      info.error = errno;
      return;
    }
  }
}

}  // namespace

int free_tcp_port() {
  int fd = bound_socket(SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

int connect_to(int port, int ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS is the usual answer of a non-blocking connect. Any other error fails at once.
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    // Non-blocking connect: wait for writability, then read the outcome.
    if (wait_fd(fd, POLLOUT, Deadline(ms)) != WaitResult::kReady) {
      ::close(fd);
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the connect result. For example, ECONNREFUSED is
    // reported when nothing listens on the port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& data, int ms) {
  Deadline deadline(ms);
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT lets a full
    // buffer return EAGAIN, so wait_fd can apply the deadline. A partial send only advances sent.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    if (wait_fd(fd, POLLOUT, deadline) != WaitResult::kReady) return false;
  }
  return true;
}

std::string recv_exact(int fd, size_t n, int ms, RecvInfo* info) {
  std::string out;
  // The outcome is collected locally so that info may be null. It is copied out at the end.
  RecvInfo local;
  recv_loop(
      fd, Deadline(ms), out, local, true,
      [n](const std::string& s) { return s.size() >= n; },
      [n](const std::string& s) { return n - s.size(); });
  if (info) *info = local;
  return out;
}

std::string recv_for(int fd, int ms, RecvInfo* info) {
  std::string out;
  RecvInfo local;
  // done is always false, so only the deadline, EOF or an error end the loop. timeout_is_error is
  // false, so the deadline leaves timed_out unset.
  recv_loop(
      fd, Deadline(ms), out, local, false,
      [](const std::string&) { return false; },
      [](const std::string&) { return size_t{4096}; });
  if (info) *info = local;
  return out;
}

std::string recv_until(int fd, const std::string& marker, int ms,
                       RecvInfo* info) {
  std::string out;
  RecvInfo local;
  recv_loop(
      fd, Deadline(ms), out, local, true,
      [&marker](const std::string& s) {
        // Searches the whole buffer each time, so a marker split across two reads is still found.
        return s.find(marker) != std::string::npos;
      },
      [](const std::string&) { return size_t{4096}; });
  if (info) *info = local;
  return out;
}

void reset_close(int fd) {
  if (fd < 0) return;
  linger lg{};
  lg.l_onoff = 1;
  // Lingering on with a zero time makes close discard unsent data and send a reset.
  lg.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // reset closes the current fd only after other has handed over its own.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UdpListener::UdpListener(int port) {
  fd_ = bound_socket(SOCK_DGRAM, port);
  // port_ stays 0 when the socket could not be created or bound.
  if (fd_ >= 0) port_ = bound_port(fd_);
}

UdpListener::~UdpListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpListener::recv_datagram(std::string& out, int ms) {
  if (fd_ < 0) return false;
  Deadline deadline(ms);
  char buf[65536];
  for (;;) {
    if (wait_fd(fd_, POLLIN, deadline) != WaitResult::kReady) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // n == 0 is an empty datagram and counts as received, unlike in recv_loop where 0 means EOF.
    if (n >= 0) {
      out.assign(buf, static_cast<size_t>(n));
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

}  // namespace qxtest
