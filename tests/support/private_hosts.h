// PrivateHosts: runs a program with a name service of the test's own. The
// program starts in a private mount namespace where /etc/hosts is a file the
// test wrote, /etc/gai.conf (getaddrinfo's address-selection table) one too
// when the test gives one, and /etc/resolv.conf sends DNS queries to 127.0.0.1 only, with a
// one-second time-out and one attempt, so a name the file does not know fails
// quickly and no query leaves the machine. Needs root (or the right to make a
// mount namespace) and util-linux's unshare.
#pragma once

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace qxtest {

class PrivateHosts {
 public:
  // Writes `hosts` (the text of a hosts file), `gai` (the text of a gai.conf;
  // empty: the system's stays) and the resolver configuration into `dir`,
  // which must outlive this object.
  PrivateHosts(const TempDir& dir, const std::string& hosts, const std::string& gai = "");

  // Empty when programs can run under the private files; otherwise why they
  // cannot (for GTEST_SKIP). Tries it once with a bounded wait.
  std::string unavailable() const;

  // The command that runs `argv` (argv[0] a path) with the private files;
  // the program's exit code and output come through unchanged.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

 private:
  std::string hosts_;
  std::string hosts_path_;
  std::string resolv_path_;
  std::string gai_path_;
};

// The machine's host name, as gethostname gives it; "" when there is none.
std::string own_host_name();

}  // namespace qxtest
