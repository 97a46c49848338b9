// Runs framehub as a process in a temporary folder, on a free port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/frame.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/proc_counts.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"

namespace hub {

const int kBindFailed = 4;
const std::string kAck = "000001A";

// Every "{port}" in `text` becomes `port`, every "{port+65536}" that plus 65536.
inline std::string with_port(std::string text, int port) {
  const std::pair<std::string, std::string> marks[] = {
      {"{port+65536}", std::to_string(port + 65536)}, {"{port}", std::to_string(port)}};
  for (const auto& m : marks) {
    for (size_t at = text.find(m.first); at != std::string::npos; at = text.find(m.first, at)) {
      text.replace(at, m.first.size(), m.second);
      at += m.second.size();
    }
  }
  return text;
}

struct Started {
  std::unique_ptr<qxtest::Process> process;
  int port = 0;
};

// Starts framehub in `dir` with `args` (and, when `files` is not empty, these
// files written first), both with "{port}" replaced by a free port. Serving is
// known to have begun when stdout shows `ready_line`, or, when it is empty,
// once a probe connection succeeds. Picks another port when the bind fails.
// `options` are the child's, its folder replaced by `dir`.
inline Started start(const qxtest::TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& files = {},
                     const std::string& ready_line = "", qxtest::ProcessOptions options = {}) {
  for (int attempt = 0; attempt < 8; attempt++) {
    Started s;
    s.port = qxtest::free_tcp_port();
    if (s.port == 0) continue;
    for (const auto& f : files)
      dir.write_file(with_port(f.first, s.port), with_port(f.second, s.port));
    std::vector<std::string> argv = {qxtest::program_path("framehub")};
    for (const std::string& a : args) argv.push_back(with_port(a, s.port));
    options.cwd = dir.path();
    s.process.reset(new qxtest::Process(argv, options));
    if (!s.process->started()) return s;
    bool ready = false;
    if (!ready_line.empty()) {
      ready = s.process->wait_for_output(ready_line, 60000);
    } else {
      for (qxtest::Deadline d(60000); !d.expired() && s.process->running() && !ready;) {
        qxtest::UniqueFd probe(qxtest::connect_to(s.port, 500));
        ready = probe.valid();
        if (!ready) usleep(20000);
      }
    }
    if (ready) return s;
    if (s.process->wait_exit(2000) && s.process->exit_code() == kBindFailed) continue;
    return s;  // not serving, for another reason: the caller's checks report it
  }
  return Started();
}

// Sends one frame and reads one answer; the answer's bytes, or what came.
inline std::string exchange(int fd, const std::string& frame, int ms = 5000) {
  if (!qxtest::send_all(fd, frame, ms)) return "<send failed>";
  return qxtest::recv_exact(fd, kAck.size(), ms);
}

using qxtest::fd_count;
using qxtest::thread_count;

// The lines of `text` (the last one counted only when it ends in a line end).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

}  // namespace hub
