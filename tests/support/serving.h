// Starts a server program on a free loopback port and knows when it serves
// there: once the socket listening on that port is one of the program's own
// descriptors. A connection that works proves nothing, since another test's
// server may have taken the port between its choice and the program's bind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "support/process.h"

namespace qxtest {

// True when a TCP socket listening on `port`, at any IPv4 address, is one of
// the open descriptors of process `pid` (read from /proc).
bool listens_on(pid_t pid, int port);

struct Served {
  std::unique_ptr<Process> process;  // the last one started; null when none was
  int port = 0;                      // the port it was given
  bool serving = false;              // it listens there itself
};

// Starts a server with `launch(port)` on a free port and waits at most `ms`
// until it listens there itself, or, when `ready_line` is not empty, until its
// standard output shows that line (its own word that its listen succeeded).
// A server that ends with exit code 4 or 5, its bind or its listen refused
// because someone took the port, is started again on another port. Any other
// outcome is returned as it is, for the caller's checks to report.
Served start_serving(const std::function<std::unique_ptr<Process>(int port)>& launch,
                     const std::string& ready_line = "", int ms = 60000);

}  // namespace qxtest
