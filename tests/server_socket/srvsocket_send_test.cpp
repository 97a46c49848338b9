// SRVSOCKET's sending side: the exact bytes of a frame and its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connected_socket.h"
#include "socket_probe.h"

using qxtest::Script;

namespace {

// Checks that SRVSOCKET::send puts a frame on the wire as a six-digit decimal body length, then
// the tag byte and payload, written by two basic_send calls: first the 6-byte header, then the
// body. A table of frames compares the bytes the peer receives, the return value, bytes_sent and
// the trace. The other tests cover frames refused up front (-1), a reset that fails the header
// (-1) or cuts off the body (-3), a failed body allocation (-2), basic_send on zero or negative
// lengths, and the extra trace lines at level 2. Each test drives its peer through a Script given
// to ConnectedSocket and then reads back the socket's trace.
const std::string kAck = "000001A";

// One frame case: raw picks the pointer-plus-length MESSAGE constructor, result is send's expected
// return (header plus body) and wire is the exact byte string the peer must end up with.
struct SendCase {
  const char* name;
  char tag;
  std::string payload;
  bool raw;
  int result;
  std::string wire;  // the bytes the peer receives
};

// Lets gtest print a case by its name instead of dumping payload bytes, which can be very long or
// contain zero bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendTable : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTable, WritesHeaderThenBody) {
  const SendCase& c = GetParam();
  ConnectedSocket conn{Script()};
  ASSERT_TRUE(conn.connected());
  // Raw cases pass an explicit length so embedded zero bytes survive; text cases go through c_str,
  // which would stop at the first zero.
  MESSAGE message = c.raw ? MESSAGE(c.tag, c.payload.data(), (int)c.payload.size())
                          : MESSAGE(c.tag, c.payload.c_str());
  // The return counts header plus body, e.g. "hello": 6 header bytes + 1 tag + 5 payload = 12.
  EXPECT_EQ(conn.socket().send(&message, 0), c.result);
  ASSERT_TRUE(conn.peer().wait_for_connections(1, 3000));
  ASSERT_TRUE(conn.peer().wait_for_received(0, c.wire.substr(c.wire.size() - 1), 5000));
  ASSERT_TRUE(conn.peer().wait_for_received(0, c.wire, 5000));
  EXPECT_EQ(conn.peer().received(0), c.wire);
  // bytes_sent counts payload bytes only, never the header or the tag byte, so the ACK case
  // expects 0.
  EXPECT_EQ(conn.socket().bytes_sent, (int)c.payload.size());
  // Exactly two basic_send lines: the 6-byte header, then a body of tag plus payload, e.g. 1 + 5 =
  // 6 for "hello".
  EXPECT_EQ(conn.trace(),
            (std::vector<std::string>{
                "SRVSOCKET::basic_send() ret=6",
                "SRVSOCKET::basic_send() ret=" + std::to_string(c.payload.size() + 1)}));
}

// Test names come from SendCase::name. In LargestPayload the header "999999" announces
// FRAME_MAX_PAYLOAD plus the tag byte, so the total FRAME_MAX_BODY + 6 equals 7 +
// FRAME_MAX_PAYLOAD.
INSTANTIATE_TEST_SUITE_P(
    Frames, SendTable,
    ::testing::Values(
        SendCase{"AckIsSevenBytes", TAG_ACK, "", false, 7, kAck},
        SendCase{"TextPayload", TAG_LINE, "hello", false, 12, "000006Phello"},
        SendCase{"RawPayloadKeepsZeroBytes", TAG_LINE, std::string("a\0b", 3), true, 10,
                 std::string("000004Pa\0b", 10)},
        SendCase{"LargestPayload", TAG_LINE, std::string(FRAME_MAX_PAYLOAD, 'z'), true,
                 FRAME_MAX_BODY + 6, "999999P" + std::string(FRAME_MAX_PAYLOAD, 'z')}),
    [](const ::testing::TestParamInfo<SendCase>& p) { return std::string(p.param.name); });

// A body that six digits cannot announce, or a negative length, is refused
// before any byte goes out.
TEST(SrvsocketSend, UnframeableBodyIsRefusedBeforeAnyByte) {
  ConnectedSocket conn{Script()};
  ASSERT_TRUE(conn.connected());
  // A payload of FRAME_MAX_BODY bytes plus its tag gives a body one byte longer than six digits
  // can state.
  MESSAGE too_long(TAG_LINE, nullptr, FRAME_MAX_BODY);
  EXPECT_EQ(conn.socket().send(&too_long, 0), -1);
  MESSAGE negative(TAG_LINE, "abc");
  // The field is overwritten directly, because the MESSAGE constructors take the length from the
  // text.
  negative.length = -2;
  EXPECT_EQ(conn.socket().send(&negative, 0), -1);
  // Puts back the length that matches "abc"; the next call checks a null message pointer instead.
  negative.length = 3;
  EXPECT_EQ(conn.socket().send(nullptr, 0), -1);
  // Each refusal leaves just this one line and no basic_send line, which shows nothing was
  // written.
  EXPECT_EQ(conn.trace(), (std::vector<std::string>(3, "ERROR: SRVSOCKET::send() 1")));

  MESSAGE ack(TAG_ACK, "");
  EXPECT_EQ(conn.socket().send(&ack, 0), 7);
  ASSERT_TRUE(conn.peer().wait_for_received(0, kAck, 3000));
  EXPECT_EQ(conn.peer().received(0), kAck);  // nothing came before the ACK
  EXPECT_EQ(conn.socket().bytes_sent, 0);
}

TEST(SrvsocketSend, PeerResetFailsTheHeader) {
  // The peer resets once the test's connect is complete: a reset before
  // the connect has read its outcome fails the connect itself.
  ConnectedSocket conn(Script().expect("go").reset());
  ASSERT_TRUE(conn.connected());
  // Sending "go" satisfies the peer script's expect step, after which the peer resets the
  // connection.
  ASSERT_TRUE(qxtest::send_all(conn.fd(), "go"));
  ASSERT_TRUE(conn.peer().wait_for_connections(1, 3000));
  ASSERT_TRUE(conn.peer().wait_done(3000));
  // The reset has arrived once the socket reads as ready.
  for (int i = 0; i < 1000 && conn.socket().testDataAvailable() == 0; i++) {
  }
  MESSAGE ack(TAG_ACK, "");
  EXPECT_EQ(conn.socket().send(&ack, 0), -1);
  // 10054 is the WinSock connection-reset code; because the header itself fails, send ends with
  // the same code 1 line as a refused frame.
  EXPECT_EQ(conn.trace(), (std::vector<std::string>{"errorCode(2)=10054",
                                                    "SRVSOCKET::basic_send() ERROR",
                                                    "SRVSOCKET::basic_send() ERROR not all bytes sent",
                                                    "ERROR: SRVSOCKET::send() 1"}));
  EXPECT_EQ(conn.socket().bytes_sent, 0);
}

TEST(SrvsocketSend, BodyCutOffByResetGivesMinus3) {
  // The peer takes the header, then resets while the large body still waits.
  ConnectedSocket conn(Script().expect("999999").reset());
  ASSERT_TRUE(conn.connected());
  // A small send buffer keeps most of the large body unsent when the reset arrives, so the body
  // write fails partway.
  probe::shrink_send_buffer(conn.fd());
  MESSAGE big(TAG_LINE, nullptr, FRAME_MAX_PAYLOAD);
  EXPECT_EQ(conn.socket().send(&big, 0), -3);
  std::vector<std::string> trace = conn.trace();
  // How many basic_send lines come between depends on timing, so only the first line, the last two
  // and the reset code are checked.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace.front(), "SRVSOCKET::basic_send() ret=6");
  EXPECT_EQ(last_lines(trace, 2),
            (std::vector<std::string>{"SRVSOCKET::basic_send() ERROR not all bytes sent",
                                      "ERROR: SRVSOCKET::send() 2:-3"}));
  EXPECT_TRUE(contains(trace, "errorCode(2)=10054"));
  EXPECT_EQ(conn.socket().bytes_sent, 0);
}

TEST(SrvsocketSend, NoBodyBufferGivesMinus2) {
  ConnectedSocket conn{Script()};
  ASSERT_TRUE(conn.connected());
  const int length = 654321;
  MESSAGE text(TAG_LINE, std::string(length, 't').c_str());
  MESSAGE raw(TAG_LINE, nullptr, length);
  // The probe makes only the nothrow allocation of exactly this size fail; here that is the text
  // message's to_buffer.
  probe::fail_nothrow_allocation_of(length + 2);  // to_buffer of the text message
  EXPECT_EQ(conn.socket().send(&text, 0), -2);
  probe::fail_nothrow_allocation_of(length + 1);  // the raw message's body
  EXPECT_EQ(conn.socket().send(&raw, 0), -2);
  // Zero turns the failing allocation off again.
  probe::fail_nothrow_allocation_of(0);
  // In both sends the header goes out (ret=6) before the allocation fails, so -2 means the header
  // was sent but no body followed.
  EXPECT_EQ(conn.trace(), (std::vector<std::string>{"SRVSOCKET::basic_send() ret=6",
                                                    "SRVSOCKET::send()ERROR mem. allocation",
                                                    "SRVSOCKET::basic_send() ret=6",
                                                    "SRVSOCKET::send()ERROR mem. allocation"}));
  EXPECT_EQ(conn.socket().bytes_sent, 0);
}

TEST(SrvsocketSend, BasicSendOfZeroOrNegativeLength) {
  ConnectedSocket conn{Script()};
  ASSERT_TRUE(conn.connected());
  // A zero length sends nothing and returns 0; a negative one returns -3 and logs "not all bytes
  // sent".
  EXPECT_EQ(conn.socket().basic_send("x", 0), 0);
  EXPECT_EQ(conn.socket().basic_send("x", -1), -3);
  EXPECT_EQ(conn.trace(),
            (std::vector<std::string>{"SRVSOCKET::basic_send() ret=0",
                                      "SRVSOCKET::basic_send() ERROR not all bytes sent"}));
}

TEST(SrvsocketSend, DetailLinesOnlyFromLevel2) {
  ConnectedSocket conn{Script(), 2};
  ASSERT_TRUE(conn.connected());
  MESSAGE ack(TAG_ACK, "");
  EXPECT_EQ(conn.socket().send(&ack, 0), 7);
  // Level 2 adds a buffer length line and a TX line before each ret line, for the 6-byte header
  // and the 1-byte ACK body.
  EXPECT_EQ(conn.trace(),
            (std::vector<std::string>{
                "basic_send() buf length=6", "SRVSOCKET::basic_send(): TX=6",
                "SRVSOCKET::basic_send() ret=6", "basic_send() buf length=1",
                "SRVSOCKET::basic_send(): TX=1", "SRVSOCKET::basic_send() ret=1"}));
}

}  // namespace
