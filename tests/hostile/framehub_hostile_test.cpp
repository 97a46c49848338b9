// framehub against hostile clients on 127.0.0.1, while a probe client keeps
// exchanging frames: trickled headers, garbage, huge announced bodies that
// never come, hundreds of silent connections, clients that vanish inside a
// frame and a client that never reads its answers. Afterwards the server
// still runs, its threads and descriptors are back at their idle counts, and
// every probe frame was printed exactly once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hostile_support.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

// What the hostile clients saw, and what the console must show of them.
struct Observed {
  std::mutex mu;
  std::vector<std::string> problems;  // client-side expectations that failed
  std::vector<std::string> once;      // payloads printed exactly once each
  std::vector<std::string> never;     // payloads never printed
  std::vector<std::pair<std::string, int>>
      in_order;  // "<prefix><n>": n = 0 .. k-1 once each, k <= the int

  void problem(const std::string& what) {
    std::lock_guard<std::mutex> guard(mu);
    if (problems.size() < 20) problems.push_back(what);
  }
  void printed_once(const std::string& payload) {
    std::lock_guard<std::mutex> guard(mu);
    once.push_back(payload);
  }
};

struct Scenario {
  const char* name;
  std::function<void(int port, pid_t server, Observed& seen)> attack;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

// Runs `body(i)` for i = 0 .. n-1 on n threads and joins them.
void in_parallel(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) threads.emplace_back(body, i);
  for (std::thread& t : threads) t.join();
}

// The server listens with a backlog of 5: connections are made one at a time
// so that no handshake waits on a full queue.
std::mutex connect_mutex;
int connect_one(int port) {
  std::lock_guard<std::mutex> guard(connect_mutex);
  return qxtest::connect_to(port, 15000);
}

// Notes a problem unless the server ends the connection (close or reset)
// within `ms` without sending a byte.
void expect_ended_silently(int fd, int ms, const std::string& who, Observed& seen) {
  qxtest::RecvInfo info;
  std::string got = qxtest::recv_for(fd, ms, &info);
  if (!got.empty()) seen.problem(who + ": received \"" + qxtest::printable(got) + "\"");
  if (!info.eof && info.error == 0)
    seen.problem(who + ": still open after " + std::to_string(ms) + " ms");
}

// Bounds for the server to drop a connection: about 2 s of polls, slower
// under the sanitizers.
const int kDropMs = 20000;

// Frames trickled one byte every 3 s: the header's one budget of about 2 s
// runs out before its sixth byte, however many of its bytes came, even when a
// loaded machine stretches the server's polls several times over.
void trickled_header(int port, pid_t, Observed& seen) {
  const std::string bytes = frame('P', "trickled");
  seen.never.push_back("trickled");
  in_parallel(16, [&](int c) {
    qxtest::UniqueFd fd(connect_one(port));
    if (!fd.valid()) return seen.problem("no connection");
    for (char b : bytes) {
      if (!qxtest::send_all(fd.get(), std::string(1, b), 1000)) break;
      // The next byte 3 s later, unless the server has ended it by then.
      if (qxtest::wait_fd(fd.get(), POLLIN, qxtest::Deadline(3000)) == qxtest::WaitResult::kReady)
        break;
    }
    expect_ended_silently(fd.get(), kDropMs, "trickler " + std::to_string(c), seen);
  });
}

void garbage(int port, pid_t, Observed& seen) {
  std::mt19937 random(12345);
  std::string noise(65536, '\0');
  for (char& b : noise) b = (char)(random() & 0xff);
  noise[0] = 'Z';  // no number can begin here
  const std::vector<std::string> kinds = {
      noise,
      "GET / HTTP/1.0\r\n\r\n",
      std::string(6, '\0') + "Pzero bytes",
      "000000Pzero length",
      "-00005Pnegative",
      "      Pblanks",
      "+-1234Psigns",
      "00000\nPline feed",
  };
  for (const std::string& k : kinds) seen.never.push_back(k.substr(7));
  in_parallel((int)kinds.size() * 3, [&](int c) {
    const std::string& bytes = kinds[(size_t)c % kinds.size()];
    qxtest::UniqueFd fd(connect_one(port));
    if (!fd.valid()) return seen.problem("no connection");
    qxtest::send_all(fd.get(), bytes, 5000);  // the server may end it midway
    expect_ended_silently(fd.get(), kDropMs, "garbage kind " + std::to_string(c % kinds.size()),
                          seen);
  });
}

// Headers that announce the largest body, 999998 payload bytes, which then
// never comes whole.
void huge_body_never_whole(int port, pid_t, Observed& seen) {
  const std::string header = "999999";
  const std::string half = "P" + std::string(499999, 'h');
  enum Then { kSilence, kHalfThenSilence, kClose, kHalfThenClose, kHalfThenReset };
  in_parallel(5 * 6, [&](int c) {
    Then then = (Then)(c % 5);
    qxtest::UniqueFd fd(connect_one(port));
    if (!fd.valid()) return seen.problem("no connection");
    std::string bytes = header;
    if (then == kHalfThenSilence || then == kHalfThenClose || then == kHalfThenReset) bytes += half;
    if (!qxtest::send_all(fd.get(), bytes, 10000))
      seen.problem("could not send the header and half");
    switch (then) {
      case kSilence:
      case kHalfThenSilence:
        expect_ended_silently(fd.get(), kDropMs, "silent after the header " + std::to_string(c),
                              seen);
        break;
      case kHalfThenReset: qxtest::reset_close(fd.release()); break;
      default: break;  // closed by the UniqueFd
    }
  });
}

// Connections that never send a byte, made one after another without waiting
// for the earlier ones to end. Each must be held for the server's idle limit
// (500 polls of at least 4 ms each, so never less than 2 s, however busy the
// machine) and then ended without a byte.
void silent_connections(int port, pid_t server, Observed& seen) {
  const int n = kSanitized ? 200 : 400;
  // Connections made but not yet taken by the server: fewer than its listen
  // backlog of 5, so that no handshake waits on a full queue.
  const int untaken_at_most = 4;
  const auto held_at_least = std::chrono::milliseconds(1900);
  using Clock = std::chrono::steady_clock;
  const int idle_threads = counts_of(server).threads;
  std::vector<qxtest::UniqueFd> fds;
  std::vector<Clock::time_point> made;
  std::vector<bool> ended;
  int dropped = 0;
  int peak = 0;
  // Notes the connections the server has ended since the last look.
  auto look = [&] {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++) {
      if (ended[i]) continue;
      waiting.push_back({fds[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    if (!waiting.empty() && ::poll(waiting.data(), waiting.size(), 0) < 0)
      seen.problem("poll failed");
    for (size_t k = 0; k < waiting.size(); k++) {
      if (waiting[k].revents == 0) continue;
      size_t i = which[k];
      qxtest::RecvInfo info;
      std::string got = qxtest::recv_for(fds[i].get(), 0, &info);
      if (!got.empty())
        seen.problem("silent connection received \"" + qxtest::printable(got) + "\"");
      if (info.eof || info.error != 0) {
        if (Clock::now() - made[i] < held_at_least)
          seen.problem("silent connection " + std::to_string(i) + " ended before the idle limit");
        ended[i] = true;
        dropped++;
      }
    }
    // The server's threads beyond its idle ones are the connections it has
    // taken and not yet ended (a thread outlives its connection briefly).
    int open_in_server = counts_of(server).threads - idle_threads;
    peak = std::max(peak, open_in_server);
    return open_in_server + dropped;
  };
  for (qxtest::Deadline d(kDropMs * 10); (int)fds.size() < n && !d.expired();) {
    if ((int)fds.size() - look() >= untaken_at_most) {
      usleep(1000);
      continue;
    }
    fds.emplace_back(connect_one(port));
    made.push_back(Clock::now());
    ended.push_back(false);
    if (!fds.back().valid())
      return seen.problem("connection " + std::to_string(fds.size()) + " failed");
  }
  if ((int)fds.size() < n)
    return seen.problem("only " + std::to_string(fds.size()) + " connections made");
  for (qxtest::Deadline d(kDropMs * 2); dropped < n && !d.expired();) {
    look();
    usleep(20 * 1000);
  }
  if (dropped < n) seen.problem(std::to_string(n - dropped) + " silent connections still open");
  // How many the server held at once depends on how fast it takes them; on
  // an idle machine all of them.
  if (peak < 2) seen.problem("at most " + std::to_string(peak) + " silent connection open at once");
}

// Clients that close or reset inside a header or a body; some of them first
// have one whole frame answered, which must be printed exactly once.
void vanishing_mid_frame(int port, pid_t, Observed& seen) {
  seen.never.push_back("cut-off-body");
  in_parallel(8, [&](int c) {
    for (int k = 0; k < 10; k++) {
      qxtest::UniqueFd fd(connect_one(port));
      if (!fd.valid()) return seen.problem("no connection");
      if (k >= 6) {
        std::string whole = "whole-" + std::to_string(c) + "-" + std::to_string(k);
        if (qxtest::send_all(fd.get(), frame('P', whole), 10000) &&
            qxtest::recv_exact(fd.get(), kAck.size(), 10000) == kAck) {
          seen.printed_once(whole);
        } else {
          seen.problem(whole + " not answered");
        }
      }
      std::string part = (k % 3 == 0) ? std::string("000")
                                      : frame('P', "cut-off-body").substr(0, 6 + 1 + 3 * (k % 3));
      qxtest::send_all(fd.get(), part, 5000);
      if (k % 2 == 0) {
        qxtest::reset_close(fd.release());
      } else {
        fd.reset();
      }
    }
  });
}

// Clients with a small receive buffer that send frames and never read the
// answers, until their sends no longer go out (the server is stuck in sending
// an answer) or a bound is reached; then they reset. How many answers the
// kernel buffers take before the server blocks varies from run to run (up to
// some megabytes, so the bound is far beyond that), and only one of the two
// clients must see it block.
void never_reads_answers(int port, pid_t, Observed& seen) {
  std::atomic<int> blocked{0};
  in_parallel(2, [&](int c) {
    qxtest::UniqueFd fd(connect_small_receive_buffer(port, 4096, 15000));
    if (!fd.valid()) return seen.problem("no connection");
    const std::string prefix = "noread-" + std::to_string(c) + "-";
    int sent = 0;
    for (qxtest::Deadline d(kSanitized ? 40000 : 20000); !d.expired() && sent < 2000000;) {
      if (!qxtest::send_all(fd.get(), frame('P', prefix + std::to_string(sent)), 2000)) {
        blocked++;
        break;
      }
      sent++;
    }
    {
      std::lock_guard<std::mutex> guard(seen.mu);
      seen.in_order.push_back({prefix, sent});
    }
    qxtest::reset_close(fd.release());
  });
  if (blocked.load() == 0) seen.problem("the server read every frame and never blocked");
}

class FramehubHostile : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {
 protected:
  static void SetUpTestSuite() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
      limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  qxtest::TempDir dir_;
};

TEST_P(FramehubHostile, ServerSurvivesAndProbeIsServedThroughout) {
  const Scenario& scenario = std::get<0>(GetParam());
  const bool verbose = std::get<1>(GetParam());
  Hub hub = start_hub(dir_, "framehub",
                      verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
  ASSERT_TRUE(hub.serving()) << (hub.process ? hub.process->describe() : "not started");
  const pid_t pid = hub.process->pid();
  const Counts idle = settled_counts(pid);

  Probe probe(hub.port, "probe-");
  ASSERT_TRUE(probe.wait_for_acks(10, 60000)) << probe.failure();
  Observed seen;
  scenario.attack(hub.port, pid, seen);
  const int after_attack = probe.acked();
  EXPECT_TRUE(probe.wait_for_acks(after_attack + 10, 60000))
      << "the probe stalled after the attack";
  probe.stop();
  EXPECT_EQ(probe.failure(), "");
  for (const std::string& p : seen.problems) ADD_FAILURE() << p;

  ASSERT_TRUE(hub.process->running()) << hub.process->describe();
  const Counts after = wait_for_counts(pid, idle, 60000);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);

  // The console is read once framehub has ended, so that it is complete.
  ASSERT_NO_FATAL_FAILURE(end_hub(hub, SIGTERM));
  EXPECT_EQ(hub.process->err(), "CTRL-Handler:6\n");
  const std::string out = hub.process->out();
  expect_probe_printed_once(out, probe);
  auto printed = printed_payloads(out);
  // Nothing but frame lines, and at -v the progress lines of connections.
  const std::vector<std::string> progress = {"ini file ",
                                             "CTRL-C handler setup",
                                             "socket ok",
                                             "bind ok to port ",
                                             "listen ok",
                                             "socket IDs:",
                                             "Thread with Id ",
                                             "in thread routine handle_request()",
                                             "Error or EOF on rw socket",
                                             "Leaving the thread handler handle_request() thread="};
  for (const std::string& line : printed["<other>"]) {
    bool known = false;
    for (const std::string& k : progress) known = known || (verbose && line.rfind(k, 0) == 0);
    EXPECT_TRUE(known) << "a console line that is no frame line: " << qxtest::printable(line);
  }
  printed.erase("<other>");
  for (const std::string& p : seen.once) {
    EXPECT_EQ(printed[p].size(), 1u) << p;
  }
  for (const std::string& p : seen.never) {
    EXPECT_EQ(printed.count(p), 0u) << qxtest::printable(p);
  }
  for (const auto& order : seen.in_order) {
    int k = 0;
    while (printed.count(order.first + std::to_string(k)) != 0) k++;
    EXPECT_LE(k, order.second) << order.first;
    int total = 0;
    for (const auto& entry : printed) {
      if (entry.first.compare(0, order.first.size(), order.first) == 0)
        total += (int)entry.second.size();
    }
    EXPECT_EQ(total, k) << order.first << ": frames printed twice or out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, FramehubHostile,
    ::testing::Combine(
        ::testing::Values(Scenario{"HeaderTrickledOneByteAtATime", trickled_header},
                          Scenario{"GarbageBytes", garbage},
                          Scenario{"LargestBodyAnnouncedThenSilenceCloseOrReset",
                                   huge_body_never_whole},
                          Scenario{"HundredsOfSilentConnections", silent_connections},
                          Scenario{"DisconnectOrResetMidFrame", vanishing_mid_frame},
                          Scenario{"ClientThatNeverReadsItsAnswers", never_reads_answers}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Scenario, bool>>& p) {
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Verbose" : "");
    });

}  // namespace
}  // namespace hostile
