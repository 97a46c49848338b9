/*
 * Replaces the nothrow forms of operator new and new[] so that a test can make one allocation of a
 * chosen size fail. It also reads a socket's bound port, receive time-out and TCP no-delay flag
 * through the system's own calls.
 */
#include "socket_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <new>

namespace {
// Zero means no failure is armed.
std::atomic<size_t> failing_size{0};

bool should_fail(size_t size) {
  size_t armed = failing_size.load();
  // The exchange disarms the failure as it fires, so exactly one matching allocation fails, even
  // if two threads reach it.
  return armed != 0 && size == armed && failing_size.compare_exchange_strong(armed, 0);
}
}  // namespace

// The nothrow forms do what the library's own do, unless a failure is armed.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (should_fail(size)) return nullptr;
  try {
    // Any other size goes to the throwing form, and its failure is turned into nullptr.
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (should_fail(size)) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace probe {

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool fd_is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

long receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t length = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length) != 0) return -1;
  // Converts the timeval to milliseconds, so {0, 200000} gives 200.
  return (long)tv.tv_sec * 1000 + (long)tv.tv_usec / 1000;
}

int no_delay(int fd) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
  return value != 0 ? 1 : 0;
}

void shrink_send_buffer(int fd) {
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

void fail_nothrow_allocation_of(size_t size) { failing_size = size; }

}  // namespace probe
