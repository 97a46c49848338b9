// A minimal frame server on 127.0.0.1 for driving the message client in
// process: it answers every frame it receives with the 7-byte ACK frame,
// records each frame's tag and payload, and closes a connection right after
// answering its closing frame (so that the server side, not the client's
// port, keeps the TCP wait state).
//
// A client may give up waiting for an answer: a connection that ends, is
// reset or stays silent between frames is only over, and one whose client
// no longer takes answers is read on, unanswered, to its end. A broken
// connection is one whose bytes break the frame rules.
//
// Its own frame reading is deliberately plain (six digits, then the body):
// it only ever reads what the client writes.
//
// This header includes no system socket header (see piece_feeder.h).
#ifndef QX_FUZZ_SUPPORT_ACK_SERVER_H
#define QX_FUZZ_SUPPORT_ACK_SERVER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RECEIVED_FRAME {
  char tag;
  std::string payload;
};

class ACK_SERVER {
 public:
  // Listens on 127.0.0.1 at a port the system chooses and starts serving,
  // one connection at a time, on a thread of its own. port() is 0 when the
  // listening socket could not be made.
  ACK_SERVER();
  // Stops serving and closes every socket.
  ~ACK_SERVER();
  ACK_SERVER(const ACK_SERVER&) = delete;
  ACK_SERVER& operator=(const ACK_SERVER&) = delete;

  int port() const { return port_; }
  // The frames received since the last call, oldest first; a frame that
  // ends in the middle is not among them.
  std::vector<RECEIVED_FRAME> take_frames();
  // Connections that broke the frame rules since the last call: a header
  // that is not six digits or announces no body, or a frame cut off by the
  // end of the connection.
  int take_broken_connections();
  // Waits until no connection is being served or waiting to be accepted, so
  // that every frame sent so far is recorded. False when that took longer
  // than `timeout_ms`.
  bool wait_until_idle(int timeout_ms);

 private:
  void serve();
  void serve_connection(int connection);
  // Reads `n` bytes; returns how many came before the connection ended or
  // failed, or stayed silent past the idle bound (*silent is then true).
  size_t read_exactly(int connection, char* out, size_t n, bool* silent);
  void count_broken();

  int listener_;
  int port_;
  std::atomic<bool> stopping_;
  std::mutex mutex_;
  std::condition_variable connection_over_;
  bool serving_;
  std::vector<RECEIVED_FRAME> frames_;
  int broken_;
  std::thread thread_;
};

#endif  // QX_FUZZ_SUPPORT_ACK_SERVER_H
