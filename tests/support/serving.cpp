/*
 * Starts server programs on free ports and tells from /proc whether a given process itself holds
 * the socket listening on a port. listens_on collects the listening inodes for the port, then
 * looks for a descriptor of the process that links to one of them; wait_listening polls it, and
 * start_serving relaunches on a fresh port after a port-taken exit code.
 */
#include "support/serving.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/fd_wait.h"
#include "support/net.h"

namespace qxtest {
namespace {

const int kPortTakenCodes[] = {4, 5};  // bind and listen failed
const int kPollMs = 10;

// The inodes of the TCP sockets listening on `port`, at any IPv4 address,
// from /proc/net/tcp.
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip, inode;
    fields >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; i++) fields >> skip;
    fields >> inode;
    size_t colon = local.find(':');
    // State "0A" is the listening state in the kernel table; a line that did not parse fully is
    // skipped.
    if (!fields || state != "0A" || colon == std::string::npos) continue;
    // The local address is hex address, colon, hex port, so "0100007F:1F90" gives port 8080.
    if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
  }
  return inodes;
}

// Waits until `p` listens on `port` itself; false when it ended first or the
// deadline passed.
bool wait_listening(Process& p, int port, int ms) {
  // Polls every kPollMs only while the process runs, so a server that ended stops the wait at
  // once.
  for (Deadline d(ms); !d.expired() && p.running(); usleep(kPollMs * 1000)) {
    if (listens_on(p.pid(), port)) return true;
  }
  return false;
}

}  // namespace

bool listens_on(pid_t pid, int port) {
  const std::vector<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  bool found = false;
  // Entries such as "." and ".." fail readlink and are skipped; the target is taken by its length
  // because readlink adds no terminator.
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string link(target, (size_t)n);
    for (const std::string& inode : inodes) found = found || link == "socket:[" + inode + "]";
    if (found) break;
  }
  closedir(d);
  return found;
}

Served start_serving(const std::function<std::unique_ptr<Process>(int port)>& launch,
                     const std::string& ready_line, int ms) {
  Served s;
  // At most 8 attempts, and a failed port pick also uses one up.
  for (int attempt = 0; attempt < 8; attempt++) {
    s.port = free_tcp_port();
    if (s.port == 0) continue;
    s.process = launch(s.port);
    if (!s.process || !s.process->started()) break;
    s.serving = ready_line.empty() ? wait_listening(*s.process, s.port, ms)
                                   : s.process->wait_for_output(ready_line, ms);
    // A server still running 2 s after not becoming ready was not refused its port, so it is
    // returned as it is.
    if (s.serving || !s.process->wait_exit(2000)) break;
    bool taken = false;
    for (int code : kPortTakenCodes) taken = taken || s.process->exit_code() == code;
    // Only exit codes 4 and 5 retry; assigning the next launch to s.process destroys the previous
    // Process.
    if (!taken) break;
  }
  return s;
}

}  // namespace qxtest
