#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "support/fd_wait.h"

namespace qxtest {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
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
void recv_loop(int fd, const Deadline& deadline, std::string& out, RecvInfo& info,
               bool timeout_is_error, Done done, Want want) {
  char buf[4096];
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
    size_t cap = want(out);
    if (cap > sizeof buf) cap = sizeof buf;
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
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  RecvInfo local;
  recv_loop(
      fd, Deadline(ms), out, local, true, [n](const std::string& s) { return s.size() >= n; },
      [n](const std::string& s) { return n - s.size(); });
  if (info) *info = local;
  return out;
}

std::string recv_for(int fd, int ms, RecvInfo* info) {
  std::string out;
  RecvInfo local;
  recv_loop(
      fd, Deadline(ms), out, local, false, [](const std::string&) { return false; },
      [](const std::string&) { return size_t{4096}; });
  if (info) *info = local;
  return out;
}

std::string recv_until(int fd, const std::string& marker, int ms, RecvInfo* info) {
  std::string out;
  RecvInfo local;
  recv_loop(
      fd, Deadline(ms), out, local, true,
      [&marker](const std::string& s) { return s.find(marker) != std::string::npos; },
      [](const std::string&) { return size_t{4096}; });
  if (info) *info = local;
  return out;
}

int unread_by_peer(int fd) {
  int unsent = 0;
  sockaddr_in mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return -1;
  }
  // The kernel shows each address as the hex of its 32 bits as stored, and
  // the port in host order. The other end's entry has the addresses swapped.
  char local[16], remote[16];
  snprintf(local, sizeof local, "%08X:%04X", (unsigned)theirs.sin_addr.s_addr,
           (unsigned)ntohs(theirs.sin_port));
  snprintf(remote, sizeof remote, "%08X:%04X", (unsigned)mine.sin_addr.s_addr,
           (unsigned)ntohs(mine.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    char slot[16], l[32], r[32], state[8];
    unsigned tx = 0, rx = 0;
    if (sscanf(line.c_str(), "%15s %31s %31s %7s %x:%x", slot, l, r, state, &tx, &rx) != 6)
      continue;
    if (std::string(l) == local && std::string(r) == remote) return unsent + (int)rx;
  }
  return -1;
}

bool wait_until_read_by_peer(int fd, int ms) {
  for (Deadline deadline(ms); !deadline.expired();) {
    if (unread_by_peer(fd) == 0 || wait_fd(fd, POLLIN, Deadline(0)) == WaitResult::kReady)
      return true;
    wait_fd(fd, POLLIN, Deadline(2));
  }
  return false;
}

void reset_close(int fd) {
  if (fd < 0) return;
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
    if (n >= 0) {
      out.assign(buf, static_cast<size_t>(n));
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

TcpListener::TcpListener(const std::string& address, int port) {
  sockaddr_in addr = loopback(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return;
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = bound_port(fd_);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept_one(int ms) {
  if (fd_ < 0) return -1;
  Deadline deadline(ms);
  for (;;) {
    if (wait_fd(fd_, POLLIN, deadline) != WaitResult::kReady) return -1;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return -1;
    }
  }
}

}  // namespace qxtest
