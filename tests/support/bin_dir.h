// Where the programs under test were built. Tests are compiled with
// -DQX_BIN_DIR="<dir>"; these helpers are header-only so they see the test's
// own definition rather than whatever the support library was built with.
#pragma once

#include <string>

namespace qxtest {

// dirname(dirname(/proc/self/exe)) + "/bin", used when QX_BIN_DIR is not
// defined. Returns "bin" if /proc/self/exe cannot be read.
std::string fallback_bin_dir();

// Internal linkage (static) so translation units that disagree about
// QX_BIN_DIR cannot clash.
static inline std::string bin_dir() {
#ifdef QX_BIN_DIR
  return QX_BIN_DIR;
#else
  return fallback_bin_dir();
#endif
}

// bin_dir() + "/" + name: the path to pass as argv[0] to Process.
static inline std::string program_path(const std::string& name) {
  return bin_dir() + "/" + name;
}

}  // namespace qxtest
