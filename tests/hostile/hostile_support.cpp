/*
 * Implements the helpers declared in hostile_support.h for the hostile-peer, failure-path and soak
 * tests. Process readings come from /proc and are polled every 50 ms until they settle or fall to
 * a target. Redirector and Probe each start one thread in their constructor and join it in their
 * destructor: Redirector's thread is woken through a pipe, and Probe's through stopping_ under mu_
 * and cv_. A Probe's prefix and acked count are later checked against the payloads that
 * printed_payloads pulls from framehub's output.
 */
#include "hostile_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "support/bin_dir.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/proc_counts.h"
#include "support/serving.h"

namespace hostile {

namespace {

// Two readings count as the same only when both the thread count and the descriptor count match.
bool same(const Counts& a, const Counts& b) {
  return a.threads == b.threads && a.fds == b.fds;
}

// Pause between two probe exchanges.
const int kProbePaceMs = 20;
// Bound of one probe send or answer: the probe fails when the server keeps it
// waiting that long, much longer than a busy machine delays an answer.
const int kProbeWaitMs = 30000;

}  // namespace

// Overwrites any earlier value, and the destructor removes the variable rather than restoring it;
// the environment is process-wide, so every child started meanwhile inherits it.
ScopedFaults::ScopedFaults(const std::string& switches) {
  setenv("QX_FAULTS", switches.c_str(), 1);
}

ScopedFaults::~ScopedFaults() {
  unsetenv("QX_FAULTS");
}

std::string frame(char tag, const std::string& payload) {
  char header[8];
  // The length counts the tag plus the payload: frame('P', "one") gives "000004Pone", and
  // frame('A', "") gives "000001A", which is kAck.
  snprintf(header, sizeof(header), "%06u", (unsigned)(payload.size() + 1));
  return std::string(header) + tag + payload;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb" yields only "a", "\n\n" yields two empty lines, and empty text yields none.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Counts counts_of(pid_t pid) {
  Counts c;
  c.threads = qxtest::thread_count(pid);
  c.fds = qxtest::fd_count(pid);
  return c;
}

Counts settled_counts(pid_t pid) {
  Counts last = counts_of(pid);
  int same_in_a_row = 0;
  // Five equal readings 50 ms apart take at least 250 ms; when 5 s pass first, the last reading is
  // returned even if it is still changing.
  for (qxtest::Deadline d(5000); !d.expired() && same_in_a_row < 5;) {
    usleep(50 * 1000);
    Counts now = counts_of(pid);
    same_in_a_row = same(now, last) ? same_in_a_row + 1 : 0;
    last = now;
  }
  return last;
}

Counts wait_for_counts(pid_t pid, const Counts& want, int ms) {
  Counts now = counts_of(pid);
  for (qxtest::Deadline d(ms);
       !d.expired() && !(now.threads <= want.threads && now.fds <= want.fds);) {
    usleep(50 * 1000);
    now = counts_of(pid);
  }
  return now;
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:    1234 kB" gives 1234, because strtol skips the spaces and stops at
    // " kB".
    if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

Hub start_hub(const qxtest::TempDir& dir, const std::string& program,
              const std::vector<std::string>& args) {
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  // start_serving chooses the port and may call this factory again when the port was taken, so
  // each argument vector is built anew.
  qxtest::Served served = qxtest::start_serving([&](int port) {
    std::vector<std::string> argv = {qxtest::program_path(program), "-port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<qxtest::Process>(argv, options);
  });
  Hub hub;
  hub.process = std::move(served.process);
  if (served.serving) hub.port = served.port;  // else serving() is false, describe() says why
  return hub;
}

void end_hub(Hub& hub, int signal_number) {
  // Captured before the signal, because the handler writes its own line to standard error
  // afterwards.
  const std::string err_before = hub.process->err();
  ASSERT_TRUE(hub.process->send_signal(signal_number));
  ASSERT_TRUE(hub.process->wait_exit(30000)) << hub.process->describe();
  EXPECT_EQ(hub.process->exit_code(), 0);
  EXPECT_EQ(err_before, "");
}

int connect_small_receive_buffer(int port, int bytes, int ms) {
  // The socket is non-blocking so that the connect can be bounded by ms. SO_RCVBUF is set before
  // connect because the window scale is agreed in the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  // For EINPROGRESS, writability marks the end of the connect and SO_ERROR gives its result; a
  // timeout or a nonzero error closes the socket and returns -1.
  if (rc != 0) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (qxtest::wait_fd(fd, POLLOUT, qxtest::Deadline(ms)) != qxtest::WaitResult::kReady ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Redirector::Redirector(const std::string& request) : request_(request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // With port 0 left from zero-initialisation the kernel picks a free port, which getsockname then
  // reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The thread is started last, once fd_, port_ and the pipe are all in place.
  thread_ = std::thread([this] { serve(); });
}

Redirector::~Redirector() {
  // A byte on the pipe makes wait_fd in serve return something other than kReady, so the loop
  // exits and the join below can finish.
  if (wake_[1] >= 0) {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

void Redirector::serve() {
  for (;;) {
    if (qxtest::wait_fd(fd_, POLLIN, qxtest::Deadline(600000), wake_[0]) !=
        qxtest::WaitResult::kReady) {
      return;
    }
    qxtest::UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    // The request must match byte for byte, including its closing empty line; a different one is
    // still answered, but counted in wrong_.
    std::string got = qxtest::recv_until(client.get(), "\r\n\r\n", 5000);
    if (got != request_) wrong_++;
    std::string reply =
        "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target_.load()) +
        "/\r\n\r\n";
    qxtest::send_all(client.get(), reply, 5000);
    answered_++;
  }
}

Probe::Probe(int port, std::string prefix) : port_(port), prefix_(std::move(prefix)) {
  thread_ = std::thread([this] { run(); });
}

Probe::~Probe() {
  stop();
}

void Probe::run() {
  qxtest::UniqueFd fd(qxtest::connect_to(port_, kProbeWaitMs));
  if (!fd.valid()) {
    std::lock_guard<std::mutex> guard(mu_);
    failure_ = "no connection";
    return;
  }
  for (int n = 0;; n++) {
    // With prefix "a" the payloads are "a0", "a1", and so on.
    std::string sent = frame('P', prefix_ + std::to_string(n));
    std::string why;
    if (!qxtest::send_all(fd.get(), sent, kProbeWaitMs)) {
      why = "send of frame " + std::to_string(n) + " failed";
    } else {
      qxtest::RecvInfo info;
      std::string answer = qxtest::recv_exact(fd.get(), kAck.size(), kProbeWaitMs, &info);
      if (answer != kAck) {
        why = "frame " + std::to_string(n) + " answered \"" + qxtest::printable(answer) + "\"" +
              (info.eof ? " then closed" : "") + (info.timed_out ? " then nothing" : "") +
              (info.error != 0 ? " then error " + std::to_string(info.error) : "");
      }
    }
    // acked_ and failure_ change only under mu_, so a waiter in wait_for_acks cannot miss a change
    // between testing its predicate and sleeping.
    std::unique_lock<std::mutex> lock(mu_);
    if (!why.empty()) {
      failure_ = why;
      return;
    }
    acked_++;
    cv_.notify_all();
    // The wait doubles as the 20 ms pace between frames, and stop() cuts it short: it returns true
    // once stopping_ is set.
    if (cv_.wait_for(lock, std::chrono::milliseconds(kProbePaceMs), [this] { return stopping_; })) {
      return;
    }
  }
}

bool Probe::wait_for_acks(int n, int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // Wakes on enough acks or on a failure; a failure makes the result false even when enough
    // frames were acked.
    return acked_.load() >= n || !failure_.empty();
  }) && failure_.empty();
}

void Probe::stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joining also closes the connection, because the UniqueFd in run goes out of scope when run
  // returns.
  if (thread_.joinable()) thread_.join();
}

std::string Probe::failure() const {
  std::lock_guard<std::mutex> guard(mu_);
  return failure_;
}

std::map<std::string, std::vector<std::string>> printed_payloads(const std::string& out) {
  std::map<std::string, std::vector<std::string>> printed;
  const std::string head = "thread=:";
  for (const std::string& line : lines_of(out)) {
    // The search for the colon starts after the head, so for "thread=:7:a3" it finds the one
    // before "a3", giving key "a3" with id "7".
    size_t colon = line.find(':', head.size());
    if (line.compare(0, head.size(), head) != 0 || colon == std::string::npos) {
      printed["<other>"].push_back(line);
      continue;
    }
    printed[line.substr(colon + 1)].push_back(line.substr(head.size(), colon - head.size()));
  }
  return printed;
}

void expect_probe_printed_once(const std::string& out, const Probe& probe) {
  std::map<std::string, std::vector<std::string>> printed = printed_payloads(out);
  std::set<std::string> ids;
  int wrong = 0;
  std::string first_wrong;
  for (int n = 0; n < probe.acked(); n++) {
    auto it = printed.find(probe.prefix() + std::to_string(n));
    size_t times = it == printed.end() ? 0 : it->second.size();
    if (times != 1) {
      // Every wrong frame is counted, but only the first one is described in the message.
      if (wrong++ == 0)
        first_wrong = "frame " + std::to_string(n) + " printed " + std::to_string(times) + " times";
      continue;
    }
    ids.insert(it->second[0]);
  }
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_EQ(ids.size(), 1u) << "the probe's lines carry more than one thread id";
  int extra = 0;
  for (const auto& entry : printed) {
    if (entry.first.compare(0, probe.prefix().size(), probe.prefix()) != 0) continue;
    std::string number = entry.first.substr(probe.prefix().size());
    // A key with the prefix counts as extra unless the rest is a number below acked: with prefix
    // "a" and 10 acks, "a12" and "ax" are extra, while "a9" is not.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        atoi(number.c_str()) >= probe.acked()) {
      extra++;
    }
  }
  EXPECT_EQ(extra, 0) << "lines with the probe's prefix that it never had answered";
}

}  // namespace hostile
