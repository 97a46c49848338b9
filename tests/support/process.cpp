#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/fd_wait.h"

namespace qxtest {
namespace {

// Bound for steps that only wait on the kernel (exec handshake, reaping a
// SIGKILLed child): against a hang only, so long enough for a busy machine.
constexpr int kKernelWaitMs = 30000;
// How long wait_exit() waits for pipe EOF after the child was reaped. The
// EOF comes as soon as the reader thread runs, unless a process the child
// left behind still holds the pipes; a busy machine may keep the reader
// waiting for a while.
constexpr int kDrainGraceMs = 10000;

// Reports `err` to the parent through the exec-status pipe and exits. Only
// async-signal-safe calls: the parent may have other threads.
[[noreturn]] void child_fail(int status_fd, int err) {
  ssize_t n = ::write(status_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// Moves `fd` above the standard descriptors (it can sit at 0..2 when the
// test itself runs with some of them closed) so the dup2 calls below cannot
// clobber it. Returns the usable fd, or -1.
int above_stdio(int fd) {
  return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Sets the soft limit of `resource` to `value` when it is above 0, capped at
// the hard limit.
void set_soft_limit(int resource, long value) {
  rlimit limit;
  if (value <= 0 || ::getrlimit(resource, &limit) != 0) return;
  limit.rlim_cur = std::min<rlim_t>((rlim_t)value, limit.rlim_max);
  ::setrlimit(resource, &limit);
}

// Runs in the forked child; never returns.
[[noreturn]] void child_exec(char* const* argv, const ProcessOptions& options, int out_w, int err_w,
                             int status_fd) {
  if (options.stdout_fd >= 0) out_w = options.stdout_fd;
  if (options.stderr_fd >= 0) err_w = options.stderr_fd;
  status_fd = above_stdio(status_fd);
  out_w = above_stdio(out_w);
  err_w = above_stdio(err_w);
  if (status_fd < 0 || out_w < 0 || err_w < 0) ::_exit(127);
  ::setpgid(0, 0);
  // The signals a program or its console events use, and those the platform
  // layer ignores, start at their default, whatever the test runner
  // inherited, unless the test asks them ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    ::sigaction(signal_number, &dfl, nullptr);
  }
  for (int signal_number : options.ignored_signals) ::sigaction(signal_number, &ign, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  set_soft_limit(RLIMIT_NOFILE, options.max_open_files);
  set_soft_limit(RLIMIT_FSIZE, options.max_file_size);
  set_soft_limit(RLIMIT_AS, options.max_address_space);

  if (options.stdin_mode == StdinMode::kDevNull) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) child_fail(status_fd, errno);
    if (null_fd != 0) ::close(null_fd);
  } else {
    ::close(0);
  }
  if (::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) child_fail(status_fd, errno);
  if (options.close_standard_streams) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  }
  // Do not leak the test's descriptors (sockets in particular) into the
  // program; the status pipe is already close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail(status_fd, errno);
  ::execv(argv[0], argv);
  child_fail(status_fd, errno);
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  if (argv.empty()) {
    start_error_ = "empty argv";
    return;
  }
  spawn(argv, options);
}

Process::~Process() {
  kill();
  if (wake_fds_[1] >= 0) {
    char c = 1;
    ssize_t n = ::write(wake_fds_[1], &c, 1);
    (void)n;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  close_pair(wake_fds_);
}

void Process::spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // Everything the child needs is prepared before fork.
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, status_p[2] = {-1, -1};
  if (::pipe2(out_p, O_CLOEXEC) != 0 || ::pipe2(err_p, O_CLOEXEC) != 0 ||
      ::pipe2(status_p, O_CLOEXEC) != 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    close_pair(out_p);
    close_pair(err_p);
    close_pair(status_p);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    child_exec(cargv.data(), options, out_p[1], err_p[1], status_p[1]);
  }
  int fork_errno = errno;
  ::close(out_p[1]);
  ::close(err_p[1]);
  ::close(status_p[1]);
  out_fd_ = out_p[0];
  err_fd_ = err_p[0];
  if (pid_ < 0) {
    start_error_ = std::string("fork: ") + std::strerror(fork_errno);
    ::close(status_p[0]);
    return;
  }
  // Also set the group from the parent so kill() works even if we get there
  // before the child ran setpgid itself (EACCES after exec is harmless).
  ::setpgid(pid_, pid_);
  started_ = read_exec_error(status_p[0]);
  ::close(status_p[0]);
  reader_ = std::thread([this] { reader_loop(); });
  if (!started_) reap_within(kKernelWaitMs);
}

// Returns true if the child reached execv successfully (the close-on-exec
// status pipe closed without data).
bool Process::read_exec_error(int fd) {
  int child_errno = 0;
  size_t got = 0;
  Deadline deadline(kKernelWaitMs);
  while (got < sizeof child_errno) {
    if (wait_fd(fd, POLLIN, deadline) != WaitResult::kReady) {
      start_error_ = "no exec status from child";
      return false;
    }
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n == 0 && got == 0) return true;
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<size_t>(n);
  }
  start_error_ = std::string("cannot start: ") + std::strerror(child_errno);
  return false;
}

void Process::reader_loop() {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  Stream* streams[2] = {&out_, &err_};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // No timeout: the destructor ends this wait through the wake pipe.
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n > 0) {
        streams[i]->data.append(buf, static_cast<size_t>(n));
      } else {
        streams[i]->eof = true;
        fds[i].fd = -1;  // poll() skips negative fds
      }
      cv_.notify_all();
    }
  }
}

bool Process::try_reap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_ || (rc < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = rc == pid_ ? status : 0;
    cv_.notify_all();
  }
  return reaped_;
}

// Polls waitpid(WNOHANG) in short steps until reaped or `ms` passes.
bool Process::reap_within(int ms) {
  if (pid_ <= 0) return false;
  Deadline deadline(ms);
  while (!try_reap()) {
    if (deadline.expired()) return false;
    int step = std::min(2, std::max(1, deadline.remaining_ms()));
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
  return true;
}

bool Process::running() {
  return pid_ > 0 && !try_reap();
}

bool Process::wait_exit(int ms) {
  if (!reap_within(ms)) return false;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(kDrainGraceMs),
               [this] { return out_.eof && err_.eof; });
  return true;
}

bool Process::exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_;
}

int Process::exit_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Process::signaled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_ && WIFSIGNALED(status_);
}

int Process::term_signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

bool Process::send_signal(int sig) {
  if (pid_ <= 0 || try_reap()) return false;
  return ::kill(pid_, sig) == 0;
}

void Process::kill() {
  if (pid_ <= 0) return;
  // The group outlives a reaped leader while descendants remain; kill it
  // either way so nothing started by the test survives it.
  ::kill(-pid_, SIGKILL);
  if (!try_reap()) {
    ::kill(pid_, SIGKILL);
    reap_within(kKernelWaitMs);
  }
}

std::string Process::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.data;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.data;
}

bool Process::wait_stream(const Stream& stream, int ms,
                          const std::function<bool(const std::string&)>& found) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms),
               [&] { return stream.eof || found(stream.data); });
  return found(stream.data);
}

bool Process::wait_for_output(const std::string& substring, int ms) {
  return wait_stream(out_, ms,
                     [&](const std::string& s) { return s.find(substring) != std::string::npos; });
}

bool Process::wait_for_stderr(const std::string& substring, int ms) {
  return wait_stream(err_, ms,
                     [&](const std::string& s) { return s.find(substring) != std::string::npos; });
}

bool Process::wait_for_stdout_lines(size_t count, int ms) {
  return wait_stream(out_, ms, [count](const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= count;
  });
}

std::string Process::describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string state = !reaped_               ? "running"
                      : WIFEXITED(status_)   ? "exit " + std::to_string(WEXITSTATUS(status_))
                      : WIFSIGNALED(status_) ? "signal " + std::to_string(WTERMSIG(status_))
                                             : "ended";
  std::string head = "pid " + std::to_string(pid_) + " " + state;
  if (!start_error_.empty()) head += " (" + start_error_ + ")";
  return head + "; stdout \"" + printable(out_.data, 2000) + "\"; stderr \"" +
         printable(err_.data, 2000) + "\"";
}

}  // namespace qxtest
