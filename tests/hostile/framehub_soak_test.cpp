// framehub soaked on 127.0.0.1: 64 concurrent clients exchange frames of
// mixed sizes for QX_SOAK_SECONDS seconds (60 when unset), each reconnecting
// now and then, so that threads and connections come and go all the time.
// Every frame is answered and printed exactly once, the server's resident
// memory in the last ten seconds stays within a margin of the first ten, and
// no thread or descriptor is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile_support.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

const int kClients = 64;
// Frames a client sends on one connection before it connects anew.
const int kFramesPerConnection = 250;
// Pause between two frames of one client: about 3000 frames a second in all.
const int kPaceMs = 20;
// Resident memory of the last ten seconds may exceed that of the first ten by
// this much and no more (warm-up of the allocator's arenas and of the thread
// stacks falls in the first ten seconds).
const long kRssMarginKb = 4 * 1024;
const double kRssMarginFactor = 1.25;
// AddressSanitizer holds freed memory back in its quarantine (256 MB), so
// resident memory grows there whatever the program does: not compared.
#if defined(__SANITIZE_ADDRESS__)
const bool kCompareRss = false;
#else
const bool kCompareRss = true;
#endif

int soak_seconds() {
  const char* text = getenv("QX_SOAK_SECONDS");
  int seconds = text != nullptr ? atoi(text) : 60;
  return seconds >= 20 ? seconds : 20;  // two windows of ten seconds
}

// The payload of frame `n` of client `c`: it names both, then filler of a
// mixed size, mostly short, every 50th up to 4 KB. The size is computed in
// 64 bits: in int it would overflow once a client has sent some 20 000 frames.
std::string payload(int c, int n) {
  std::string p = "c" + std::to_string(c) + "n" + std::to_string(n) + ":";
  const int64_t mixed = (int64_t)c * 7919 + (int64_t)n * 104729;
  size_t size = (size_t)(mixed % (n % 50 == 0 ? 4096 : 160));
  for (size_t i = 0; p.size() < size; i++) p += (char)('a' + (i + (size_t)n) % 26);
  return p;
}

std::mutex connect_mutex;
int connect_one(int port) {
  std::lock_guard<std::mutex> guard(connect_mutex);
  return qxtest::connect_to(port, 15000);
}

TEST(FramehubSoak, ConcurrentClientsForAMinuteLoseNothingAndLeakNothing) {
  const int seconds = soak_seconds();
  qxtest::TempDir dir;
  Hub hub = start_hub(dir, "framehub");
  ASSERT_TRUE(hub.serving()) << (hub.process ? hub.process->describe() : "not started");
  const pid_t pid = hub.process->pid();
  const Counts idle = settled_counts(pid);

  std::atomic<bool> stop{false};
  std::vector<int> sent(kClients, 0);
  std::vector<std::string> failure(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      while (!stop.load()) {
        qxtest::UniqueFd fd(connect_one(hub.port));
        if (!fd.valid()) {
          failure[c] = "no connection";
          return;
        }
        for (int k = 0; k < kFramesPerConnection && !stop.load(); k++) {
          const int n = sent[c];
          if (!qxtest::send_all(fd.get(), frame('P', payload(c, n)), 30000)) {
            failure[c] = "send of frame " + std::to_string(n) + " failed";
            return;
          }
          std::string answer = qxtest::recv_exact(fd.get(), kAck.size(), 30000);
          if (answer != kAck) {
            failure[c] =
                "frame " + std::to_string(n) + " answered \"" + qxtest::printable(answer) + "\"";
            return;
          }
          sent[c] = n + 1;
          usleep(kPaceMs * 1000);
        }
      }
    });
  }

  // Resident memory once a second.
  std::vector<long> rss;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 1; s <= seconds; s++) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    rss.push_back(resident_kb(pid));
  }
  stop.store(true);
  for (std::thread& t : clients) t.join();

  int total = 0;
  for (int c = 0; c < kClients; c++) {
    EXPECT_EQ(failure[c], "") << "client " << c;
    total += sent[c];
  }
  ASSERT_TRUE(hub.process->running()) << hub.process->describe();

  const long first = *std::max_element(rss.begin(), rss.begin() + 10);
  const long last = *std::max_element(rss.end() - 10, rss.end());
  EXPECT_GT(first, 0);
  if (kCompareRss) {
    EXPECT_LE(last, (long)(first * kRssMarginFactor) + kRssMarginKb)
        << "resident memory grew from " << first << " kB in the first ten seconds to " << last
        << " kB in the last ten";
  }
  RecordProperty("frames", total);
  RecordProperty("rss_first_kb", (int)first);
  RecordProperty("rss_last_kb", (int)last);

  const Counts after = wait_for_counts(pid, idle, 60000);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);

  // The console is read once framehub has ended, so that it is complete.
  ASSERT_NO_FATAL_FAILURE(end_hub(hub, SIGTERM));

  // Every frame printed once, nothing else printed.
  const std::string out = hub.process->out();
  std::map<std::string, std::vector<std::string>> printed = printed_payloads(out);
  size_t lines = 0;
  for (const auto& entry : printed) lines += entry.second.size();
  EXPECT_EQ(lines, (size_t)total);
  int wrong = 0;
  std::string first_wrong;
  for (int c = 0; c < kClients; c++) {
    for (int n = 0; n < sent[c]; n++) {
      auto it = printed.find(payload(c, n));
      size_t times = it == printed.end() ? 0 : it->second.size();
      if (times != 1 && wrong++ == 0) {
        first_wrong = payload(c, n).substr(0, 40) + " printed " + std::to_string(times) + " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << first_wrong;
}

}  // namespace
}  // namespace hostile
