// ScriptedPeer: a loopback TCP server that plays a fixed script of reads and
// writes on every connection it accepts, recording every byte it receives.
// Steps are plain bytes, so it serves length-framed protocols and HTTP alike.
//
//   qxtest::ScriptedPeer peer(qxtest::Script()
//                                 .expect(qxtest::ScriptedPeer::frame('M', "hi"))
//                                 .send("...")
//                                 .close());
//   run the program against peer.port() ...
//   ASSERT_TRUE(peer.wait_done(5000));
//   EXPECT_TRUE(peer.check());
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace qxtest {

// Default bound, in ms, for a step that waits on the other side.
constexpr int kStepTimeoutMs = 3000;

// One action of a script. Build these with Script's methods.
struct Step {
  enum class Kind {
    kExpect,        // read exactly `bytes`; mismatch/short read is a failure
    kReadAtLeast,   // read until `count` bytes arrived in this step
    kReadUntil,     // read until the bytes of this step contain `bytes`
    kReadFor,       // read whatever arrives during `ms` (never fails)
    kSend,          // write `bytes`
    kSendPieces,    // write each of `pieces`, pausing `gap_ms` between them
    kPause,         // do nothing for `ms` (incoming bytes wait in the kernel)
    kClose,         // orderly close: shutdown(SHUT_WR), drain up to `ms`, close
    kReset,         // SO_LINGER 0 + close: the peer sees RST
    kWaitForClose,  // read until the peer closes; failure if `ms` passes first
  };
  Kind kind = Kind::kPause;
  std::string bytes;
  std::vector<std::string> pieces;
  size_t count = 0;
  int ms = 0;
  int gap_ms = 0;
};

// An ordered list of steps, built fluently. Copyable.
class Script {
 public:
  Script& expect(std::string bytes, int ms = kStepTimeoutMs);
  Script& read_at_least(size_t count, int ms = kStepTimeoutMs);
  Script& read_until(std::string marker, int ms = kStepTimeoutMs);
  Script& read_for(int ms);
  Script& send(std::string bytes, int ms = kStepTimeoutMs);
  Script& send_pieces(std::vector<std::string> pieces, int gap_ms);
  Script& pause(int ms);
  Script& close(int drain_ms = 200);
  Script& reset();
  Script& wait_for_close(int ms = kStepTimeoutMs);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  Script& add(Step step);
  std::vector<Step> steps_;
};

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 (kernel-chosen port) and plays `for_every` on each
  // accepted connection. Check listening() before use.
  explicit ScriptedPeer(Script for_every = Script());
  // Plays per_connection[i] on the i-th accepted connection (0-based, in
  // accept order) and `otherwise` on connections not in the map.
  ScriptedPeer(std::map<size_t, Script> per_connection, Script otherwise);
  // Listens on `address`, a dotted loopback address such as "127.0.0.2", at
  // `port` (0: the kernel picks one), and plays `for_every` on each accepted
  // connection. listening() is false when that address and port cannot be
  // bound.
  ScriptedPeer(const std::string& address, int port, Script for_every);
  // Stops accepting, wakes every connection thread, closes all sockets and
  // joins all threads. Returns promptly: every wait inside is woken.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // False if the listening socket or the accept thread could not be set up.
  bool listening() const { return listen_fd_ >= 0; }
  // The bound port (0 if not listening).
  int port() const { return port_; }

  // Number of connections accepted so far.
  size_t connections() const;
  // All bytes received so far on connection `i`; "" if there is no such
  // connection. Recording goes on after the script ends, until the peer
  // closes or the ScriptedPeer is destroyed.
  std::string received(size_t i) const;
  // True once connection `i` saw the other side close (EOF) or reset.
  bool peer_closed(size_t i) const;

  // Waits until at least `n` connections were accepted; false on timeout.
  bool wait_for_connections(size_t n, int ms);
  // Waits until the script finished (or failed) on every connection accepted
  // so far. True right away when there are none: call wait_for_connections
  // first. False on timeout.
  bool wait_done(int ms);
  // Waits until received(i) contains `substring`; false on timeout.
  bool wait_for_received(size_t i, const std::string& substring, int ms);

  // Failures recorded by steps so far ("conn 0 step 1 expect: ..."). A failed
  // step ends that connection's script; the socket then keeps recording.
  std::vector<std::string> failures() const;
  // Success if no step failed; otherwise a failure listing them all, so
  // EXPECT_TRUE(peer.check()) prints what went wrong.
  ::testing::AssertionResult check() const;

  // Builds a framed message: 6 ASCII digits giving payload.size() + 1, then
  // the tag byte, then the payload.
  static std::string frame(char tag, const std::string& payload);

 private:
  struct Conn;

  void start();
  void accept_loop();
  void serve(Conn* conn, size_t index, int fd, const Script& script);
  const Script& script_for(size_t index) const;
  void fail(size_t index, size_t step, const std::string& what);
  void record(Conn* conn, const char* data, size_t n);

  std::map<size_t, Script> per_connection_;
  Script otherwise_;

  std::string address_ = "127.0.0.1";
  int listen_fd_ = -1;
  int port_ = 0;  // the port asked for until start() has bound it
  int wake_fds_[2] = {-1, -1};  // written once on shutdown; never drained
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::string> failures_;

  friend class ConnRunner;
};

}  // namespace qxtest
