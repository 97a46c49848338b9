// Process: runs a built program as a child for a test, capturing its stdout
// and stderr, with bounded waits. The child runs in its own process group;
// destroying a Process kills that group with SIGKILL and reaps the child, so
// no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bin_dir.h"

namespace qxtest {

// What the child gets as standard input.
enum class StdinMode {
  kDevNull,  // /dev/null: reads see EOF at once
  kClosed,   // fd 0 closed
};

struct ProcessOptions {
  std::string cwd;                          // empty: the test's own cwd
  StdinMode stdin_mode = StdinMode::kDevNull;
  // >= 0: the child's stdout is this descriptor of the test (a pipe the test
  // never reads, or one whose read end is closed) and out() stays empty. The
  // test may close its copy once the Process is constructed.
  int stdout_fd = -1;
  // The same for the child's stderr; err() then stays empty. It may be the
  // descriptor given as stdout_fd, as with "2>&1".
  int stderr_fd = -1;
  // > 0: the child's soft limit of open descriptors (RLIMIT_NOFILE), capped
  // at the hard limit.
  int max_open_files = 0;
  // > 0: the child's soft limit of file size in bytes (RLIMIT_FSIZE), capped
  // at the hard limit.
  long max_file_size = 0;
  // > 0: the child's soft limit of address space in bytes (RLIMIT_AS), capped
  // at the hard limit.
  long max_address_space = 0;
  // True: the child starts with descriptors 0, 1 and 2 closed, as under a
  // supervisor that closes them; out() and err() stay empty.
  bool close_standard_streams = false;
  // Signals the child starts with ignored, as nohup starts it with SIGHUP.
  std::vector<int> ignored_signals = {};
};

class Process {
 public:
  // Starts argv[0] (a path: no PATH search) with `argv` via fork/execv. The
  // environment is inherited; SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGHUP,
  // SIGTERM and the signal mask are reset to defaults in the child (but for
  // options.ignored_signals). Check started(): false if argv is empty, the cwd
  // is bad or execv failed (start_error() says why).
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  // Kills the process group (SIGKILL), reaps the child and stops the reader.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return started_; }
  const std::string& start_error() const { return start_error_; }
  // The child's pid, or -1 if fork failed.
  pid_t pid() const { return pid_; }

  // True while the child has not exited (reaps it if it just did).
  bool running();
  // Waits at most `ms` for the child to exit and reaps it; false on timeout
  // or if no child was forked.
  // After the exit it waits up to 10 s more for the pipes to reach EOF so
  // out()/err() hold everything the child wrote.
  bool wait_exit(int ms);
  // True once the child has been reaped.
  bool exited() const;
  // The 8-bit exit status if the child exited normally, else -1 (still
  // running, or ended by a signal).
  int exit_code() const;
  // True if the child was ended by a signal; term_signal() gives it (else 0).
  bool signaled() const;
  int term_signal() const;

  // Sends `sig` to the child only. False once it has been reaped or if
  // kill(2) fails.
  bool send_signal(int sig);
  // SIGKILLs the whole process group and reaps the child (bounded).
  void kill();

  // Snapshots of everything captured so far.
  std::string out() const;
  std::string err() const;
  // Wait at most `ms` until stdout / stderr contains `substring`. False on
  // timeout, or as soon as that stream reached EOF without it.
  bool wait_for_output(const std::string& substring, int ms);
  bool wait_for_stderr(const std::string& substring, int ms);
  // Waits until stdout holds at least `count` '\n' characters.
  bool wait_for_stdout_lines(size_t count, int ms);

  // One line for assertion messages: pid, status, captured output.
  std::string describe() const;

 private:
  struct Stream {
    std::string data;
    bool eof = false;
  };

  void spawn(const std::vector<std::string>& argv,
             const ProcessOptions& options);
  bool read_exec_error(int fd);
  void reader_loop();
  bool try_reap();
  bool reap_within(int ms);
  // Waits until found(stream.data) holds; gives up at EOF or timeout.
  bool wait_stream(const Stream& stream, int ms,
                   const std::function<bool(const std::string&)>& found);

  pid_t pid_ = -1;
  bool started_ = false;
  std::string start_error_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qxtest
