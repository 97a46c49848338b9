// Threads, open descriptors and CPU time of a running process, read from
// /proc. Header-only.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qxtest {

// The entries of a /proc folder, "." and ".." left out; -1 when it cannot be
// read (the process is gone).
inline int proc_entries(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

inline int thread_count(int pid) { return proc_entries("/proc/" + std::to_string(pid) + "/task"); }
inline int fd_count(int pid) { return proc_entries("/proc/" + std::to_string(pid) + "/fd"); }

// The CPU time, user and system, in clock ticks (sysconf(_SC_CLK_TCK) a
// second) that the process has used, or with `tid` >= 0 its thread `tid` alone
// (the main thread's tid is the pid); -1 when it cannot be read.
inline long cpu_ticks(int pid, int tid = -1) {
  std::string folder = "/proc/" + std::to_string(pid);
  if (tid >= 0) folder += "/task/" + std::to_string(tid);
  std::ifstream in(folder + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13; utime and stime follow.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skip;
  for (int i = 0; i < 11; i++) fields >> skip;
  long user = -1, system = -1;
  fields >> user >> system;
  return fields ? user + system : -1;
}

}  // namespace qxtest
