// A connected SRVSOCKET for tests: a scripted peer on loopback plays one
// script, and an attached SRVSOCKET wraps the test's end of the connection
// with a trace file in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_socket/srvsocket.h"
#include "support/net.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"
#include "support/trace_lines.h"

class ConnectedSocket {
 public:
  // level < 0: no logger attached.
  explicit ConnectedSocket(const qxtest::Script& script, int level = 1)
      : peer_(script), fd_(qxtest::connect_to(peer_.port())) {
    socket_.reset(new SRVSOCKET(-1, fd_.get()));
    if (level >= 0) socket_->set_trace(new TRACE_LOG(dir_.file("trace.log").c_str()), level);
  }

  bool connected() const { return peer_.listening() && fd_.valid(); }
  SRVSOCKET& socket() { return *socket_; }
  qxtest::ScriptedPeer& peer() { return peer_; }
  int fd() const { return fd_.get(); }
  std::string raw_trace() const { return dir_.read_file("trace.log"); }
  std::vector<std::string> trace() const { return qxtest::trace_texts(raw_trace()); }
  // The trace without the per-poll lines.
  std::vector<std::string> trace_without_polls() const {
    std::vector<std::string> kept;
    for (const std::string& line : trace()) {
      if (line.find("testDataAvailable") == std::string::npos) kept.push_back(line);
    }
    return kept;
  }

 private:
  qxtest::TempDir dir_;
  qxtest::ScriptedPeer peer_;
  qxtest::UniqueFd fd_;
  std::unique_ptr<SRVSOCKET> socket_;
};

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// The last `n` lines (fewer when there are fewer).
inline std::vector<std::string> last_lines(const std::vector<std::string>& lines, size_t n) {
  return std::vector<std::string>(lines.end() - (long)std::min(n, lines.size()), lines.end());
}
