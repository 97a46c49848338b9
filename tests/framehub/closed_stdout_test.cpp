// The programs with a standard output whose reader is gone before they write
// to it: each write fails, and the program goes on to its normal end. And the
// programs started with their standard streams closed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub.h"

using qxtest::ScriptedPeer;

namespace {

// A pipe for the child's stdout whose read end is already closed.
struct BrokenPipe {
  int write_end = -1;
  BrokenPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    close(fds[0]);
    write_end = fds[1];
  }
  ~BrokenPipe() {
    if (write_end >= 0) close(write_end);
  }
  BrokenPipe(const BrokenPipe&) = delete;
  BrokenPipe& operator=(const BrokenPipe&) = delete;
};

struct EndCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  int exit_code;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedStdout : public ::testing::TestWithParam<EndCase> {};

// Programs that end by themselves after writing their first lines.
TEST_P(ClosedStdout, ProgramEndsWithItsNormalCode) {
  const EndCase& c = GetParam();
  qxtest::TempDir dir;
  BrokenPipe out;
  ASSERT_GE(out.write_end, 0);
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  options.stdout_fd = out.write_end;
  std::vector<std::string> argv = {qxtest::program_path(c.program)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  qxtest::Process p(argv, options);
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.wait_exit(20000)) << p.describe();
  EXPECT_FALSE(p.signaled()) << p.describe();
  EXPECT_EQ(p.exit_code(), c.exit_code) << p.describe();
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStdout,
                         ::testing::Values(EndCase{"FramehubUsage", "framehub", {}, 0},
                                           EndCase{"WebgrabUsage", "webgrab", {}, 1},
                                           EndCase{"FramesendWithoutInput", "framesend", {}, 254}),
                         [](const ::testing::TestParamInfo<EndCase>& p) {
                           return std::string(p.param.name);
                         });

// framehub at -v writes its progress lines before it serves: it still serves
// and ends on the console event as always.
TEST(ClosedStdoutFramehub, VerboseServesAFrameAndEndsOnSigintWithZero) {
  qxtest::TempDir dir;
  BrokenPipe out;
  ASSERT_GE(out.write_end, 0);
  qxtest::ProcessOptions options;
  options.stdout_fd = out.write_end;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "", options);
  ASSERT_TRUE(s.process && s.process->running()) << (s.process ? s.process->describe() : "");
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(hub::exchange(client.get(), ScriptedPeer::frame(TAG_LINE, "ping")), hub::kAck);
  ASSERT_TRUE(s.process->send_signal(SIGINT));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0) << s.process->describe();
  EXPECT_EQ(s.process->err(), "CTRL-Handler:0\n");
}

// ---- programs started with descriptors 0, 1 and 2 closed --------------------
// Their sockets must never become standard streams: a console line then goes
// nowhere, and every peer receives only what the protocol sends it.
TEST(ClosedStandardStreams, FramehubAnswersEachClientWithItsOwnAcksOnly) {
  qxtest::TempDir dir;
  qxtest::ProcessOptions options;
  options.close_standard_streams = true;
  hub::Started hub = hub::start(dir, {"-port", "{port}", "-v"}, {}, "", options);
  ASSERT_TRUE(hub.serving) << (hub.process ? hub.process->describe() : "");
  std::vector<qxtest::UniqueFd> clients;
  for (int i = 0; i < 3; i++) clients.emplace_back(qxtest::connect_to(hub.port));
  for (size_t i = 0; i < clients.size(); i++) ASSERT_TRUE(clients[i].valid()) << i;

  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < clients.size(); i++) {
      std::string secret = "secret-of-client-" + std::to_string(i) + "-" + std::to_string(round);
      EXPECT_EQ(hub::exchange(clients[i].get(), ScriptedPeer::frame(TAG_LINE, secret)),
                hub::kAck)
          << "client " << i << ", round " << round;
    }
  }
  // The console event's line goes to standard error: no client may get it.
  ASSERT_TRUE(hub.process->send_signal(SIGINT));
  ASSERT_TRUE(hub.process->wait_exit(10000)) << hub.process->describe();
  EXPECT_EQ(hub.process->exit_code(), 0) << hub.process->describe();
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_EQ(qxtest::recv_for(clients[i].get(), 5000), "") << "client " << i;
  }
}

TEST(ClosedStandardStreams, WebgrabSendsItsServerOnlyTheRequest) {
  qxtest::TempDir dir;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // Read for a while after the reply: the printed reply and the progress
  // lines must not come back.
  ScriptedPeer peer(qxtest::Script()
                        .expect(request)
                        .send("HTTP/1.0 200 OK\r\n\r\nthe page")
                        .read_for(1000)
                        .close());
  ASSERT_TRUE(peer.listening());
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  options.close_standard_streams = true;
  // With -v the trace file comes first, so the socket would be descriptor 1.
  qxtest::Process p({qxtest::program_path("webgrab"), "-host", "127.0.0.1", "-port",
                     std::to_string(peer.port()), "-v"},
                    options);
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.wait_exit(30000)) << p.describe();
  EXPECT_EQ(p.exit_code(), 0) << p.describe();
  ASSERT_TRUE(peer.wait_done(10000));
  EXPECT_EQ(peer.received(0), request);
}

TEST(ClosedStandardStreams, FramesendSendsItsPeerOnlyFrames) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", "one\ntwo\n");
  std::string frames;
  qxtest::Script script;
  for (const std::string& f : {ScriptedPeer::frame(TAG_LINE, "one"),
                               ScriptedPeer::frame(TAG_LINE, "two"),
                               ScriptedPeer::frame(TAG_END, "")}) {
    script.expect(f).send(hub::kAck);
    frames += f;
  }
  ScriptedPeer peer(script.wait_for_close(30000));
  ASSERT_TRUE(peer.listening());
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  options.close_standard_streams = true;
  qxtest::Process p({qxtest::program_path("framesend"), "-host", "127.0.0.1", "-port",
                     std::to_string(peer.port()), "-inp", "in.txt"},
                    options);
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.wait_exit(30000)) << p.describe();
  EXPECT_EQ(p.exit_code(), 0) << p.describe();
  ASSERT_TRUE(peer.wait_done(10000));
  EXPECT_EQ(peer.received(0), frames);
  EXPECT_TRUE(peer.check());
}

}  // namespace
