// Helpers of the framesend program tests: running framesend, scripts of a
// peer that answers every frame, the console lines of a run, trace datagrams,
// and a real framehub on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bin_dir.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/serving.h"
#include "support/tempdir.h"

namespace fstest {

using qxtest::Script;
using qxtest::ScriptedPeer;

const std::string ACK = "000001A";
const std::string USAGE = "usage: framesend [-host xxx] [-port nn] [-inp file] [-v]";

inline std::string chars(size_t n, char c) { return std::string(n, c); }

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Starts framesend in `dir` with `args`.
inline std::unique_ptr<qxtest::Process> start_framesend(const qxtest::TempDir& dir,
                                                        std::vector<std::string> args) {
  args.insert(args.begin(), qxtest::program_path("framesend"));
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  auto p = std::make_unique<qxtest::Process>(args, options);
  EXPECT_TRUE(p->started()) << p->start_error();
  return p;
}

// Runs framesend in `dir` with `args` and waits for it to end.
inline std::unique_ptr<qxtest::Process> run_framesend(const qxtest::TempDir& dir,
                                                      std::vector<std::string> args,
                                                      int ms = 30000) {
  auto p = start_framesend(dir, std::move(args));
  EXPECT_TRUE(p->wait_exit(ms)) << p->describe();
  return p;
}

// A script that takes each expected frame and answers it, then the closing
// frame, then waits for framesend to hang up.
inline Script answering(const std::vector<std::string>& payloads) {
  Script s;
  for (const std::string& p : payloads) s.expect(ScriptedPeer::frame('P', p)).send(ACK);
  s.expect(ScriptedPeer::frame('X', "")).send(ACK).wait_for_close(10000);
  return s;
}

inline std::string frames_of(const std::vector<std::string>& payloads) {
  std::string all;
  for (const std::string& p : payloads) all += ScriptedPeer::frame('P', p);
  return all + ScriptedPeer::frame('X', "");
}

// True when `text` is one or more decimal digits.
inline bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when `line` is the timing line for `count` messages.
inline bool is_timing_line(const std::string& line, int count) {
  const std::string head = "time needed:";
  const std::string tail = " (sec) for " + std::to_string(count) + " messages";
  if (line.size() <= head.size() + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  return all_digits(line.substr(head.size(), line.size() - head.size() - tail.size()));
}

// True when `g` is "hh:mm:ss.mmm ", a text without line ends, and one LF.
inline bool is_trace_datagram(const std::string& g) {
  if (g.size() < 14 || g.back() != '\n') return false;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (g[i] < '0' || g[i] > '9') return false;
  }
  if (g[2] != ':' || g[5] != ':' || g[8] != '.' || g[12] != ' ') return false;
  if (g[0] > '2' || g[3] > '5' || g[6] > '6') return false;
  return g.find_first_of("\r\n", 13) == g.size() - 1;
}

// The console of an untraced run that sent `count` messages from `input`.
inline void expect_sent_console(const qxtest::Process& p, const std::string& input, int count) {
  std::vector<std::string> lines = lines_of(p.out());
  ASSERT_EQ(lines.size(), 3u) << p.describe();
  EXPECT_EQ(lines[0], USAGE);
  EXPECT_EQ(lines[1], "input file " + input + " open");
  EXPECT_TRUE(is_timing_line(lines[2], count)) << lines[2];
}

// Datagrams that arrive on `udp` until it stays quiet for `quiet_ms`.
inline std::vector<std::string> datagrams(qxtest::UdpListener& udp, int quiet_ms = 1000) {
  std::vector<std::string> all;
  std::string d;
  while (udp.recv_datagram(d, quiet_ms)) all.push_back(d);
  return all;
}

// Checks the trace line format of every datagram and returns their texts.
inline std::vector<std::string> trace_texts(const std::vector<std::string>& grams) {
  std::vector<std::string> texts;
  for (const std::string& g : grams) {
    EXPECT_TRUE(is_trace_datagram(g)) << qxtest::printable(g);
    texts.push_back(g.size() >= 14 ? g.substr(13, g.size() - 14) : g);
  }
  return texts;
}

// The real framehub, started untraced on a free loopback port in `dir`.
class Framehub {
 public:
  static bool built() { return ::access(qxtest::program_path("framehub").c_str(), X_OK) == 0; }

  // Starts it, retrying with another port when the chosen one is taken;
  // false when it does not come up listening there itself.
  bool start(const qxtest::TempDir& dir) {
    qxtest::ProcessOptions options;
    options.cwd = dir.path();
    qxtest::Served served = qxtest::start_serving([&](int port) {
      return std::make_unique<qxtest::Process>(
          std::vector<std::string>{qxtest::program_path("framehub"), "-port", std::to_string(port)},
          options);
    });
    process_ = std::move(served.process);
    port_ = served.port;
    return served.serving;
  }

  int port() const { return port_; }
  qxtest::Process& process() { return *process_; }

  // Stops it with a console control event (Ctrl-C). How framehub ends is
  // checked by its own tests; here it must only take the event and end.
  void stop() {
    ASSERT_TRUE(process_->send_signal(SIGINT));
    ASSERT_TRUE(process_->wait_exit(5000)) << process_->describe();
    EXPECT_EQ(process_->err().rfind("CTRL-Handler:0\n", 0), 0u) << process_->describe();
  }

 private:
  int port_ = 0;
  std::unique_ptr<qxtest::Process> process_;
};

}  // namespace fstest
