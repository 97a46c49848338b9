// Helpers of the hostile-peer, failure-path and soak tests: framehub (or a
// test variant of it) as a process on a free loopback port, its thread and
// descriptor counts, a probe client that keeps exchanging frames while
// hostile clients run, and the console lines framehub prints.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/trace_lines.h"

namespace hostile {

const std::string kAck = "000001A";
// framehub's exit code when its bind is refused.
const int kBindFailed = 4;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

// Sets QX_FAULTS for the children started while it lives (the test variants
// read it before their main runs) and removes it again on destruction.
class ScopedFaults {
 public:
  explicit ScopedFaults(const std::string& switches);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

// Builds a frame: six digits giving payload.size() + 1, the tag, the payload.
std::string frame(char tag, const std::string& payload);

// The lines of `text`; a last piece without a line end is not a line.
std::vector<std::string> lines_of(const std::string& text);

// The texts of the lines of a trace file, without their time stamps.
using qxtest::trace_texts;

// Thread and descriptor counts of a process, from /proc; -1 when unreadable.
struct Counts {
  int threads = -1;
  int fds = -1;
};
Counts counts_of(pid_t pid);
// The counts once they read the same five times in a row (at most 5 s).
Counts settled_counts(pid_t pid);
// Waits at most `ms` until neither count is above `want`; returns the last
// counts. Fewer is as good.
Counts wait_for_counts(pid_t pid, const Counts& want, int ms);

// Resident set size of a process in kilobytes, or -1.
long resident_kb(pid_t pid);

// A running framehub (or variant) and the port it serves.
struct Hub {
  std::unique_ptr<qxtest::Process> process;
  int port = 0;
  bool serving() const { return process && process->running() && port != 0; }
};

// Starts `program` (a name in the programs' folder) in `dir` with "-port
// <free port>" and `args`, and waits until it listens on that port itself.
// When the port was taken another one is tried. `serving()` tells the outcome.
Hub start_hub(const qxtest::TempDir& dir, const std::string& program,
              const std::vector<std::string>& args = {});

// Ends the serving framehub with `signal_number` and waits for its exit, code
// 0, so that its console output is complete; nothing may have come on
// standard error before. Afterwards err() holds the console handler's line.
void end_hub(Hub& hub, int signal_number);

// Connects to 127.0.0.1:`port` with a receive buffer of about `bytes`, set
// before the connection is made. -1 on failure; the caller closes the fd.
int connect_small_receive_buffer(int port, int bytes, int ms);

// A web server on 127.0.0.1 that answers every request (read up to its empty
// line) with "302 Found" and a Location naming 127.0.0.1 and the port given
// with redirect_to, then closes. Serves one connection at a time; counts the
// requests that differ from `request`.
class Redirector {
 public:
  explicit Redirector(const std::string& request);
  // Stops serving and joins its thread.
  ~Redirector();
  Redirector(const Redirector&) = delete;
  Redirector& operator=(const Redirector&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  void redirect_to(int port) { target_.store(port); }
  // Requests answered so far; each must have been exactly `request`.
  int answered() const { return answered_.load(); }
  int wrong_requests() const { return wrong_.load(); }

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  const std::string request_;
  std::atomic<int> target_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> wrong_{0};
  std::thread thread_;
};

// Sends frame("P", "<prefix><n>") for n = 0, 1, ... on one connection, one
// every few milliseconds, and reads each answer, until stop() or the first
// wrong or missing answer (each wait bounded by 15 s).
class Probe {
 public:
  Probe(int port, std::string prefix);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Waits at most `ms` until `n` frames have been answered.
  bool wait_for_acks(int n, int ms);
  // Ends the exchanges, closes the connection and joins the thread.
  void stop();

  int acked() const { return acked_.load(); }
  // Empty while every answer was the ACK; otherwise what went wrong.
  std::string failure() const;
  const std::string& prefix() const { return prefix_; }

 private:
  void run();

  int port_;
  std::string prefix_;
  std::atomic<int> acked_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string failure_;
  std::thread thread_;
};

// The "thread=:<id>:<payload>" lines of framehub's standard output: payload
// -> the ids of the lines that printed it, in order. Other lines land under
// the key "<other>" with the whole line as the id.
std::map<std::string, std::vector<std::string>> printed_payloads(const std::string& out);

// Checks that the probe's frames 0 .. acked-1 were each printed exactly once,
// all with one thread id, and no other frame with its prefix.
void expect_probe_printed_once(const std::string& out, const Probe& probe);

}  // namespace hostile
