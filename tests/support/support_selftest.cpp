// Self-test of the test-support fixtures: each test drives a fixture the way
// the programs' tests will and checks the observable behaviour on the wire
// or of the child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/net.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"

namespace qxtest {
namespace {

// Bound of a wait for something that must happen: against a hang only, so
// long enough for a busy machine.
const int kHangMs = 30000;

// True once `pid` no longer exists or is only a zombie, polled within `ms`.
bool gone_within(pid_t pid, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (stat >> pid_field >> comm >> state && (state == "Z" || state == "X")) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ScriptedPeer, FramedRoundTripRecordsAllBytesAndSeesClose) {
  const std::string hello = ScriptedPeer::frame('M', "hello");
  ASSERT_EQ(hello, "000006Mhello");

  ScriptedPeer peer(Script().expect(hello).send_pieces({"000003A", "ok"}, 20).wait_for_close());
  ASSERT_TRUE(peer.listening());

  UniqueFd fd(connect_to(peer.port()));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_all(fd.get(), hello));
  RecvInfo info;
  EXPECT_EQ(recv_exact(fd.get(), 9, kHangMs, &info), "000003Aok");
  EXPECT_FALSE(info.timed_out || info.eof || info.error);
  ASSERT_TRUE(send_all(fd.get(), "tail"));
  fd.reset();

  ASSERT_TRUE(peer.wait_done(kHangMs));
  EXPECT_TRUE(peer.check());
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(peer.received(0), hello + "tail");
  EXPECT_TRUE(peer.peer_closed(0));
}

TEST(ScriptedPeer, PerConnectionScriptsCloseOrderlyOrReset) {
  const std::string response = "HTTP/1.0 200 OK\r\n\r\nbody";
  std::map<size_t, Script> scripts;
  scripts[0] = Script().read_until("\r\n\r\n").send(response).close();
  scripts[1] = Script().send("x").reset();
  ScriptedPeer peer(scripts, Script().send("other").close());

  // Connection 0: a full HTTP exchange ending in FIN.
  UniqueFd a(connect_to(peer.port()));
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(send_all(a.get(), "GET / HTTP/1.0\r\n\r\n"));
  RecvInfo info_a;
  EXPECT_EQ(recv_for(a.get(), 3000, &info_a), response);
  EXPECT_TRUE(info_a.eof);
  EXPECT_EQ(info_a.error, 0);
  ASSERT_TRUE(peer.wait_for_connections(1, kHangMs));

  // Connection 1: the peer resets, which the client sees as ECONNRESET.
  UniqueFd b(connect_to(peer.port()));
  ASSERT_TRUE(b.valid());
  RecvInfo info_b;
  recv_for(b.get(), 3000, &info_b);
  EXPECT_EQ(info_b.error, ECONNRESET);
  EXPECT_FALSE(info_b.eof);
  ASSERT_TRUE(peer.wait_for_connections(2, kHangMs));

  // Connection 2 has no entry and gets the fallback script.
  UniqueFd c(connect_to(peer.port()));
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(recv_until(c.get(), "other", kHangMs), "other");

  ASSERT_TRUE(peer.wait_for_connections(3, kHangMs));
  ASSERT_TRUE(peer.wait_done(kHangMs));
  EXPECT_TRUE(peer.check());
  EXPECT_EQ(peer.received(0), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(peer.received(7), "");
}

TEST(ScriptedPeer, ReportsMismatchAndTimeout) {
  std::map<size_t, Script> scripts;
  scripts[0] = Script().expect("ABC").send("never");
  scripts[1] = Script().expect("XYZ", 200);
  ScriptedPeer peer(scripts, Script());

  UniqueFd a(connect_to(peer.port()));
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(send_all(a.get(), "ABX"));
  ASSERT_TRUE(peer.wait_for_connections(1, kHangMs));
  UniqueFd b(connect_to(peer.port()));
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(send_all(b.get(), "XY"));  // one byte short

  ASSERT_TRUE(peer.wait_for_connections(2, kHangMs));
  ASSERT_TRUE(peer.wait_done(kHangMs));
  // The failed step ends the script: "never" must not be sent.
  EXPECT_EQ(recv_for(a.get(), 200), "");

  // The two connections fail independently, in either order.
  std::vector<std::string> failures = peer.failures();
  std::sort(failures.begin(), failures.end());
  ASSERT_EQ(failures.size(), 2u) << peer.check().message();
  EXPECT_NE(failures[0].find("conn 0 step 0"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("ABX"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("conn 1 step 0"), std::string::npos) << failures[1];
  EXPECT_NE(failures[1].find("timed out"), std::string::npos) << failures[1];
  EXPECT_FALSE(peer.check());
  EXPECT_EQ(peer.received(0), "ABX");
}

TEST(Process, CapturesBytesExitCodeAndRunsInCwd) {
  const std::string data("a\0b\n", 4);
  std::string dir;
  {
    TempDir tmp;
    ASSERT_TRUE(tmp.valid());
    dir = tmp.path();
    ASSERT_EQ(tmp.write_file("sub/data.bin", data), dir + "/sub/data.bin");
    EXPECT_EQ(tmp.read_file("sub/data.bin"), data);

    ProcessOptions opts;
    opts.cwd = dir;
    // `cat` with no file reads stdin, which must be /dev/null (not a hang).
    Process p({"/bin/sh", "-c", "cat sub/data.bin; cat; pwd; echo oops >&2; exit 3"}, opts);
    ASSERT_TRUE(p.started()) << p.describe();
    ASSERT_TRUE(p.wait_exit(kHangMs)) << p.describe();
    EXPECT_EQ(p.out(), data + dir + "\n");
    EXPECT_EQ(p.err(), "oops\n");
    EXPECT_EQ(p.exit_code(), 3);
    EXPECT_FALSE(p.signaled());
  }
  struct stat st;
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << "TempDir left " << dir;

  Process bad({"/nonexistent/qx-program"});
  EXPECT_FALSE(bad.started());
  EXPECT_FALSE(bad.start_error().empty());
  EXPECT_TRUE(bad.wait_exit(kHangMs));
  EXPECT_EQ(bad.exit_code(), 127);
}

TEST(Process, BoundedWaitSignalsAndNoProcessLeftBehind) {
  pid_t grandchild = -1;
  {
    Process p({"/bin/sh", "-c", "sleep 30 & echo $!; wait"});
    ASSERT_TRUE(p.wait_for_stdout_lines(1, kHangMs)) << p.describe();
    grandchild = std::stoi(p.out());
    EXPECT_FALSE(p.wait_exit(200));
    EXPECT_TRUE(p.running());
    ASSERT_TRUE(p.send_signal(SIGTERM));
    ASSERT_TRUE(p.wait_exit(kHangMs)) << p.describe();
    EXPECT_TRUE(p.signaled());
    EXPECT_EQ(p.term_signal(), SIGTERM);
    EXPECT_EQ(p.exit_code(), -1);
    EXPECT_FALSE(p.send_signal(SIGTERM));  // already reaped
  }
  // The shell is gone but its `sleep` was in the same group.
  EXPECT_TRUE(gone_within(grandchild, kHangMs)) << "left behind: " << grandchild;

  Process q({"/bin/sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(q.wait_for_output("ready", kHangMs)) << q.describe();
  EXPECT_FALSE(q.wait_exit(100));
  q.kill();
  EXPECT_TRUE(q.exited());
  EXPECT_FALSE(q.running());
  EXPECT_EQ(q.term_signal(), SIGKILL);

  pid_t orphan = -1;
  {
    Process r({"/bin/sleep", "30"});
    ASSERT_TRUE(r.started()) << r.describe();
    orphan = r.pid();
  }
  EXPECT_TRUE(gone_within(orphan, kHangMs)) << "destructor left " << orphan;
}

TEST(Net, UdpListenerReceivesDatagramsAndPortsAreReal) {
  UdpListener udp;
  ASSERT_TRUE(udp.valid());
  ASSERT_GT(udp.port(), 0);

  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sender.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udp.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload("ping\0pong", 9);
  ASSERT_EQ(::sendto(sender.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));

  std::string got;
  ASSERT_TRUE(udp.recv_datagram(got, kHangMs));
  EXPECT_EQ(got, payload);
  EXPECT_FALSE(udp.recv_datagram(got, 100));  // nothing more queued
  EXPECT_EQ(got, payload);

  // A free port has no listener: connecting must fail, not hang or succeed.
  int port = free_tcp_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(connect_to(port, 1000), -1);
}

}  // namespace
}  // namespace qxtest
