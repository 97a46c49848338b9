// framesend's UDP trace set-up failures, reached through the test variant
// framesend_faults: the status line of the logger says what failed, no
// datagram goes out, and the run itself loses nothing. The trace goes to the
// fixed UDP port 9514.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "support/net.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

using qxtest::Script;
using qxtest::ScriptedPeer;

struct Case {
  const char* name;
  std::string faults;
  std::string status_line;
  bool datagrams;  // whether trace datagrams arrive
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class FramesendTraceSetup : public ::testing::TestWithParam<Case> {};

TEST_P(FramesendTraceSetup, StatusLineSaysWhatFailedAndTheRunGoesOn) {
  const Case& c = GetParam();
  qxtest::UdpListener udp(9514);
  ASSERT_TRUE(udp.valid()) << "UDP port 9514 is taken";
  qxtest::TempDir dir;
  dir.write_file("in.txt", "one\ntwo\n");
  ScriptedPeer server(Script()
                          .expect(frame('P', "one"))
                          .send(kAck)
                          .expect(frame('P', "two"))
                          .send(kAck)
                          .expect(frame('X', ""))
                          .send(kAck)
                          .wait_for_close(20000));
  ASSERT_TRUE(server.listening());
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  std::unique_ptr<qxtest::Process> p;
  {
    ScopedFaults faults(c.faults);
    p.reset(new qxtest::Process({qxtest::program_path("framesend_faults"), "-inp", "in.txt",
                                 "-port", std::to_string(server.port()), "-v"},
                                options));
  }
  ASSERT_TRUE(p->started()) << p->start_error();
  ASSERT_TRUE(p->wait_exit(30000)) << p->describe();
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  EXPECT_EQ(p->err(), "");
  std::vector<std::string> lines = lines_of(p->out());
  ASSERT_EQ(lines.size(), 4u) << p->describe();
  EXPECT_EQ(lines[0], "usage: framesend [-host xxx] [-port nn] [-inp file] [-v]");
  EXPECT_EQ(lines[1], "input file in.txt open");
  EXPECT_EQ(lines[2], c.status_line);
  EXPECT_EQ(lines[3].rfind("time needed:", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" (sec) for 2 messages"), std::string::npos) << lines[3];
  ASSERT_TRUE(server.wait_done(20000));
  EXPECT_TRUE(server.check());

  std::string datagram;
  EXPECT_EQ(udp.recv_datagram(datagram, 1000), c.datagrams) << datagram;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FramesendTraceSetup,
    ::testing::Values(Case{"NoFaultTraces", "", "UDP logging ok", true},
                      // The socket object starts Winsock first, then the logger: both fail.
                      Case{"WinsockStartupFails", "wsastartup=2", "ERROR 1 UDP logging", false},
                      Case{"SocketFails", "socket=1", "ERROR 2 UDP logging", false}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace hostile
