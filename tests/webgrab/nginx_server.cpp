/*
 * Runs nginx as a foreground child with everything inside a private TempDir: start() fills the
 * placeholders of the caller's server blocks, launches nginx, and counts it ready only once the
 * process itself listens on both chosen ports. An "Address already in use" in its error log makes
 * start() retry on new ports.
 */
#include "nginx_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/fd_wait.h"
#include "support/net.h"
#include "support/serving.h"

namespace qxtest {
namespace {

const int kStartTries = 3;
const int kReadyMs = 60000;
const int kStopMs = 30000;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching on after the inserted text keeps a replacement containing `from` from being replaced
  // again; "@PORT@" never matches inside "@PORT2@", so the two port replacements do not disturb
  // each other.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

NginxServer::NginxServer() {
  // nginx running as root hands the requests to workers of an unprivileged
  // user, which must be able to read the files served from here.
  if (dir_.valid()) ::chmod(dir_.path().c_str(), 0755);
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::find_program() {
  if (executable("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && executable(folder + "/nginx")) return folder + "/nginx";
  }
  return "";
}

std::string NginxServer::start(const std::string& servers) {
  if (!dir_.valid()) return "no temporary folder";
  std::string program = find_program();
  if (program.empty()) {
    return "nginx not found (install the Debian package nginx-light)";
  }
  std::string why;
  // Only an address-in-use failure is retried; success or any other failure returns at once, and
  // after kStartTries tries the last reason is returned.
  for (int i = 0; i < kStartTries; i++) {
    bool in_use = false;
    why = try_start(program, servers, &in_use);
    if (why.empty() || !in_use) return why;
  }
  return why;
}

std::string NginxServer::try_start(const std::string& program, const std::string& servers,
                                   bool* in_use) {
  port_ = free_tcp_port();
  port2_ = free_tcp_port();
  while (port2_ == port_ && port_ != 0) port2_ = free_tcp_port();
  if (port_ == 0 || port2_ == 0) return "no free port";

  const std::string d = dir_.path();
  std::string conf =
      "worker_processes 1;\n"
      "pid @DIR@/nginx.pid;\n"
      "error_log @DIR@/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  default_type text/plain;\n"
      "  log_format qx '$server_addr:$server_port \"$request\" $status';\n"
      "  access_log @DIR@/access.log qx;\n"
      "  client_body_temp_path @DIR@/temp/body;\n"
      "  proxy_temp_path @DIR@/temp/proxy;\n"
      "  fastcgi_temp_path @DIR@/temp/fastcgi;\n"
      "  uwsgi_temp_path @DIR@/temp/uwsgi;\n"
      "  scgi_temp_path @DIR@/temp/scgi;\n" +
      servers +
      "\n}\n";
  conf = replace_all(conf, "@DIR@", d);
  conf = replace_all(conf, "@PORT@", std::to_string(port_));
  conf = replace_all(conf, "@PORT2@", std::to_string(port2_));
  // Creates the folder the *_temp_path directives point into, and truncates both logs so a
  // previous try's errors are not read as this one's.
  dir_.write_file("temp/.keep", "");
  dir_.write_file("error.log", "");
  dir_.write_file("access.log", "");
  if (dir_.write_file("nginx.conf", conf).empty()) return "cannot write nginx.conf";

  // "daemon off;" keeps nginx in the foreground so the Process tracks nginx itself; "-e" sends
  // early errors to the same log.
  process_.reset(new Process({program, "-p", d + "/", "-c", d + "/nginx.conf", "-e",
                              d + "/error.log", "-g", "daemon off;"},
                             ProcessOptions{d, StdinMode::kDevNull}));
  if (!process_->started()) return "nginx did not start: " + process_->start_error();

  // Polls every 20 ms for up to kReadyMs, leaving early once nginx has exited.
  Deadline deadline(kReadyMs);
  while (!deadline.expired()) {
    // Its own sockets, not another's, on both ports.
    if (listens_on(process_->pid(), port_) && listens_on(process_->pid(), port2_)) return "";
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = error_log();
  *in_use = log.find("Address already in use") != std::string::npos;
  // process_ is kept after stop(), so describe() below still reports how it ended.
  stop();
  return "nginx is not serving on 127.0.0.1:" + std::to_string(port_) + " (" +
         process_->describe() + "); error log:\n" + log;
}

void NginxServer::stop() {
  if (!process_) return;
  // SIGTERM only while it runs; kill() follows in every case, so stop() is bounded by kStopMs.
  if (process_->running()) {
    process_->send_signal(SIGTERM);
    process_->wait_exit(kStopMs);
  }
  process_->kill();
}

std::vector<std::string> NginxServer::access_log() const {
  std::vector<std::string> lines;
  // The whole file is read again on each call; a missing file yields no lines.
  std::stringstream in(dir_.read_file("access.log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> NginxServer::wait_access_log(size_t n, int ms) const {
  Deadline deadline(ms);
  std::vector<std::string> lines = access_log();
  // Polls every 10 ms; fewer than n lines come back when the deadline passes.
  while (lines.size() < n && !deadline.expired()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = access_log();
  }
  return lines;
}

std::string NginxServer::error_log() const { return dir_.read_file("error.log"); }

}  // namespace qxtest
