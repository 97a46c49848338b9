// Loopback networking helpers for tests: free ports, client sockets with
// bounded reads/writes, and a UDP listener. Everything binds or connects to
// 127.0.0.1 only. All sockets are created close-on-exec so child processes
// started by a test never hold a test's connection open.
#pragma once

#include <cstddef>
#include <string>

namespace qxtest {

// Binds a TCP socket to 127.0.0.1:0, reads the port the kernel chose and
// closes it. Returns 0 on failure. The port is only very likely to still be
// free when the caller uses it.
int free_tcp_port();

// Connects a TCP socket to 127.0.0.1:`port`, waiting at most `ms`.
// Returns the connected fd (blocking mode, close-on-exec; the caller owns it
// and must close it) or -1 on failure or timeout.
int connect_to(int port, int ms = 2000);

// How a bounded receive ended. At most one of eof / error / timed_out is set;
// none is set when the call got what it asked for.
struct RecvInfo {
  bool eof = false;        // the peer closed its side (recv returned 0)
  int error = 0;           // errno of a failed recv, e.g. ECONNRESET
  bool timed_out = false;  // the deadline passed first
};

// Writes all of `data` to `fd` within `ms`. Never raises SIGPIPE.
// Returns false on error or timeout (some of the data may already be sent).
bool send_all(int fd, const std::string& data, int ms = 5000);

// Reads exactly `n` bytes within `ms`. Returns what was read: shorter than n
// on EOF, error or timeout, as reported in `*info` when given.
std::string recv_exact(int fd, size_t n, int ms, RecvInfo* info = nullptr);

// Reads whatever arrives during `ms`, stopping early on EOF or error.
// Reaching the deadline is the normal end here and does not set timed_out.
std::string recv_for(int fd, int ms, RecvInfo* info = nullptr);

// Reads until the data read so far contains `marker` (may read past it),
// EOF, error or `ms` elapsed. Returns everything read.
std::string recv_until(int fd, const std::string& marker, int ms,
                       RecvInfo* info = nullptr);

// Sets SO_LINGER to 0 and closes `fd`, so the peer sees a reset (RST)
// instead of an orderly close. Ignores fd < 0.
void reset_close(int fd);

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; returns the fd (or -1).
  int release();
  // Closes the current fd (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_;
};

// A UDP socket bound to 127.0.0.1, for receiving datagrams a program sends.
class UdpListener {
 public:
  // Binds to 127.0.0.1:`port` (0: the kernel picks one). Check valid().
  explicit UdpListener(int port = 0);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // False if the socket could not be created or bound.
  bool valid() const { return fd_ >= 0; }
  // The bound port, or 0 if not valid.
  int port() const { return port_; }
  // Waits at most `ms` for one datagram and stores its payload in `out`.
  // Returns false on timeout or error (`out` is then left unchanged).
  bool recv_datagram(std::string& out, int ms);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qxtest
