/*
 * Tests TRACE_LOG as a file writer and as a UDP sender. File tests open a logger on a temporary
 * path, write, destroy the logger and read the file back. Each line is a 13-byte "hh:mm:ss.mmm "
 * stamp, then the text, then CR LF, and an LF inside a text becomes CR LF. UDP tests point a
 * logger at a loopback UdpListener and use platform_test hooks to fake name answers and start-up
 * failures; the fixture resets those hooks after each test. Captured stdout checks the status line
 * the logger prints when it starts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/test_seams.h"
#include "shared/trace_log.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

// True when `s` is "hh:mm:ss.mmm " with the numbers in their ranges.
bool is_stamp(const std::string& s) {
  // Example: "09:05:30.123 " has ':' at 2 and 5, '.' at 8 and a blank at 12. The seconds bound of
  // 61 also accepts "60".
  if (s.size() != 13 || s[2] != ':' || s[5] != ':' || s[8] != '.' || s[12] != ' ') return false;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60 &&
         std::stoi(s.substr(6, 2)) < 61;
}

// The text of each CR LF line of a trace file, its time stamp checked and
// removed.
std::vector<std::string> file_lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on CR LF. A last piece without CR LF runs to the end of content, and start = end + 2
  // then passes the size, which ends the loop.
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    EXPECT_GE(line.size(), 13u) << line;
    EXPECT_TRUE(is_stamp(line.substr(0, 13))) << line;
    // A line shorter than the stamp is kept whole, so the later comparison still shows it after
    // the expectations above have failed.
    lines.push_back(line.size() >= 13 ? line.substr(13) : line);
    start = end + 2;
  }
  return lines;
}

TEST(TraceFile, LineIsTimeStampBlankTextAndCrLf) {
  qxtest::TempDir dir;
  std::string name = dir.file("t.log");
  {
    TRACE_LOG log(name.c_str());
    log.write("hello");
    log.write("");
    log.write("one\ntwo");
    EXPECT_EQ(log.lines, 3);
  }
  std::string content = dir.read_file("t.log");
  // "hello" gives 13 + 5 + 2 = 20 bytes and "" gives 15. "one\ntwo" gives 13 + 7 + 2 plus one byte
  // for the CR put before its inner LF, which is 23. That makes 58 in all.
  ASSERT_EQ(content.size(), (13 + 5 + 2) + (13 + 0 + 2) + (13 + 7 + 1 + 2));
  EXPECT_EQ(content.substr(12, 8), " hello\r\n");
  // Offset 20 is where the second line starts, and 12 bytes later comes the blank after its stamp.
  EXPECT_EQ(content.substr(20 + 12, 3), " \r\n");  // an empty text: 15 bytes
  // The third line starts at 20 + 15 = 35.
  EXPECT_EQ(content.substr(35 + 12), " one\r\ntwo\r\n");
  EXPECT_TRUE(is_stamp(content.substr(0, 13)));

  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  // 0111 masks the execute bits for user, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the trace file must not be executable";
}

TEST(TraceFile, DefaultLoggerWritesQxTraceLogInTheCurrentDirectory) {
  qxtest::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  // The default constructor takes no path, so the test moves into the temporary directory for the
  // logger's lifetime and moves back before checking.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    TRACE_LOG log;
    log.write("x");
  }
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(file_lines(dir.read_file("qx_trace.log")), std::vector<std::string>{"x"});
}

TEST(TraceFile, SecondLoggerEmptiesTheFileThenEveryLoggerAppends) {
  qxtest::TempDir dir;
  dir.write_file("t.log", "old content that is lost\n");
  std::string name = dir.file("t.log");
  TRACE_LOG first(name.c_str());
  first.write("first-1");
  TRACE_LOG second(name.c_str());
  // Opening the second logger truncates the file, so both the old content and "first-1" are gone.
  EXPECT_EQ(dir.read_file("t.log"), "");
  second.write("s");
  first.write("first-2");  // behind the second's line, not at its old place
  std::string content = dir.read_file("t.log");
  // Had first written at its old offset, the gap before its line would read back as zero bytes;
  // the npos check rules that out.
  EXPECT_EQ(content.find('\0'), std::string::npos);
  EXPECT_EQ(file_lines(content), (std::vector<std::string>{"s", "first-2"}));
}

TEST(TraceFile, FileThatCannotBeCreatedIsSilent) {
  qxtest::TempDir dir;
  std::string name = dir.file("no/such/dir/t.log");
  testing::internal::CaptureStdout();
  {
    TRACE_LOG log(name.c_str());
    // fd -1 marks a logger without a file. Its writes then count no line and print nothing to
    // stdout.
    EXPECT_EQ(log.fd, -1);
    log.write("lost");
    EXPECT_EQ(log.lines, 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Every form composes one text; the table gives the text part of its line.
TEST(TraceForms, EachFormComposesItsText) {
  qxtest::TempDir dir;
  std::string name = dir.file("forms.log");
  std::vector<std::string> expected;
  {
    TRACE_LOG log(name.c_str());
    std::string empty_string;
    std::string host = "example";
    // The comma operator keeps each write and its expected text in one statement.
    log.write("int=", -5), expected.push_back("int=-5");
    log.write("zero=", 0), expected.push_back("zero=0");
    log.write("two=", 1, 2), expected.push_back("two=1 2");
    log.write("three=", 1, 2, 3), expected.push_back("three=1 2 3");
    log.write("four=", 1, -2, 3, 4), expected.push_back("four=1 -2 3 4");
    log.write("long=", -5L), expected.push_back("long=-5");
    log.write("long32=", 4294967295L), expected.push_back("long32=-1");  // 32-bit long
    log.write("unsigned=", 4294967295u), expected.push_back("unsigned=4294967295");
    log.write("ulong=", 4294967295UL), expected.push_back("ulong=4294967295");
    // write_hex prints eight zero-filled lowercase hex digits, so 255 gives 000000ff.
    log.write_hex("hex=", 255UL), expected.push_back("hex=000000ff");
    log.write_hex("hexall=", 4294967295UL), expected.push_back("hexall=ffffffff");
    // 1.5f is printed with six decimals: 1.500000.
    log.write("float=", 1.5f), expected.push_back("float=1.500000");
    log.write("char=", 'c'), expected.push_back("char=c");
    // A zero char adds no character, so the text ends at '='.
    log.write("nochar=", '\0'), expected.push_back("nochar=");
    log.write("two texts=", "second"), expected.push_back("two texts=second");
    log.write(std::string("string by value")), expected.push_back("string by value");
    log.write(empty_string), expected.push_back("");
    log.write(&host), expected.push_back("example");
    log.write("text+string=", host), expected.push_back("text+string=example");
    log.write("text+address=", &host), expected.push_back("text+address=example");
    // A string and an int are joined by one blank, even when the string is empty: "host,port=
    // 17777".
    log.write("host,port=", host, 17777), expected.push_back("host,port=example 17777");
    log.write("host,port=", empty_string, 17777), expected.push_back("host,port= 17777");
    // writeln adds its own LF, which the file form turns into CR LF. That leaves one line and then
    // an empty one.
    log.writeln("with line"), expected.push_back("with line"), expected.push_back("");
  }
  // writeln's own LF gives an empty line after it: CR LF CR LF.
  std::string content = dir.read_file("forms.log");
  EXPECT_EQ(content.substr(content.size() - 4), "\r\n\r\n");
  std::vector<std::string> lines;
  // file_lines is not used here: the empty line after writeln has no stamp and would fail its
  // 13-byte check. Such a short line is kept as it is.
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    std::string line = content.substr(start, end - start);
    lines.push_back(line.size() >= 13 ? line.substr(13) : line);
    start = end + 2;
  }
  EXPECT_EQ(lines, expected);
}

TEST(TraceForms, NullTextWritesNothingInEveryForm) {
  qxtest::TempDir dir;
  std::string name = dir.file("null.log");
  {
    TRACE_LOG log(name.c_str());
    const char* no_text = nullptr;
    const std::string* no_string = nullptr;
    std::string s = "s";
    log.write(no_text);
    log.writeln(no_text);
    log.write(no_text, "x");
    log.write("x", no_text);
    log.write(no_text, 1);
    log.write(no_text, 1, 2);
    log.write(no_text, 1, 2, 3);
    log.write(no_text, 1, 2, 3, 4);
    log.write(no_text, 1L);
    log.write(no_text, 1.0f);
    log.write(no_text, 1u);
    log.write(no_text, 1UL);
    log.write_hex(no_text, 1UL);
    log.write(no_text, 'c');
    log.write(no_string);
    log.write(no_text, s);
    log.write(no_text, &s);
    log.write("x", no_string);
    log.write(no_text, s, 1);
    // None of the null forms above counted a line.
    EXPECT_EQ(log.lines, 0);
    log.write("after");  // the lock was left free
  }
  EXPECT_EQ(file_lines(dir.read_file("null.log")), std::vector<std::string>{"after"});
}

class TraceUdp : public ::testing::Test {
 protected:
  // Resets every platform_test hook, so a faked answer or failure does not carry into the next
  // test.
  void TearDown() override { platform_test::reset_all(); }
};

TEST_F(TraceUdp, DatagramIsTheLineWithLfAndNoZeroByte) {
  qxtest::UdpListener listener;
  ASSERT_TRUE(listener.valid());
  // Counted before the logger exists, so the check after delete sees exactly one more cleanup
  // call.
  int cleanups = platform_test::wsacleanup_calls();
  testing::internal::CaptureStdout();
  TRACE_LOG* log = new TRACE_LOG("127.0.0.1", listener.port());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDP logging ok\n");
  log->write("one\ntwo");
  log->write("");
  std::string d;
  ASSERT_TRUE(listener.recv_datagram(d, 2000));
  // 14 is the 13-byte stamp plus the LF that ends each datagram, and "one\ntwo" adds 7. Unlike the
  // file form, the inner LF stays bare. The datagram for "" is the 14 bytes alone.
  ASSERT_EQ(d.size(), 14u + 7u);
  EXPECT_TRUE(is_stamp(d.substr(0, 13)));
  EXPECT_EQ(d.substr(13), "one\ntwo\n");
  ASSERT_TRUE(listener.recv_datagram(d, 2000));
  EXPECT_EQ(d.size(), 14u);
  delete log;
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups + 1);
}

TEST_F(TraceUdp, DatagramGoesToTheLastAddressOfTheAnswer) {
  qxtest::UdpListener listener;
  ASSERT_TRUE(listener.valid());
  platform_test::answer_host("multi.test", {htonl(0x7f000002), htonl(0x7f000001)});
  testing::internal::CaptureStdout();
  TRACE_LOG log("multi.test", listener.port());
  testing::internal::GetCapturedStdout();
  log.write("to the last");
  std::string d;
  ASSERT_TRUE(listener.recv_datagram(d, 2000));
  EXPECT_EQ(d.substr(13), "to the last\n");
}

TEST_F(TraceUdp, UnresolvableHostDropsTheLineAndTheNextLineTriesAgain) {
  qxtest::UdpListener listener;
  ASSERT_TRUE(listener.valid());
  platform_test::answer_unknown("later.test");
  testing::internal::CaptureStdout();
  TRACE_LOG log("later.test", listener.port());
  log.write("dropped");
  // Neither an unknown host nor an empty answer stops later writes: each write resolves again, and
  // the third one arrives.
  platform_test::answer_host("later.test", {});  // an answer without addresses
  log.write("dropped too");
  platform_test::answer_host("later.test", {htonl(0x7f000001)});
  log.write("arrives");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDP logging ok\n");
  std::string d;
  ASSERT_TRUE(listener.recv_datagram(d, 2000));
  EXPECT_EQ(d.substr(13), "arrives\n");
  // The 200 ms wait shows that neither dropped line was sent late.
  EXPECT_FALSE(listener.recv_datagram(d, 200));
}

TEST_F(TraceUdp, FailedWinsockStartUpPrintsError1AndReleasesNothing) {
  int cleanups = platform_test::wsacleanup_calls();
  platform_test::fail_wsastartup(1);
  testing::internal::CaptureStdout();
  TRACE_LOG* log = new TRACE_LOG("127.0.0.1", 9);
  log->write("lost");
  // errors is 1 after the failed start-up and one write.
  EXPECT_EQ(log->errors, 1);
  delete log;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR 1 UDP logging\n");
  // A failed start-up makes the destructor skip the cleanup call, so the count is unchanged.
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups);
}

TEST_F(TraceUdp, FailedSocketPrintsError2AndStillCleansUpWinsock) {
  int cleanups = platform_test::wsacleanup_calls();
  platform_test::fail_socket(1);
  testing::internal::CaptureStdout();
  TRACE_LOG* log = new TRACE_LOG("127.0.0.1", 9);
  log->write("lost");
  EXPECT_EQ(log->errors, 1);
  delete log;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR 2 UDP logging\n");
  // Start-up succeeded before the socket failed, so the destructor still makes its one cleanup
  // call.
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups + 1);
}

TEST_F(TraceUdp, LongHostNameIsKeptWhole) {
  // A 305-character name. log.host must hold all of it, and the datagram arriving shows the lookup
  // used the whole name.
  std::string name(300, 'h');
  name += ".test";
  qxtest::UdpListener listener;
  platform_test::answer_host(name, {htonl(0x7f000001)});
  testing::internal::CaptureStdout();
  TRACE_LOG log(name.c_str(), listener.port());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(log.host), name);
  log.write("long name");
  std::string d;
  ASSERT_TRUE(listener.recv_datagram(d, 2000));
  EXPECT_EQ(d.substr(13), "long name\n");
}

}  // namespace
