/*
 * Runs a program with its own /etc/hosts, /etc/resolv.conf and optionally /etc/gai.conf. The
 * constructor writes these files into a TempDir. wrap builds an unshare -m command that runs
 * kScript in a new mount namespace; the script bind-mounts the files over the system ones and then
 * execs the given argv. unavailable checks the prerequisites and then runs cat through wrap. It
 * returns an empty string when everything works, or else the reason this setup cannot be used. In
 * the script, a failed mount exits with 97, resolv.conf is bound only where the system has one,
 * and an empty $3 means no gai.conf.
 */
#include "support/private_hosts.h"

#include <unistd.h>

#include "support/process.h"

namespace qxtest {
namespace {

// Binds the files over the system's and runs the rest of the arguments.
const char* const kScript =
    "mount --bind \"$1\" /etc/hosts || exit 97\n"
    "if [ -e /etc/resolv.conf ]; then mount --bind \"$2\" /etc/resolv.conf || exit 97; fi\n"
    "if [ -n \"$3\" ]; then mount --bind \"$3\" /etc/gai.conf || exit 97; fi\n"
    "shift 3\n"
    "exec \"$@\"\n";

std::string find_unshare() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare", "/usr/sbin/unshare"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

PrivateHosts::PrivateHosts(const TempDir& dir, const std::string& hosts, const std::string& gai)
    : hosts_(hosts) {
  hosts_path_ = dir.write_file("private-hosts", hosts);
  resolv_path_ =
      dir.write_file("private-resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (!gai.empty()) gai_path_ = dir.write_file("private-gai.conf", gai);
}

std::string PrivateHosts::unavailable() const {
  if (hosts_path_.empty() || resolv_path_.empty()) return "cannot write the private hosts file";
  if (!gai_path_.empty() && ::access("/etc/gai.conf", F_OK) != 0) {
    return "no /etc/gai.conf to put the test's address-selection table over";
  }
  if (find_unshare().empty()) return "no unshare program to make a private mount namespace";
  if (::geteuid() != 0) return "a private /etc/hosts needs root (mount namespace and bind mount)";
  // The probe must exit 0 and print exactly the hosts text, which shows that the bind mount took
  // effect.
  Process probe(wrap({"/bin/cat", "/etc/hosts"}));
  if (!probe.started()) return "cannot start unshare: " + probe.start_error();
  if (!probe.wait_exit(10000)) return "unshare with a bind mount did not end within 10 s";
  if (probe.exit_code() != 0 || probe.out() != hosts_) {
    return "unshare -m or mount --bind is refused here: " + probe.describe();
  }
  return "";
}

std::vector<std::string> PrivateHosts::wrap(const std::vector<std::string>& argv) const {
  // "sh" becomes $0 of the script, so the three paths are $1 to $3. An empty gai_path_ still fills
  // $3, so shift 3 always leaves exactly the given argv.
  std::vector<std::string> all = {find_unshare(), "-m",        "/bin/sh",    "-c",     kScript,
                                  "sh",           hosts_path_, resolv_path_, gai_path_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

std::string own_host_name() {
  char name[256] = "";
  // Passing size - 1 and setting the zero byte by hand ends the name even if gethostname truncates
  // it without one.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  name[sizeof(name) - 1] = '\0';
  return name;
}

}  // namespace qxtest
