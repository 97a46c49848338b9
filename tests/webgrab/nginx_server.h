// NginxServer: a real nginx for the tests, run as an ordinary foreground
// process on free loopback ports, with a configuration, pid file, logs and
// temporary folders all inside a private temporary folder.
//
//   NginxServer nginx;
//   nginx.dir().write_file("www/a.html", "...");
//   ASSERT_EQ(nginx.start("server { listen 127.0.0.1:@PORT@; root @DIR@/www; }"), "");
//   ... webgrab -host 127.0.0.1 -port nginx.port() ...
//   nginx.access_log();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace qxtest {

class NginxServer {
 public:
  NginxServer();
  // Stops nginx (bounded) if it runs; the temporary folder goes with it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The nginx program: /usr/sbin/nginx, else the first "nginx" on PATH; ""
  // when there is none.
  static std::string find_program();

  // The temporary folder; files the servers serve are written here before
  // start().
  const TempDir& dir() const { return dir_; }

  // Writes the configuration with `servers` inside its http block, where
  // @PORT@ and @PORT2@ stand for two free ports and @DIR@ for the temporary
  // folder, starts nginx and waits (bounded) until 127.0.0.1:@PORT@ accepts.
  // Picks new ports and tries again when an address is in use. Returns "" on
  // success, otherwise why it failed (nginx missing, its error log, ...).
  std::string start(const std::string& servers);
  // Stops nginx with SIGTERM and waits at most a few seconds, then kills it.
  void stop();

  int port() const { return port_; }
  int port2() const { return port2_; }

  // The access log, one entry a line: "<address>:<port> \"<request line>\" <status>".
  std::vector<std::string> access_log() const;
  // Waits (bounded by `ms`) until the access log holds at least `n` lines;
  // returns the lines it holds then.
  std::vector<std::string> wait_access_log(size_t n, int ms) const;
  std::string error_log() const;

 private:
  std::string try_start(const std::string& program, const std::string& servers, bool* in_use);

  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  int port2_ = 0;
};

}  // namespace qxtest
