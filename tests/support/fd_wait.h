// Internal helpers shared by the support fixtures: deadlines and bounded
// poll() waits. Tests normally have no reason to include this directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qxtest {

// A point in steady time after which a wait gives up.
class Deadline {
 public:
  // Expires `ms` milliseconds from now (ms <= 0: already expired).
  explicit Deadline(int ms);
  // Milliseconds left, clamped to [0, INT_MAX]; suitable for poll().
  int remaining_ms() const;
  bool expired() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Result of wait_fd().
enum class WaitResult { kReady, kTimeout, kWoken, kError };

// Waits until `fd` reports one of `events` (POLLIN/POLLOUT), the deadline
// passes, or `wake_fd` (if >= 0) becomes readable. Retries on EINTR.
// POLLHUP/POLLERR on `fd` count as ready so the caller's read/write sees
// the condition itself.
WaitResult wait_fd(int fd, short events, const Deadline& deadline,
                   int wake_fd = -1);

// Waits until the pipe whose read end is `fd` holds at least `bytes` unread
// bytes, as a test sees a program's writes pile up in a pipe nobody reads.
// False when the deadline passes first or the level cannot be read.
bool wait_pipe_holds(int fd, int bytes, const Deadline& deadline);

// Makes bytes readable in failure messages: escapes control and non-ASCII
// bytes as \xNN (\r, \n, \t by name) and cuts after `max` input bytes.
std::string printable(const std::string& bytes, size_t max = 200);

}  // namespace qxtest
