/*
 * Plays scripted TCP conversations for tests. The peer listens on an IPv4 address and runs an
 * accept thread; each accepted connection gets a Conn record and its own thread, where a
 * ConnRunner works through the Script chosen by the connection's accept order, reading, sending,
 * pausing or closing step by step. Every byte the runner reads is appended to the Conn under mu_
 * with a cv_ notification, which is what the test-side wait_ methods sleep on; step failures are
 * collected as text for check(). Shutdown goes through one wake pipe that every wait in the accept
 * and connection threads also watches, so the destructor can end all of them and then join.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "support/fd_wait.h"

namespace qxtest {

// ---- Script ---------------------------------------------------------------

Script& Script::add(Step step) {
  // Returning the script itself lets steps chain, as in expect(...).send(...).read_for(...).
  steps_.push_back(std::move(step));
  return *this;
}

Script& Script::expect(std::string bytes, int ms) {
  Step s;
  s.kind = Step::Kind::kExpect;
  s.bytes = std::move(bytes);
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::read_at_least(size_t count, int ms) {
  Step s;
  s.kind = Step::Kind::kReadAtLeast;
  s.count = count;
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::read_until(std::string marker, int ms) {
  Step s;
  s.kind = Step::Kind::kReadUntil;
  s.bytes = std::move(marker);
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::read_for(int ms) {
  Step s;
  s.kind = Step::Kind::kReadFor;
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::send(std::string bytes, int ms) {
  Step s;
  s.kind = Step::Kind::kSend;
  s.bytes = std::move(bytes);
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::send_pieces(std::vector<std::string> pieces, int gap_ms) {
  Step s;
  s.kind = Step::Kind::kSendPieces;
  s.pieces = std::move(pieces);
  s.gap_ms = gap_ms;
  // The runner gives each piece its own Deadline of this many ms and pauses gap_ms between pieces,
  // not before the first.
  s.ms = kStepTimeoutMs;
  return add(std::move(s));
}

Script& Script::pause(int ms) {
  Step s;
  s.kind = Step::Kind::kPause;
  s.ms = ms;
  return add(std::move(s));
}

Script& Script::close(int drain_ms) {
  Step s;
  s.kind = Step::Kind::kClose;
  // For kClose, ms is the time spent draining input after the FIN is sent.
  s.ms = drain_ms;
  return add(std::move(s));
}

Script& Script::reset() {
  Step s;
  s.kind = Step::Kind::kReset;
  return add(std::move(s));
}

Script& Script::wait_for_close(int ms) {
  Step s;
  s.kind = Step::Kind::kWaitForClose;
  s.ms = ms;
  return add(std::move(s));
}

// ---- Connection state -----------------------------------------------------

// Shared between the connection's thread and the test thread. Every field
// except `thread` is guarded by ScriptedPeer::mu_; `thread` is only touched
// by the accept thread (which creates it) and the destructor (which joins).
struct ScriptedPeer::Conn {
  // Every byte read on this connection by any step, including bytes read after the script has
  // finished.
  std::string received;
  // Set once the steps stopped, whether they all succeeded, one failed or the peer shut down.
  bool done = false;
  // Set when recv returned 0 or a hard error.
  bool peer_closed = false;
  std::thread thread;
};

// Plays one script on one accepted socket. Owns the socket and closes it.
class ConnRunner {
 public:
  // wake_fd_ is the read end of the peer's wake pipe, the same for every runner; once the
  // destructor writes its byte, waits that watch it return kWoken.
  ConnRunner(ScriptedPeer& peer, ScriptedPeer::Conn* conn, size_t index,
             int fd)
      : peer_(peer), conn_(conn), index_(index), fd_(fd),
        wake_fd_(peer.wake_fds_[0]) {}

  ~ConnRunner() { close_fd(); }

  // Runs the steps, marks the connection done, then keeps recording until
  // the other side closes or the ScriptedPeer shuts down.
  void run(const Script& script) {
    const std::vector<Step>& steps = script.steps();
    for (size_t i = 0; i < steps.size(); ++i) {
      // A false result stops the script; a failure has already been recorded, and later steps are
      // not run.
      if (!run_step(steps[i], i)) break;
    }
    mark_done();
    // Reading on after the script keeps received() and peer_closed() up to date for bytes or a
    // close that come later.
    record_until_end();
  }

 private:
  enum class Read { kData, kEof, kError, kTimeout, kStopped };

  // Returns false when the script must not go on (failure or shutdown).
  bool run_step(const Step& step, size_t i) {
    // fd_ is -1 after a kClose or kReset step, so any step after those fails here.
    if (fd_ < 0) return failed(i, "socket already closed by an earlier step");
    switch (step.kind) {
      case Step::Kind::kExpect: return expect(step, i);
      case Step::Kind::kReadAtLeast: return read_at_least(step, i);
      case Step::Kind::kReadUntil: return read_until(step, i);
      case Step::Kind::kReadFor: return read_for(step);
      case Step::Kind::kSend: return send(step.bytes, Deadline(step.ms), i);
      case Step::Kind::kSendPieces: return send_pieces(step, i);
      case Step::Kind::kPause: return pause(step.ms);
      case Step::Kind::kClose: return close_orderly(step.ms);
      case Step::Kind::kReset: return reset();
      case Step::Kind::kWaitForClose: return wait_for_close(step, i);
    }
    return failed(i, "unknown step");
  }

  bool expect(const Step& step, size_t i) {
    Deadline deadline(step.ms);
    const std::string& want = step.bytes;
    std::string got;
    while (got.size() < want.size()) {
      // Asking only for the bytes still missing keeps input beyond `want` for the next step; with
      // want "HELLO" and got "HE", at most 3 bytes are read.
      Read r = read_some(got, want.size() - got.size(), deadline);
      if (r == Read::kStopped) return false;
      if (r != Read::kData) {
        return failed(i, "expect \"" + printable(want) + "\": " + why(r) +
                             " after \"" + printable(got) + "\"");
      }
      // Checking the prefix after each read fails at the first wrong chunk instead of waiting for
      // the deadline: want "OK\r\n", got "ER" fails at once.
      if (want.compare(0, got.size(), got) != 0) {
        return failed(i, "expect \"" + printable(want) + "\": got \"" +
                             printable(got) + "\"");
      }
    }
    return true;
  }

  bool read_at_least(const Step& step, size_t i) {
    Deadline deadline(step.ms);
    std::string got;
    while (got.size() < step.count) {
      // One recv may go past `count`; the extra bytes belong to this step and are not seen by the
      // next one, though they stay in the record.
      Read r = read_some(got, 4096, deadline);
      if (r == Read::kStopped) return false;
      if (r != Read::kData) {
        return failed(i, "read_at_least " + std::to_string(step.count) +
                             ": " + why(r) + " after " +
                             std::to_string(got.size()) + " bytes");
      }
    }
    return true;
  }

  bool read_until(const Step& step, size_t i) {
    Deadline deadline(step.ms);
    std::string got;
    // As with read_at_least, bytes after the marker that came in the same recv are consumed by
    // this step.
    while (got.find(step.bytes) == std::string::npos) {
      Read r = read_some(got, 4096, deadline);
      if (r == Read::kStopped) return false;
      if (r != Read::kData) {
        return failed(i, "read_until \"" + printable(step.bytes) + "\": " +
                             why(r) + " after \"" + printable(got) + "\"");
      }
    }
    return true;
  }

  bool read_for(const Step& step) {
    Deadline deadline(step.ms);
    std::string got;
    for (;;) {
      Read r = read_some(got, 4096, deadline);
      if (r == Read::kStopped) return false;
      // read_for cannot fail; only shutdown stops the script here.
      if (r != Read::kData) return true;  // timeout, EOF or error all end it
    }
  }

  bool send_pieces(const Step& step, size_t i) {
    for (size_t k = 0; k < step.pieces.size(); ++k) {
      if (k > 0 && !pause(step.gap_ms)) return false;
      if (!send(step.pieces[k], Deadline(step.ms), i)) return false;
    }
    return true;
  }

  bool send(const std::string& bytes, const Deadline& deadline, size_t i) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE to
      // the test; MSG_DONTWAIT keeps the wait bounded by wait_fd and the deadline.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      // EAGAIN means the send buffer is full; that case and a zero-byte send fall through to
      // waiting for POLLOUT.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return failed(i, std::string("send: ") + std::strerror(errno) +
                             " after " + std::to_string(sent) + " bytes");
      }
      // Shutdown ends the step without recording a failure.
      WaitResult w = wait_fd(fd_, POLLOUT, deadline, wake_fd_);
      if (w == WaitResult::kWoken) return false;
      if (w != WaitResult::kReady) {
        return failed(i, "send: timed out after " + std::to_string(sent) +
                             " of " + std::to_string(bytes.size()) + " bytes");
      }
    }
    return true;
  }

  // Sleeps for `ms` unless shut down first; false on shutdown.
  bool pause(int ms) {
    // The wake pipe serves as a timer: it becomes readable only at shutdown, so kTimeout means the
    // full pause elapsed.
    WaitResult w = wait_fd(wake_fd_, POLLIN, Deadline(ms));
    return w == WaitResult::kTimeout;
  }

  // Sends FIN, then reads briefly so unread input does not turn the close
  // into a reset, then closes.
  bool close_orderly(int drain_ms) {
    ::shutdown(fd_, SHUT_WR);
    Deadline deadline(drain_ms);
    std::string got;
    Read r = Read::kData;
    while (r == Read::kData) r = read_some(got, 4096, deadline);
    close_fd();
    // Only shutdown stops the script; a drain timeout or a peer error still counts as a closed
    // connection.
    return r != Read::kStopped;
  }

  bool reset() {
    reset_close(fd_);
    // Later steps then fail with "socket already closed", and close_fd() does nothing more.
    fd_ = -1;
    return true;
  }

  bool wait_for_close(const Step& step, size_t i) {
    Deadline deadline(step.ms);
    std::string got;
    for (;;) {
      Read r = read_some(got, 4096, deadline);
      if (r == Read::kStopped) return false;
      // A connection error such as a reset counts as closed, like an orderly EOF.
      if (r == Read::kEof || r == Read::kError) return true;
      if (r == Read::kTimeout) {
        return failed(i, "wait_for_close: still open after " +
                             std::to_string(step.ms) + " ms");
      }
    }
  }

  // Reads at most `cap` bytes (one recv) into `got` and the record.
  Read read_some(std::string& got, size_t cap, const Deadline& deadline) {
    // The wait watches both the socket and the wake pipe, so shutdown interrupts any read.
    WaitResult w = wait_fd(fd_, POLLIN, deadline, wake_fd_);
    if (w == WaitResult::kWoken) return Read::kStopped;
    if (w == WaitResult::kTimeout) return Read::kTimeout;
    if (w == WaitResult::kError) return Read::kError;
    char buf[4096];
    // expect() may pass a remaining count above the buffer size; one recv reads at most 4096
    // bytes.
    if (cap > sizeof buf) cap = sizeof buf;
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      // `got` is the step's own copy; record() stores the same bytes under mu_ for the test
      // thread.
      peer_.record(conn_, buf, static_cast<size_t>(n));
      return Read::kData;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Nothing is appended; callers recheck their condition and wait again.
      return Read::kData;  // spurious wakeup: let the caller loop
    }
    // Whatever remains, 0 bytes or a hard error, is the end of the connection.
    mark_peer_closed();
    return n == 0 ? Read::kEof : Read::kError;
  }

  void record_until_end() {
    if (fd_ < 0) return;
    // INT_MAX ms is the longest wait the deadline can hold; EOF, error or shutdown is what ends
    // the loop.
    Deadline forever(INT_MAX);  // ended by EOF or by the shutdown wake-up
    std::string got;
    while (read_some(got, 4096, forever) == Read::kData) got.clear();
  }

  static std::string why(Read r) {
    switch (r) {
      case Read::kEof: return "peer closed";
      case Read::kError: return "connection error";
      case Read::kTimeout: return "timed out";
      default: return "stopped";
    }
  }

  bool failed(size_t step, const std::string& what) {
    // Records the connection index, the step index and the message; the step's false result then
    // stops the script.
    peer_.fail(index_, step, what);
    return false;
  }

  void mark_done() {
    std::lock_guard<std::mutex> lock(peer_.mu_);
    conn_->done = true;
    peer_.cv_.notify_all();
  }

  void mark_peer_closed() {
    std::lock_guard<std::mutex> lock(peer_.mu_);
    conn_->peer_closed = true;
    peer_.cv_.notify_all();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  ScriptedPeer& peer_;
  ScriptedPeer::Conn* conn_;
  size_t index_;
  int fd_;
  int wake_fd_;
};

// ---- ScriptedPeer ---------------------------------------------------------

ScriptedPeer::ScriptedPeer(Script for_every) : otherwise_(std::move(for_every)) {
  start();
}

// Keys are accept-order indices from 0; with {1: s}, connection 1 plays s and connections 0 and 2
// play `otherwise`.
ScriptedPeer::ScriptedPeer(std::map<size_t, Script> per_connection,
                           Script otherwise)
    : per_connection_(std::move(per_connection)),
      otherwise_(std::move(otherwise)) {
  start();
}

ScriptedPeer::ScriptedPeer(const std::string& address, int port, Script for_every)
    : otherwise_(std::move(for_every)), address_(address), port_(port) {
  start();
}

ScriptedPeer::~ScriptedPeer() {
  // This byte makes the wake pipe readable, which ends the waits of the accept thread and of every
  // connection thread.
  if (wake_fds_[1] >= 0) {
    char c = 1;
    ssize_t n = ::write(wake_fds_[1], &c, 1);
    (void)n;  // a pipe with room for one byte cannot fail here
  }
  // Joining the acceptor first guarantees no Conn is added while the loop below iterates.
  if (acceptor_.joinable()) acceptor_.join();
  // The accept thread is gone, so conns_ no longer changes.
  for (auto& conn : conns_) {
    // These joins run without mu_, because the runners still lock mu_ to record and to mark
    // themselves done.
    if (conn->thread.joinable()) conn->thread.join();
  }
  // The listening socket is closed only after the accept thread, which polls it, has ended.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedPeer::start() {
  // When any setup step fails, listen_fd_ stays -1 and no accept thread starts.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port_);
  // port_ holds the requested port only until here; it stays 0 if any later step fails, and a
  // request for 0 becomes the kernel-chosen port read back by getsockname.
  port_ = 0;
  socklen_t len = sizeof addr;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after listen_fd_ and port_ are final.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ScriptedPeer::accept_loop() {
  Deadline forever(INT_MAX);  // ended by the shutdown wake-up
  for (;;) {
    WaitResult w = wait_fd(listen_fd_, POLLIN, forever, wake_fds_[0]);
    // Shutdown or an error on the listening socket ends accepting; other results wait again.
    if (w == WaitResult::kWoken || w == WaitResult::kError) return;
    if (w != WaitResult::kReady) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // e.g. the client already gave up
    // The new thread starts while mu_ is held, so its index always equals its position in conns_
    // and received(i) is the i-th accepted connection.
    std::lock_guard<std::mutex> lock(mu_);
    size_t index = conns_.size();
    conns_.push_back(std::make_unique<Conn>());
    Conn* conn = conns_.back().get();
    conn->thread = std::thread([this, conn, index, fd] {
      // The script is held by reference into per_connection_ or otherwise_, which live as long as
      // the peer and are only read by the threads.
      serve(conn, index, fd, script_for(index));
    });
    cv_.notify_all();
  }
}

void ScriptedPeer::serve(Conn* conn, size_t index, int fd,
                         const Script& script) {
  ConnRunner runner(*this, conn, index, fd);
  runner.run(script);
}

const Script& ScriptedPeer::script_for(size_t index) const {
  auto it = per_connection_.find(index);
  return it != per_connection_.end() ? it->second : otherwise_;
}

void ScriptedPeer::fail(size_t index, size_t step, const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back("conn " + std::to_string(index) + " step " +
                      std::to_string(step) + " " + what);
}

void ScriptedPeer::record(Conn* conn, const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  conn->received.append(data, n);
  cv_.notify_all();
}

size_t ScriptedPeer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

std::string ScriptedPeer::received(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index not yet accepted gives an empty string rather than an error.
  return i < conns_.size() ? conns_[i]->received : std::string();
}

bool ScriptedPeer::peer_closed(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return i < conns_.size() && conns_[i]->peer_closed;
}

bool ScriptedPeer::wait_for_connections(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // On timeout wait_for returns the predicate's last value, so this is false only if fewer than n
  // connections arrived.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return conns_.size() >= n; });
}

bool ScriptedPeer::wait_done(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // With no connections at all this holds at once.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (const auto& conn : conns_) {
      if (!conn->done) return false;
    }
    return true;
  });
}

bool ScriptedPeer::wait_for_received(size_t i, const std::string& substring,
                                     int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // A connection not yet accepted keeps the wait going until it arrives or time runs out.
    return i < conns_.size() &&
           conns_[i]->received.find(substring) != std::string::npos;
  });
}

std::vector<std::string> ScriptedPeer::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

::testing::AssertionResult ScriptedPeer::check() const {
  std::vector<std::string> all = failures();
  if (all.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  result << all.size() << " scripted peer failure(s):";
  for (const std::string& f : all) result << "\n  " << f;
  return result;
}

std::string ScriptedPeer::frame(char tag, const std::string& payload) {
  char header[32];
  // Six zero-padded decimal digits give the length of tag plus payload, then the tag, then the
  // payload: frame('M', "hi") is "000003Mhi". A length above 999999 takes more digits.
  std::snprintf(header, sizeof header, "%06zu", payload.size() + 1);
  return std::string(header) + tag + payload;
}

}  // namespace qxtest
