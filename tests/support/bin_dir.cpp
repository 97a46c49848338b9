#include "support/bin_dir.h"

#include <unistd.h>

#include <climits>

namespace qxtest {

std::string fallback_bin_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "bin";
  std::string path(buf, static_cast<size_t>(n));
  // Drop the file name, then one directory level.
  for (int i = 0; i < 2; ++i) {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
  }
  return path + "/bin";
}

}  // namespace qxtest
