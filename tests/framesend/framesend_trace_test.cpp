// framesend's trace: UDP datagrams to localhost port 9514, one per trace
// line, and the per-line console lines of level 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framesend_run.h"

namespace {

using namespace fstest;

// Level 2 is asked for with "-v2"; the test checks both its console lines and its UDP trace.
TEST(FramesendTrace, LevelTwoPrintsEachLineAndTracesAsDatagrams) {
  // The listener is bound before framesend starts, because datagrams sent to a port that nobody
  // has bound yet are dropped.
  qxtest::UdpListener udp(9514);
  ASSERT_TRUE(udp.valid()) << "UDP port 9514 is taken";
  qxtest::TempDir dir;
  // The second line of the file is empty, so framesend sends two lines, and the peer is scripted
  // to answer both of them in order.
  dir.write_file("in.txt", "abc\n\n");
  ScriptedPeer peer(answering({"abc", ""}));
  ASSERT_TRUE(peer.listening());
  std::string port = std::to_string(peer.port());
  auto p = run_framesend(dir, {"-v2", "-inp", "in.txt", "-port", port});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  std::vector<std::string> lines = lines_of(p->out());
  // The ten lines are the nine in want plus a timing line at the end. The timing line's text
  // varies, so it is checked apart from the others.
  ASSERT_EQ(lines.size(), 10u) << p->describe();
  std::vector<std::string> want = {USAGE, "input file in.txt open", "UDP logging ok",
                                   "from file: abc", "1", "2=10", "from file: ", "1", "2=7"};
  // This compares every line except the last one.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), want);
  EXPECT_TRUE(is_timing_line(lines.back(), 2));

  std::vector<std::string> texts = trace_texts(datagrams(udp));
  // Only the first two datagrams and the last one are fixed. The number of poll lines between them
  // depends on timing, so this asks for a minimum count only.
  ASSERT_GE(texts.size(), 12u);
  // No -host is given, so the host is empty. The format "host,port=" + host + " " + port then
  // gives "host,port= 1234" for port 1234.
  EXPECT_EQ(texts[0], "host,port= " + port);
  EXPECT_EQ(texts[1], "CLIENT_SOCKET::open() host_name=");
  EXPECT_EQ(texts.back(), "CLIENT_SOCKET::close() start");
  int polls = 0;
  // rfind(prefix, 0) == 0 tests for a prefix, and the bool adds 0 or 1 to the count.
  for (const std::string& t : texts) polls += t.rfind("CLIENT_SOCKET::testDataAvailable()", 0) == 0;
  EXPECT_GT(polls, 0) << "level 2 traces every poll";
}

TEST(FramesendTrace, InpTakesAnOptionNameAsFileAndALaterVLowersTheLevel) {
  qxtest::UdpListener udp(9514);
  ASSERT_TRUE(udp.valid()) << "UDP port 9514 is taken";
  qxtest::TempDir dir;
  dir.write_file("-v", "x\n");
  ScriptedPeer peer(answering({"x"}));
  ASSERT_TRUE(peer.listening());
  // "-v" is the input file's name and, in its own turn, the option.
  auto p = run_framesend(dir, {"-v2", "-inp", "-v", "-port", std::to_string(peer.port())});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  std::vector<std::string> lines = lines_of(p->out());
  // The later "-v" lowers the level to 1, so the per-line console lines are gone. Four lines
  // remain, and the last is a timing line of level 1.
  ASSERT_EQ(lines.size(), 4u) << p->describe();
  EXPECT_EQ(lines[1], "input file -v open");
  EXPECT_EQ(lines[2], "UDP logging ok");
  EXPECT_TRUE(is_timing_line(lines[3], 1));
  // The test waits for the peer to finish before check(), so that the peer's script is judged once
  // it is complete.
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
  std::vector<std::string> texts = trace_texts(datagrams(udp));
  ASSERT_FALSE(texts.empty());
  for (const std::string& t : texts) {
    EXPECT_NE(t.rfind("CLIENT_SOCKET::testDataAvailable()", 0), 0u) << "level 1 has no poll lines";
  }
}

TEST(FramesendTrace, LongHostNameIsTracedWholeAndFailsToResolve) {
  qxtest::UdpListener udp(9514);
  ASSERT_TRUE(udp.valid()) << "UDP port 9514 is taken";
  qxtest::TempDir dir;
  dir.write_file("in.txt", "x\n");
  // One label longer than any name may have: no resolver can answer it.
  std::string host = chars(300, 'h');
  auto p = run_framesend(dir, {"-v", "-inp", "in.txt", "-host", host, "-port", "1"});
  // An unresolvable host ends the run with exit code 1 and the error line.
  EXPECT_EQ(p->exit_code(), 1) << p->describe();
  std::vector<std::string> lines = lines_of(p->out());
  ASSERT_EQ(lines.size(), 4u) << p->describe();
  EXPECT_EQ(lines[3], "ERROR: no connection, ret=-3");
  std::vector<std::string> texts = trace_texts(datagrams(udp));
  // The host name appears whole in both lines, all 300 characters of it. The close line comes
  // before open's ret line.
  std::vector<std::string> want = {
      "host,port=" + host + " 1",
      "CLIENT_SOCKET::open() host_name=" + host,
      "CLIENT_SOCKET::open() port=1",
      "CLIENT_SOCKET::close() start",
      "CLIENT_SOCKET::open() ret=-3",
      "ERROR: no connection, ret=-3",
  };
  EXPECT_EQ(texts, want);
}

TEST(FramesendTrace, TracedRunThroughFramehubSendsWellFormedDatagrams) {
  // Without a framehub build the test is skipped rather than failed.
  if (!Framehub::built()) GTEST_SKIP() << "framehub is not built";
  qxtest::UdpListener udp(9514);
  ASSERT_TRUE(udp.valid()) << "UDP port 9514 is taken";
  qxtest::TempDir dir;
  dir.write_file("in.txt", "alpha\nbeta\n\ngamma\n");
  Framehub hub;
  ASSERT_TRUE(hub.start(dir));
  std::string port = std::to_string(hub.port());
  auto p = run_framesend(dir, {"-trace", "-inp", "in.txt", "-port", port});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  std::vector<std::string> texts = trace_texts(datagrams(udp));
  // Four input lines, one of them empty, plus the closing message give five exchanges.
  ASSERT_GE(texts.size(), 10u);
  EXPECT_EQ(texts[0], "host,port= " + port);
  EXPECT_EQ(texts.back(), "CLIENT_SOCKET::close() start");
  int answers = 0, sends = 0;
  for (const std::string& t : texts) {
    answers += t == "CLIENT_SOCKET::recv(): reason=0";
    sends += t == "CLIENT_SOCKET::send() OK";
  }
  EXPECT_EQ(sends, 5);  // four lines and the closing message
  EXPECT_EQ(answers, 5);
  // The test waits until framehub has printed five lines before stopping it, so that its console
  // is complete when the test ends.
  ASSERT_TRUE(hub.process().wait_for_stdout_lines(5, 5000)) << hub.process().describe();
  hub.stop();
}

}  // namespace
