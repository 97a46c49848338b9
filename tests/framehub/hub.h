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
#include "support/serving.h"
#include "support/tempdir.h"

namespace hub {

const std::string kAck = "000001A";

// Every "{port}" in `text` becomes `port`, every "{port+65536}" that plus
// 65536 and every "{port+4294967296}" that plus 2^32.
inline std::string with_port(std::string text, int port) {
  const std::pair<std::string, std::string> marks[] = {
      {"{port+65536}", std::to_string(port + 65536)},
      {"{port+4294967296}", std::to_string(4294967296LL + port)},
      {"{port}", std::to_string(port)}};
  for (const auto& m : marks) {
    for (size_t at = text.find(m.first); at != std::string::npos; at = text.find(m.first, at)) {
      text.replace(at, m.first.size(), m.second);
      at += m.second.size();
    }
  }
  return text;
}

using Started = qxtest::Served;

// Starts framehub in `dir` with `args` (and, when `files` is not empty, these
// files written first), both with "{port}" replaced by a free port. Serving is
// known to have begun when stdout shows `ready_line`, or, when it is empty,
// once framehub itself listens on the port. Picks another port when the bind
// fails. `options` are the child's, its folder replaced by `dir`.
inline Started start(const qxtest::TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& files = {},
                     const std::string& ready_line = "", qxtest::ProcessOptions options = {}) {
  options.cwd = dir.path();
  return qxtest::start_serving(
      [&](int port) {
        for (const auto& f : files)
          dir.write_file(with_port(f.first, port), with_port(f.second, port));
        std::vector<std::string> argv = {qxtest::program_path("framehub")};
        for (const std::string& a : args) argv.push_back(with_port(a, port));
        return std::make_unique<qxtest::Process>(argv, options);
      },
      ready_line);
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
