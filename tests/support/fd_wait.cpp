/*
 * Deadline holds one steady-clock end point. wait_fd polls against it and wait_pipe_holds samples
 * a pipe's fill level until it passes. printable escapes bytes for failure messages. Because the
 * clock is steady, changes to wall-clock time do not stretch or cut a wait.
 */
#include "support/fd_wait.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace qxtest {

Deadline::Deadline(int ms)
    : end_(std::chrono::steady_clock::now() +
           std::chrono::milliseconds(ms > 0 ? ms : 0)) {}

int Deadline::remaining_ms() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  end_ - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  // Clamped because poll takes its timeout as an int.
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

bool Deadline::expired() const {
  return std::chrono::steady_clock::now() >= end_;
}

WaitResult wait_fd(int fd, short events, const Deadline& deadline,
                   int wake_fd) {
  for (;;) {
    // Rebuilt on each pass because poll overwrites revents.
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    nfds_t n = wake_fd >= 0 ? 2 : 1;
    // Round the timeout up by one ms so we never spin on a sub-ms remainder.
    int timeout = deadline.expired() ? 0 : deadline.remaining_ms() + 1;
    int rc = ::poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    // The wake fd is checked first, so a wake-up wins even when fd became ready in the same poll.
    if (n == 2 && fds[1].revents != 0) return WaitResult::kWoken;
    // POLLNVAL means fd is not an open descriptor. It is reported as an error, not as ready.
    if (fds[0].revents & POLLNVAL) return WaitResult::kError;
    if (fds[0].revents != 0) return WaitResult::kReady;
    // With no event, the loop polls again until the deadline has truly passed, so a poll that
    // returns early does not end the wait.
    if (deadline.expired()) return WaitResult::kTimeout;
  }
}

bool wait_pipe_holds(int fd, int bytes, const Deadline& deadline) {
  for (;;) {
    int queued = 0;
    // FIONREAD gives the count of unread bytes. It is sampled every 10 ms.
    if (::ioctl(fd, FIONREAD, &queued) != 0) return false;
    if (queued >= bytes) return true;
    if (deadline.expired()) return false;
    ::usleep(10000);
  }
}

std::string printable(const std::string& bytes, size_t max) {
  std::string out;
  size_t n = bytes.size() < max ? bytes.size() : max;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Example: 300 bytes with max 200 give 200 escaped bytes followed by "...(300 bytes)".
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace qxtest
