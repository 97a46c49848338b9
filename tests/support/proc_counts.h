// Threads and open descriptors of a running process, read from /proc.
// Header-only.
#pragma once

#include <dirent.h>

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

}  // namespace qxtest
