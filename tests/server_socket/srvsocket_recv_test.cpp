// SRVSOCKET's receiving side against a scripted peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connected_socket.h"
#include "socket_probe.h"
#include "support/fd_wait.h"

using qxtest::Script;
using qxtest::ScriptedPeer;

namespace {

struct RecvCase {
  const char* name;
  Script script;
  bool message;           // a message is expected
  char tag;               // its tag
  std::string payload;    // its payload
  int reason;             // the reason in the trace
  const char* line;       // a line that must be in the trace, or ""
  std::string left_over;  // bytes that must still wait on the socket
  // The script begins with expect(kGo): the test sends kGo just before recv,
  // so the peer acts only once the connection is made and recv is about to
  // poll.
  bool waits_for_go = false;
};

// What the test sends to a peer that waits before it acts.
const std::string kGo = "go";

std::string frame(char tag, const std::string& payload) {
  return ScriptedPeer::frame(tag, payload);
}

std::vector<RecvCase> recv_cases() {
  const std::string zeros("a\0b\0", 4);
  const std::string largest(FRAME_MAX_PAYLOAD, 'x');
  return {
      {"WholeFrame", Script().send(frame('P', "hello")), true, 'P', "hello", 1, "", ""},
      {"EmptyPayload", Script().send(frame('A', "")), true, 'A', "", 1, "", ""},
      {"BodyInChunksWithShortGaps", Script().send_pieces({"000007", "Pab", "cde", "f"}, 150), true,
       'P', "abcdef", 1, "", ""},
      // The second piece comes after recv has read the first; the header's
      // budget is not renewed by its first bytes, so the gap is short of it.
      {"HeaderSplitOverTwoReads", Script().expect(kGo).send_pieces({"000", "006Phello"}, 300), true,
       'P', "hello", 1, "", "", true},
      {"PayloadWithZeroBytes", Script().send(frame('P', zeros)), true, 'P', zeros, 1, "", ""},
      {"SixZerosRefusedBeforeBody", Script().send("000000Pxyz"), false, 0, "", 0,
       "SRVSOCKET::recv() ERROR: wrong RX message length", "Pxyz"},
      {"NegativeLengthRefused", Script().send("-00005Pxyz"), false, 0, "", 0,
       "SRVSOCKET::recv() ERROR: wrong RX message length", "Pxyz"},
      {"HeaderWithoutDigitsRefused", Script().send("abcdefPxyz"), false, 0, "", 0,
       "SRVSOCKET::recv() ERROR: wrong RX message length", "Pxyz"},
      {"BlanksBeforeDigitsAccepted", Script().send("  0004Pabc"), true, 'P', "abc", 1, "", ""},
      {"SilenceBeforeHeader", Script(), false, 0, "", -3, "", ""},
      {"StalledBody", Script().send("000010Pabc"), false, 0, "", -3, "", ""},
      {"CloseBeforeHeader", Script().close(), false, 0, "", -1, "", ""},
      {"CloseInsideBody", Script().send("000010Pabc").pause(150).close(), false, 0, "", -5,
       "SRVSOCKET::recv() ERROR broken connection", ""},
      // A reset before the test's connect has read its outcome fails the connect.
      {"ResetBeforeHeader", Script().expect(kGo).reset(), false, 0, "", -2, "", "", true},
      {"ResetInsideBody", Script().send("000010Pabc").pause(150).reset(), false, 0, "", -6,
       "SRVSOCKET::recv() ERROR socket", ""},
      {"LargestBody", Script().send(frame('P', largest)), true, 'P', largest, 1, "", ""},
  };
}

void PrintTo(const RecvCase& c, std::ostream* os) {
  *os << c.name;
}

class RecvTable : public ::testing::TestWithParam<RecvCase> {};

TEST_P(RecvTable, YieldsMessageOrReason) {
  const RecvCase& c = GetParam();
  ConnectedSocket conn(c.script, 2);
  ASSERT_TRUE(conn.connected());
  if (c.waits_for_go) {
    ASSERT_TRUE(qxtest::send_all(conn.fd(), kGo));
  }
  MESSAGE* message = conn.socket().recv();
  std::vector<std::string> trace = conn.trace_without_polls();

  if (c.message) {
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->tag, c.tag);
    ASSERT_EQ(message->length, (int)c.payload.size());
    EXPECT_EQ(std::string(message->data, message->length), c.payload);
    EXPECT_EQ(message->data[message->length], '\0');
    EXPECT_EQ(message->raw, 1);
    EXPECT_EQ(conn.socket().bytes_received, (int)c.payload.size());
    EXPECT_TRUE(contains(trace, "SRVSOCKET::recv() 2nd part OK"));
  } else {
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(conn.socket().bytes_received, 0);
    EXPECT_FALSE(contains(trace, "SRVSOCKET::recv() 2nd part OK"));
  }
  int length = message != nullptr ? message->length : -1;
  EXPECT_EQ(last_lines(trace, 2),
            (std::vector<std::string>{"SRVSOCKET::recv() reason=" + std::to_string(c.reason),
                                      "SRVSOCKET::recv() msg length=" + std::to_string(length)}));
  if (c.line[0] != 0) {
    EXPECT_TRUE(contains(trace, c.line)) << c.line;
  }
  if (!c.left_over.empty()) {
    char rest[64] = {};
    EXPECT_EQ(conn.socket().basic_receive(rest, sizeof(rest), 0), (int)c.left_over.size());
    EXPECT_EQ(std::string(rest), c.left_over);
  }
  delete message;
}

INSTANTIATE_TEST_SUITE_P(Frames, RecvTable, ::testing::ValuesIn(recv_cases()),
                         [](const ::testing::TestParamInfo<RecvCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(SrvsocketRecv, TwoFramesBackToBackGiveTwoMessages) {
  ConnectedSocket conn(Script().send(frame('P', "one") + frame('X', "second")));
  ASSERT_TRUE(conn.connected());
  MESSAGE* first = conn.socket().recv();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tag, 'P');
  EXPECT_STREQ(first->data, "one");
  MESSAGE* second = conn.socket().recv();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->tag, 'X');
  EXPECT_STREQ(second->data, "second");
  EXPECT_EQ(conn.socket().bytes_received, 9);
  delete first;
  delete second;
}

// Level 0 and 1 write the same lines; 2 adds the detail lines only.
TEST(SrvsocketRecv, TraceLevelDecidesOnlyDetailLines) {
  const std::vector<std::string> normal = {
      "SRVSOCKET::recv() start", "SRVSOCKET::basic_receive() ret=6",
      "SRVSOCKET::basic_receive() ret=6", "SRVSOCKET::recv() reason=1",
      "SRVSOCKET::recv() msg length=5"};
  for (int level : {0, 1}) {
    ConnectedSocket conn(Script().send(frame('P', "hello")), level);
    ASSERT_TRUE(conn.connected());
    delete conn.socket().recv();
    EXPECT_EQ(conn.trace(), normal) << "level " << level;
  }
  ConnectedSocket conn(Script().send(frame('P', "hello")), 2);
  ASSERT_TRUE(conn.connected());
  delete conn.socket().recv();
  EXPECT_EQ(conn.trace_without_polls(),
            (std::vector<std::string>{
                "SRVSOCKET::recv() start", "SRVSOCKET::basic_receive() ret=6",
                "SRVSOCKET::recv() 1st part OK", "SRVSOCKET::recv() 1: fixed length=6",
                "SRVSOCKET::basic_receive() ret=6", "SRVSOCKET::recv() 2nd part OK",
                "SRVSOCKET::recv() reason=1", "SRVSOCKET::recv() msg length=5"}));
  EXPECT_TRUE(contains(conn.trace(), "SRVSOCKET::testDataAvailable() ret=1"));
}

// Without a logger every path takes the same course and writes nothing.
TEST(SrvsocketRecv, WithoutLoggerOutcomesStayTheSame) {
  ConnectedSocket good(Script().send(frame('P', "hi")), -1);
  ConnectedSocket refused(Script().send("000000"), -1);
  ConnectedSocket closed(Script().close(), -1);
  ASSERT_TRUE(good.connected() && refused.connected() && closed.connected());
  MESSAGE* message = good.socket().recv();
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message->data, "hi");
  delete message;
  EXPECT_EQ(refused.socket().recv(), nullptr);
  EXPECT_EQ(closed.socket().recv(), nullptr);
  EXPECT_TRUE(good.trace().empty());
}

TEST(SrvsocketRecv, NoBodyBufferEndsWithReasonMinus4) {
  const int length = 700001;  // a size no other allocation here asks for
  ConnectedSocket conn(Script().send(frame('P', std::string(length - 1, 'q'))));
  ASSERT_TRUE(conn.connected());
  probe::fail_nothrow_allocation_of(length + 2);
  MESSAGE* message = conn.socket().recv();
  probe::fail_nothrow_allocation_of(0);
  EXPECT_EQ(message, nullptr);
  std::vector<std::string> trace = conn.trace();
  EXPECT_TRUE(contains(trace, "SRVSOCKET::recv() ERROR: allocation receive buffer"));
  EXPECT_EQ(last_lines(trace, 2), (std::vector<std::string>{"SRVSOCKET::recv() reason=-4",
                                                            "SRVSOCKET::recv() msg length=-1"}));
  EXPECT_EQ(conn.socket().bytes_received, 0);
}

TEST(SrvsocketRecv, NoRoomForMessageYieldsNothing) {
  const int length = 700011;
  ConnectedSocket conn(Script().send(frame('P', std::string(length - 1, 'q'))));
  ASSERT_TRUE(conn.connected());
  probe::fail_nothrow_allocation_of(length);  // the message's payload buffer
  MESSAGE* message = conn.socket().recv();
  probe::fail_nothrow_allocation_of(0);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(
      last_lines(conn.trace(), 2),
      (std::vector<std::string>{"SRVSOCKET::recv() reason=1", "SRVSOCKET::recv() msg length=-1"}));
  EXPECT_EQ(conn.socket().bytes_received, length - 1);
}

// An accepted loopback connection whose client end the test writes itself,
// with recv on a thread of its own: the test paces its bytes by what the
// trace (level 2) shows that recv has done.
class PacedHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.open(0), 0);
    ASSERT_EQ(server_.listen(), 0);
    client_.reset(qxtest::connect_to(probe::local_port(server_.listen_sockfd)));
    ASSERT_TRUE(client_.valid());
    ASSERT_EQ(server_.accept(), 0);
    server_.set_trace(new TRACE_LOG(dir_.file("trace.log").c_str()), 2);
  }
  void TearDown() override {
    if (reader_.joinable()) reader_.join();
    delete message_;
  }
  void start_recv() {
    reader_ = std::thread([this] {
      message_ = server_.recv();
      returned_ = true;
    });
  }
  // Waits for recv to return; false when it has not within the bound.
  bool finish() {
    for (qxtest::Deadline d(30000); !returned_.load() && !d.expired();)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!returned_.load()) return false;
    reader_.join();
    return true;
  }
  std::vector<std::string> trace() const {
    return qxtest::trace_texts(dir_.read_file("trace.log"));
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : trace()) n += l == line ? 1 : 0;
    return n;
  }
  // Waits until the trace holds `n` lines `line`, or recv has returned.
  bool wait_for(const std::string& line, int n) {
    for (qxtest::Deadline d(30000); !d.expired();
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      if (count(line) >= n) return true;
      if (returned_.load()) return false;
    }
    return false;
  }
  std::vector<std::string> trace_without_polls() const {
    std::vector<std::string> kept;
    for (const std::string& line : trace()) {
      if (line.find("testDataAvailable") == std::string::npos) kept.push_back(line);
    }
    return kept;
  }

  qxtest::TempDir dir_;
  SRVSOCKET server_;
  qxtest::UniqueFd client_;
  std::thread reader_;
  std::atomic<bool> returned_{false};
  MESSAGE* message_ = nullptr;
};

const std::string kIdlePoll = "SRVSOCKET::testDataAvailable() ret=0";

std::string read_line(int n) {
  return "SRVSOCKET::basic_receive() ret=" + std::to_string(n);
}

// What the peer does once recv has read the header's first piece.
enum class AfterCut { kRestOfFrame, kClose, kReset };

void PrintTo(AfterCut then, std::ostream* os) {
  *os << (then == AfterCut::kRestOfFrame ? "rest" : then == AfterCut::kClose ? "close" : "reset");
}

class HeaderCut : public PacedHeader,
                  public ::testing::WithParamInterface<std::tuple<int, AfterCut>> {};

// The header cut at every offset, the rest sent only after recv has read
// the first piece: the rest is gathered into a whole frame, while a close or
// a reset inside the header ends the call with reason -2.
TEST_P(HeaderCut, RestIsGatheredCloseOrResetIsMinus2) {
  const int cut = std::get<0>(GetParam());
  const AfterCut then = std::get<1>(GetParam());
  const std::string bytes = frame('P', "hello");
  start_recv();
  ASSERT_TRUE(qxtest::send_all(client_.get(), bytes.substr(0, (size_t)cut)));
  ASSERT_TRUE(wait_for(read_line(cut), 1)) << qxtest::printable(dir_.read_file("trace.log"));
  if (then == AfterCut::kRestOfFrame) {
    ASSERT_TRUE(qxtest::send_all(client_.get(), bytes.substr((size_t)cut)));
  } else if (then == AfterCut::kClose) {
    client_.reset();
  } else {
    qxtest::reset_close(client_.release());
  }
  ASSERT_TRUE(finish());

  std::vector<std::string> expected = {"SRVSOCKET::recv() start", read_line(cut)};
  if (then == AfterCut::kRestOfFrame) {
    ASSERT_NE(message_, nullptr);
    EXPECT_EQ(message_->tag, 'P');
    EXPECT_EQ(std::string(message_->data, message_->length), "hello");
    EXPECT_EQ(server_.bytes_received, 5);
    // Only the missing header bytes are asked for; the body comes whole.
    expected.insert(
        expected.end(),
        {read_line(FRAME_HEADER_SIZE - cut), "SRVSOCKET::recv() 1st part OK",
         "SRVSOCKET::recv() 1: fixed length=6", read_line(6), "SRVSOCKET::recv() 2nd part OK",
         "SRVSOCKET::recv() reason=1", "SRVSOCKET::recv() msg length=5"});
  } else {
    EXPECT_EQ(message_, nullptr);
    EXPECT_EQ(server_.bytes_received, 0);
    expected.insert(expected.end(),
                    {read_line(then == AfterCut::kClose ? 0 : -1), "SRVSOCKET::recv() reason=-2",
                     "SRVSOCKET::recv() msg length=-1"});
  }
  EXPECT_EQ(trace_without_polls(), expected);
}

std::string cut_name(const ::testing::TestParamInfo<std::tuple<int, AfterCut>>& info) {
  static const char* const then[] = {"Rest", "Close", "Reset"};
  return "At" + std::to_string(std::get<0>(info.param)) + then[(int)std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, HeaderCut,
                         ::testing::Combine(::testing::Range(1, FRAME_HEADER_SIZE),
                                            ::testing::Values(AfterCut::kRestOfFrame,
                                                              AfterCut::kClose, AfterCut::kReset)),
                         cut_name);

// A header trickled one byte every 110 idle polls (about 450 ms) would be
// whole only after 550: its one budget of 500 idle polls, which the bytes do
// not renew, runs out first and the call ends with reason -3.
TEST_F(PacedHeader, HeaderTrickledSlowerThanItsBudgetEndsWithMinus3) {
  const std::string bytes = frame('P', "abc");
  const int pace = 110;
  start_recv();
  int sent = 0;
  // A byte goes out only while the budget has room for it to be read.
  for (; sent < FRAME_HEADER_SIZE && sent * pace < 450; sent++) {
    ASSERT_TRUE(wait_for(kIdlePoll, sent * pace)) << "recv returned after " << sent << " bytes";
    ASSERT_TRUE(qxtest::send_all(client_.get(), bytes.substr((size_t)sent, 1)));
    ASSERT_TRUE(wait_for(read_line(1), sent + 1)) << "byte " << sent << " not read";
  }
  ASSERT_TRUE(finish());
  EXPECT_EQ(message_, nullptr);
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(count(read_line(1)), sent);
  EXPECT_EQ(count(kIdlePoll), 500);
  EXPECT_EQ(count("SRVSOCKET::recv() 1st part OK"), 0);
  EXPECT_EQ(last_lines(trace(), 2), (std::vector<std::string>{"SRVSOCKET::recv() reason=-3",
                                                              "SRVSOCKET::recv() msg length=-1"}));
}

struct LineCase {
  const char* name;
  Script script;
  int size;
  int result;
  std::string stored;  // the buffer's text afterwards
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceiveLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReceiveLineTable, StoresUpToLineFeedOrRoom) {
  const LineCase& c = GetParam();
  ConnectedSocket conn(c.script);
  ASSERT_TRUE(conn.connected());
  char buffer[16];
  memset(buffer, '#', sizeof(buffer));
  buffer[sizeof(buffer) - 1] = '\0';
  EXPECT_EQ(conn.socket().receive_line(buffer, c.size), c.result);
  if (c.stored.empty()) {
    EXPECT_EQ(buffer[0], '#');  // nothing was written
  } else {
    EXPECT_EQ(std::string(buffer), c.stored);
  }
  std::vector<std::string> trace = conn.trace();
  EXPECT_TRUE(contains(trace, "SRVSOCKET::receive_line() ret=" + std::to_string(c.result)));
  if (c.result > 0) {
    std::string line = "SRVSOCKET::receive_line() line=" + c.stored + "\n";
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2)) {
      line.replace(at, 1, "\r\n");
    }
    std::string file = conn.raw_trace();
    EXPECT_EQ(file.substr(file.size() - std::min(file.size(), line.size())), line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReceiveLineTable,
    ::testing::Values(LineCase{"LineFeedEndsLine", Script().send("ab\ncd"), 4, 3, "ab\n"},
                      LineCase{"RoomEndsLine", Script().send("abcd"), 3, 2, "ab"},
                      LineCase{"SilenceGivesZeroKeepingBytes", Script().send("ab"), 4, 0, "ab"},
                      LineCase{"ClosedPeerGivesZero", Script().close(), 4, 0, ""}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// A buffer of fewer than 2 bytes cannot hold a character and its zero byte.
TEST(SrvsocketRecv, ReceiveLineWithTooSmallBufferReadsNothing) {
  ConnectedSocket conn(Script().send("x\n"));
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.peer().wait_done(3000));
  for (int size : {1, 0, -1}) {
    char buffer[2] = {'#', '#'};
    EXPECT_EQ(conn.socket().receive_line(buffer, size), 0) << size;
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(buffer[1], '#');
  }
  EXPECT_EQ(conn.socket().receive_line(nullptr, 8), 0);
  char rest[8] = {};
  EXPECT_EQ(conn.socket().basic_receive(rest, sizeof(rest) - 1, 0), 2);
  EXPECT_STREQ(rest, "x\n");
}

TEST(SrvsocketRecv, BasicReceiveOfSizeZeroReturnsAtOnce) {
  ConnectedSocket conn(Script().send("abc"));
  ASSERT_TRUE(conn.connected());
  char buffer[4] = {};
  EXPECT_EQ(conn.socket().basic_receive(buffer, 0, 0), 0);
  EXPECT_EQ(conn.trace(), std::vector<std::string>{"SRVSOCKET::basic_receive() ret=0"});
  // The bytes are there before the read, whose poll budget is short.
  ASSERT_TRUE(conn.peer().wait_for_connections(1, 3000));
  ASSERT_TRUE(conn.peer().wait_done(3000));
  EXPECT_EQ(conn.socket().basic_receive(buffer, 2, 0), 2);  // never more than asked
  EXPECT_STREQ(buffer, "ab");
}

}  // namespace
