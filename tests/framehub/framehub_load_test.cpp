// framehub under load on 127.0.0.1: many concurrent clients, many frames, and
// more than a thousand connections open at once. Bounded in count and time.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"

using qxtest::ScriptedPeer;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

// Descriptors for `n` connections in this process and in the server.
void allow_descriptors(rlim_t n) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= n) return;
  limit.rlim_cur = std::min(n, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The payload of frame `f` of client `c`: it names both, so every console
// line tells where it came from, then filler up to a mixed size.
std::string payload(int c, int f, int frames) {
  std::string tag = "c" + std::to_string(c) + "f" + std::to_string(f) + ":";
  size_t size = (size_t)((c * frames + f) * 7919 % 4096);
  if (c % 50 == 0 && f == frames / 2) size = 200000 + (size_t)c * 1000;  // a few large ones
  if (size == 0 || (c + f) % 97 == 0) return "";                         // some empty payloads
  std::string p = tag;
  for (size_t i = 0; p.size() < size; i++) p += (char)('a' + (i + (size_t)f) % 26);
  return p.substr(0, std::max(size, tag.size()));
}

// The server listens with a backlog of 5: clients connect one at a time, so
// that no handshake waits on a full queue, and then run concurrently.
std::mutex connect_mutex;

int connect_one(int port) {
  std::lock_guard<std::mutex> guard(connect_mutex);
  return qxtest::connect_to(port, 15000);
}

struct Baseline {
  int threads;
  int fds;
};

Baseline counts_of(qxtest::Process& p) {
  return Baseline{hub::thread_count(p.pid()), hub::fd_count(p.pid())};
}

// The idle counts, once the probe connection of start-up has ended: the same
// counts read five times in a row.
Baseline baseline_of(qxtest::Process& p) {
  Baseline last = counts_of(p);
  int same = 0;
  for (qxtest::Deadline d(5000); !d.expired() && same < 5;) {
    usleep(50000);
    Baseline now = counts_of(p);
    same = (now.threads == last.threads && now.fds == last.fds) ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until the server is back to its idle thread and descriptor counts.
// On a busy machine the idle counts may have been read while the start-up
// probe's connection was still open, so fewer is as good.
void expect_back_to(qxtest::Process& p, const Baseline& b) {
  Baseline now{};
  for (qxtest::Deadline d(30000); !d.expired();) {
    now = counts_of(p);
    if (now.threads <= b.threads && now.fds <= b.fds) break;
    usleep(50000);
  }
  EXPECT_LE(now.threads, b.threads);
  EXPECT_LE(now.fds, b.fds);
}

TEST(FramehubLoad, ConcurrentClientsGetEveryFrameAnsweredAndPrintedOnce) {
  const int clients = kSanitized ? 60 : 200;
  const int frames = kSanitized ? 20 : 50;
  allow_descriptors(4096);
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}"});
  ASSERT_TRUE(s.process && s.process->running());
  Baseline idle = baseline_of(*s.process);

  std::atomic<int> failures{0};
  std::vector<std::string> first_failure(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      qxtest::UniqueFd fd(connect_one(s.port));
      if (!fd.valid()) {
        failures++;
        first_failure[c] = "no connection";
        return;
      }
      for (int f = 0; f < frames; f++) {
        std::string answer =
            hub::exchange(fd.get(), ScriptedPeer::frame(TAG_LINE, payload(c, f, frames)), 30000);
        if (answer != hub::kAck) {
          failures++;
          first_failure[c] = "frame " + std::to_string(f) + " answered " + answer;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << [&] {
    for (const std::string& f : first_failure) {
      if (!f.empty()) return f;
    }
    return std::string();
  }();

  // One line per frame: the same lines, none torn, lost or doubled.
  std::map<std::string, int> expected;
  for (int c = 0; c < clients; c++) {
    for (int f = 0; f < frames; f++) expected[payload(c, f, frames)]++;
  }
  s.process->wait_for_stdout_lines((size_t)(clients * frames), 30000);
  std::map<std::string, int> seen;
  std::map<int, std::string> id_of_client;
  int mixed_ids = 0;
  const std::string prefix = "thread=:";
  for (const std::string& line : hub::lines_of(s.process->out())) {
    // Parsed by hand: the lines are too long for std::regex.
    size_t colon = line.find(':', prefix.size());
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) {
      seen["<malformed> " + line.substr(0, 60)]++;
      continue;
    }
    std::string id = line.substr(prefix.size(), colon - prefix.size());
    std::string text = line.substr(colon + 1);
    seen[text]++;
    size_t f = text.find('f');
    if (text.size() > 1 && text[0] == 'c' && f != std::string::npos &&
        text.find(':') != std::string::npos) {
      int c = std::stoi(text.substr(1, f - 1));
      auto it = id_of_client.find(c);
      if (it == id_of_client.end()) {
        id_of_client[c] = id;
      } else if (it->second != id) {
        mixed_ids++;
      }
    }
  }
  EXPECT_TRUE(seen == expected) << "lines differ from the frames sent: " << seen.size()
                                << " distinct seen, " << expected.size() << " expected";
  EXPECT_EQ(mixed_ids, 0);
  std::set<std::string> ids;
  for (const auto& entry : id_of_client) ids.insert(entry.second);
  EXPECT_EQ(ids.size(), id_of_client.size());  // one id per connection

  expect_back_to(*s.process, idle);
  s.process->send_signal(SIGTERM);
  EXPECT_TRUE(s.process->wait_exit(10000));
  EXPECT_EQ(s.process->exit_code(), 0);
}

// Frames written through a 4 KiB buffer, as a stdio-style writer sends them:
// every write is one full buffer, so headers and bodies are cut wherever the
// buffer ends. Before its next write the client reads the answers of the
// frames that this write completed, so neither side waits on a full buffer of
// the other. Every frame is answered, and printed once, in order, on the
// console line of its own connection.
TEST(FramehubLoad, FramesWrittenThroughA4KiBBufferAreAnsweredOnceInOrder) {
  const int connections = 4;
  const int frames = kSanitized ? 2000 : 10000;
  const size_t buffer = 4096;
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}"});
  ASSERT_TRUE(s.process && s.process->running());

  // Payloads of 7 to 66 bytes, so the cuts fall at every offset of a frame.
  auto payload = [](int c, int f) {
    return "c" + std::to_string(c) + "n" + std::to_string(f) + ":" +
           std::string((size_t)(f * 37 % 60), (char)('a' + f % 26));
  };
  std::vector<std::string> failure(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; c++) {
    threads.emplace_back([&, c] {
      qxtest::UniqueFd fd(connect_one(s.port));
      if (!fd.valid()) {
        failure[c] = "no connection";
        return;
      }
      std::string stream;
      std::vector<size_t> ends;  // where each frame ends in the stream
      for (int f = 0; f < frames; f++) {
        stream += ScriptedPeer::frame(TAG_LINE, payload(c, f));
        ends.push_back(stream.size());
      }
      size_t answered = 0;
      for (size_t written = 0; written < stream.size();) {
        std::string chunk = stream.substr(written, buffer);
        if (!qxtest::send_all(fd.get(), chunk, 30000)) {
          failure[c] = "write at byte " + std::to_string(written) + " failed";
          return;
        }
        written += chunk.size();
        size_t complete = answered;
        while (complete < ends.size() && ends[complete] <= written) complete++;
        size_t want = (complete - answered) * hub::kAck.size();
        std::string answers = qxtest::recv_exact(fd.get(), want, 30000);
        for (size_t at = 0; at < answers.size(); at += hub::kAck.size()) {
          if (answers.compare(at, hub::kAck.size(), hub::kAck) != 0) {
            failure[c] = "answer " + std::to_string(answered) + " is " + answers.substr(at, 7);
            return;
          }
        }
        if (answers.size() != want) {
          failure[c] = std::to_string(answered + answers.size() / hub::kAck.size()) + " of " +
                       std::to_string(frames) + " frames answered";
          return;
        }
        answered = complete;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < connections; c++) EXPECT_EQ(failure[c], "") << "connection " << c;

  // Each connection's lines, in the order printed, under one id of its own.
  s.process->wait_for_stdout_lines((size_t)(connections * frames), 30000);
  std::vector<std::vector<std::string>> printed(connections);
  std::map<int, std::set<std::string>> ids;
  const std::string prefix = "thread=:";
  for (const std::string& line : hub::lines_of(s.process->out())) {
    size_t colon = line.find(':', prefix.size());
    size_t n = line.find('n', colon);
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos ||
        n == std::string::npos || line.compare(colon + 1, 1, "c") != 0) {
      ADD_FAILURE() << "a console line that is no frame line: " << line;
      continue;
    }
    int c = std::atoi(line.c_str() + colon + 2);
    if (c < 0 || c >= connections) continue;
    printed[c].push_back(line.substr(colon + 1));
    ids[c].insert(line.substr(prefix.size(), colon - prefix.size()));
  }
  for (int c = 0; c < connections; c++) {
    EXPECT_EQ(printed[c].size(), (size_t)frames) << "connection " << c;
    for (size_t f = 0; f < printed[c].size(); f++) {
      if (printed[c][f] != payload(c, (int)f)) {
        ADD_FAILURE() << "connection " << c << " line " << f << ": " << printed[c][f];
        break;
      }
    }
    EXPECT_EQ(ids[c].size(), 1u) << "connection " << c;
  }
  s.process->send_signal(SIGTERM);
  EXPECT_TRUE(s.process->wait_exit(10000));
  EXPECT_EQ(s.process->exit_code(), 0);
}

// The test client of the many-connections test: a few worker threads, each
// owning its share of the connections without ever blocking on one of them,
// so that no connection's keep-alive waits behind another one's answer. A
// connection sends "open" first, then "keep" once its last frame was answered
// and went out at least `kKeepAliveMs` ago (the server drops a connection
// after about 2 s without a frame; counting from the send rather than from
// the answer keeps a late look at the answer from adding to the gap), and
// "all open" once every connection is open and answered.
class ManyConnections {
 public:
  // Answers counted so far: to "open", to "all open", to any frame.
  struct Tally {
    std::atomic<int> open_answered{0};
    std::atomic<int> all_open_answered{0};
    std::atomic<int> frames_answered{0};
  };

  explicit ManyConnections(int workers) : workers_((size_t)workers) {
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { run(w); });
  }
  // Stops the workers (see stop()) and closes every connection.
  ~ManyConnections() { stop(); }

  // Hands connection `index` (the fd, which the client then owns) to a worker.
  void add(int index, int fd) {
    Worker& w = workers_[(size_t)index % workers_.size()];
    std::lock_guard<std::mutex> guard(w.mu);
    w.inbox.push_back({index, fd});
  }
  // From now on every connection sends "all open" as its next frame.
  void all_open() { all_open_.store(true); }
  // No frame goes out any more; each worker waits for the answers to the
  // frames it has out (bounded), then ends. Every connection stays open.
  void stop() {
    stopping_.store(true);
    for (Worker& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  Tally tally;
  int failures() const { return failures_.load(); }
  std::string first_failure() const {
    std::lock_guard<std::mutex> guard(failure_mutex_);
    return first_failure_;
  }

 private:
  static constexpr int kKeepAliveMs = 250;
  static constexpr int kAnswerBoundMs = 60000;  // against a hang only
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int index = 0;
    qxtest::UniqueFd fd;
    std::string in_flight;  // the payload sent last; empty once it is answered
    std::string unsent;     // the bytes of its frame that are not out yet
    std::string answer;     // the bytes of its answer so far
    bool all_open_sent = false;
    int answered = 0;
    Clock::time_point sent;         // when the last frame was queued
    Clock::time_point answered_at;  // when the last answer was complete
    Clock::time_point added;        // when the connection was handed over
  };
  struct Worker {
    std::thread thread;
    std::mutex mu;
    std::vector<std::pair<int, int>> inbox;  // index, fd
    std::vector<Connection> connections;
  };

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(failure_mutex_);
    if (failures_++ == 0) first_failure_ = what;
  }

  void send_frame(Connection& c, const std::string& text) {
    c.in_flight = text;
    c.unsent = ScriptedPeer::frame(TAG_LINE, text);
    c.answer.clear();
    c.sent = Clock::now();
  }

  // Reads and writes what the socket takes now; false once the connection
  // failed (it is then reported).
  bool serve(Connection& c, short revents) {
    if ((revents & POLLOUT) != 0 && !c.unsent.empty()) {
      ssize_t n = ::send(c.fd.get(), c.unsent.data(), c.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(describe(c, "send failed, errno " + std::to_string(errno)));
        return false;
      }
      if (n > 0) c.unsent.erase(0, (size_t)n);
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[64];
      ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fail(describe(c, n == 0 ? "closed by the server" : "errno " + std::to_string(errno)));
        return false;
      }
      if (n > 0) c.answer.append(buf, (size_t)n);
      if (c.in_flight.empty() || c.answer.size() > hub::kAck.size()) {
        fail(describe(c, "unasked bytes '" + qxtest::printable(c.answer) + "'"));
        return false;
      }
      if (c.answer.size() == hub::kAck.size()) {
        if (c.answer != hub::kAck) {
          fail(describe(c, "answered '" + qxtest::printable(c.answer) + "'"));
          return false;
        }
        if (c.in_flight == "open") tally.open_answered++;
        if (c.in_flight == "all open") tally.all_open_answered++;
        tally.frames_answered++;
        c.answered++;
        c.answered_at = Clock::now();
        c.in_flight.clear();
        c.answer.clear();
      }
    }
    if (!c.in_flight.empty() && Clock::now() - c.sent > std::chrono::milliseconds(kAnswerBoundMs)) {
      fail(describe(c, "no answer within " + std::to_string(kAnswerBoundMs) + " ms"));
      return false;
    }
    return true;
  }

  static std::string describe(const Connection& c, const std::string& what) {
    auto ms = [](Clock::time_point since) {
      return std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    };
    return "connection " + std::to_string(c.index) + " after " + std::to_string(c.answered) +
           " answers, frame '" + c.in_flight + "' (sent " + ms(c.sent) + " ms ago, last answer " +
           ms(c.answered_at) + " ms ago, opened " + ms(c.added) + " ms ago): " + what;
  }

  void run(Worker& w) {
    // Ahead of the busy machine's other threads where that is allowed, so
    // that a keep-alive goes out on time (nothing changes when it is not).
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -10);
    std::vector<pollfd> fds;
    for (;;) {
      const bool draining = stopping_.load();
      {
        std::lock_guard<std::mutex> guard(w.mu);
        for (const auto& entry : w.inbox) {
          Connection c;
          c.index = entry.first;
          c.fd.reset(entry.second);
          c.added = Clock::now();
          send_frame(c, "open");
          w.connections.push_back(std::move(c));
        }
        w.inbox.clear();
      }
      const bool all_open = all_open_.load();
      fds.clear();
      bool waiting = false;
      for (Connection& c : w.connections) {
        if (c.in_flight.empty() && !draining) {
          if (all_open && !c.all_open_sent) {
            c.all_open_sent = true;
            send_frame(c, "all open");
          } else if (Clock::now() - c.sent >= std::chrono::milliseconds(kKeepAliveMs)) {
            send_frame(c, "keep");
          }
        }
        fds.push_back({c.fd.get(), (short)(POLLIN | (c.unsent.empty() ? 0 : POLLOUT)), 0});
        waiting = waiting || !c.in_flight.empty();
      }
      if (draining && !waiting) return;
      if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) {
        fail("poll failed, errno " + std::to_string(errno));
        return;
      }
      size_t kept = 0;
      for (size_t i = 0; i < w.connections.size(); i++) {
        if (!serve(w.connections[i], fds[i].revents)) continue;  // closed when dropped
        if (kept != i) w.connections[kept] = std::move(w.connections[i]);
        kept++;
      }
      w.connections.resize(kept);
    }
  }

  std::vector<Worker> workers_;
  std::atomic<bool> all_open_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex failure_mutex_;
  std::atomic<int> failures_{0};
  std::string first_failure_;
};

// Every connection is opened and answered while all the others stay open,
// each kept alive by frames of its own; each is answered again once all are
// open. Decided from the answers, framehub's console lines and its threads.
TEST(FramehubLoad, OverThousandConnectionsOpenAtOnceEachAnswered) {
  // Handles above 1023 in the plain build; the sanitizers make each of the
  // server's polling threads too slow to keep that many inside the idle limit
  // for long.
  const int connections = kSanitized ? 400 : 1100;
  // Connections made but not yet answered: fewer than the server's listen
  // backlog of 5, so that no handshake waits on a full queue.
  const int unanswered_at_most = 4;
  const int bound_ms = 300000;  // against a hang only
  allow_descriptors(4096);
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}"});
  ASSERT_TRUE(s.process && s.process->running());
  // The server's idle limit counts its own polls, the keep-alives run on the
  // test's clock. At a lower priority than the test client (a higher nice
  // value, which the connection threads inherit from the main thread), the
  // server's polls are the ones a busy machine slows down first, so that the
  // client's threads are not the ones kept waiting for the processor.
  setpriority(PRIO_PROCESS, (id_t)s.process->pid(), 5);
  Baseline idle = baseline_of(*s.process);

  int opened = 0;
  int peak_threads = 0;
  {
    ManyConnections client(8);
    qxtest::Deadline bound(bound_ms);
    for (; opened < connections && client.failures() == 0 && !bound.expired(); opened++) {
      while (opened - client.tally.open_answered.load() >= unanswered_at_most &&
             client.failures() == 0 && !bound.expired()) {
        usleep(1000);
      }
      int fd = qxtest::connect_to(s.port, 30000);
      if (fd < 0) {
        ADD_FAILURE() << "connection " << opened << " not made";
        break;
      }
      client.add(opened, fd);
    }
    while (client.tally.open_answered.load() < opened && client.failures() == 0 && !bound.expired())
      usleep(10000);
    // Every connection is open and answered now, unless a failure says otherwise.
    peak_threads = counts_of(*s.process).threads;
    client.all_open();
    while (client.tally.all_open_answered.load() < opened && client.failures() == 0 &&
           !bound.expired()) {
      usleep(10000);
    }
    client.stop();
    EXPECT_EQ(client.failures(), 0) << client.first_failure();
    EXPECT_FALSE(bound.expired()) << "not done within " << bound_ms << " ms";
    EXPECT_EQ(opened, connections);
    EXPECT_EQ(client.tally.open_answered.load(), connections);
    EXPECT_EQ(client.tally.all_open_answered.load(), connections);
    EXPECT_GE(peak_threads, idle.threads + connections);

    // One console line per answered frame; "open" and "all open" once from
    // each connection's thread, every thread a different one.
    const int frames = client.tally.frames_answered.load();
    EXPECT_TRUE(s.process->wait_for_stdout_lines((size_t)frames, 60000));
    std::map<std::string, std::set<std::string>> ids_of;
    std::map<std::string, int> count_of;
    const std::string prefix = "thread=:";
    int total = 0;
    for (const std::string& line : hub::lines_of(s.process->out())) {
      size_t colon = line.find(':', prefix.size());
      std::string text =
          colon == std::string::npos ? "<malformed> " + line : line.substr(colon + 1);
      if (line.compare(0, prefix.size(), prefix) != 0) text = "<malformed> " + line;
      count_of[text]++;
      if (colon != std::string::npos)
        ids_of[text].insert(line.substr(prefix.size(), colon - prefix.size()));
      total++;
    }
    EXPECT_EQ(total, frames);
    EXPECT_EQ(count_of["open"], connections);
    EXPECT_EQ(count_of["all open"], connections);
    EXPECT_EQ(ids_of["open"].size(), (size_t)connections);
    EXPECT_TRUE(ids_of["all open"] == ids_of["open"]);
    for (const auto& entry : count_of) {
      EXPECT_TRUE(entry.first == "open" || entry.first == "keep" || entry.first == "all open")
          << entry.second << " lines " << qxtest::printable(entry.first);
    }
  }

  expect_back_to(*s.process, idle);
  s.process->send_signal(SIGTERM);
  EXPECT_TRUE(s.process->wait_exit(10000));
  EXPECT_EQ(s.process->exit_code(), 0);
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// Connections that keep being served: every 200 ms each gets a frame and its
// answer, so that none is dropped as idle while the test runs.
class HeldClients {
 public:
  HeldClients() : thread_([this] { keep(); }) {}
  ~HeldClients() { stop(); }
  void add(qxtest::UniqueFd fd) {
    std::lock_guard<std::mutex> guard(mu_);
    fds_.push_back(std::move(fd));
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mu_);
    return fds_.size();
  }
  int answered() const { return answered_.load(); }
  int failed() const { return failed_.load(); }
  // Stops the exchanges and closes the connections.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    fds_.clear();
  }

 private:
  void keep() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      for (const qxtest::UniqueFd& fd : fds_) {
        if (hub::exchange(fd.get(), ScriptedPeer::frame(TAG_LINE, "held")) == hub::kAck) {
          answered_++;
        } else {
          failed_++;
        }
      }
      wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<qxtest::UniqueFd> fds_;
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// With every descriptor in use, each accept fails at once. framehub pauses
// between such failures: while the descriptors stay out, its main thread's CPU
// time and its "accept() timeout" lines stay few, the held connections are answered, and
// the clients that wait meanwhile are served once descriptors come back.
TEST(FramehubLoad, OutOfDescriptorsFailingAcceptsPauseAndWaitingClientsAreServedLater) {
  const int kLimit = 64;
  qxtest::TempDir dir;
  qxtest::ProcessOptions options;
  options.max_open_files = kLimit;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v2"}, {}, "listen ok\n", options);
  ASSERT_TRUE(s.process && s.process->running());
  const int pid = s.process->pid();

  HeldClients held;
  while (hub::fd_count(pid) < kLimit) {
    ASSERT_LT(held.size(), (size_t)kLimit) << "descriptors never ran out";
    qxtest::UniqueFd fd(qxtest::connect_to(s.port, 5000));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(hub::exchange(fd.get(), ScriptedPeer::frame(TAG_LINE, "first")), hub::kAck);
    held.add(std::move(fd));
  }
  // Within the listen backlog, so their connects complete; their frames wait.
  std::vector<qxtest::UniqueFd> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.emplace_back(qxtest::connect_to(s.port, 5000));
    ASSERT_TRUE(waiting.back().valid());
    ASSERT_TRUE(qxtest::send_all(waiting.back().get(),
                                 ScriptedPeer::frame(TAG_LINE, "waiting" + std::to_string(i))));
  }
  ASSERT_TRUE(s.process->wait_for_output("accept() timeout\n", 15000));

  // The held period: what framehub did over about two seconds.
  const auto start = std::chrono::steady_clock::now();
  const long ticks_before = qxtest::cpu_ticks(pid, pid);
  const size_t lines_before = count_of(s.process->out(), "accept() timeout\n");
  const int answered_before = held.answered();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long ticks_after = qxtest::cpu_ticks(pid, pid);
  const size_t lines_after = count_of(s.process->out(), "accept() timeout\n");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(ticks_before, 0);
  const double cpu_share =
      (double)(ticks_after - ticks_before) / (double)sysconf(_SC_CLK_TCK) / seconds;
  const double lines_per_second = (double)(lines_after - lines_before) / seconds;
  EXPECT_EQ(hub::fd_count(pid), kLimit);
  EXPECT_LT(cpu_share, 0.25) << "of one core for the accept loop, over " << seconds << " s";
  EXPECT_LT(lines_per_second, 200.0);
  EXPECT_GT(lines_after, lines_before) << "failed accepts are still retried and reported";
  EXPECT_GT(held.answered(), answered_before);
  EXPECT_EQ(held.failed(), 0);

  held.stop();
  for (const qxtest::UniqueFd& fd : waiting) {
    EXPECT_EQ(qxtest::recv_exact(fd.get(), hub::kAck.size(), 15000), hub::kAck);
  }
  ASSERT_TRUE(s.process->send_signal(SIGINT));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0);
}

}  // namespace
