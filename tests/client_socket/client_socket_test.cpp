// CLIENT_SOCKET against a scripted peer on loopback: connection, raw transfer
// with its polling budgets, and framed messages.
#include "client_socket/client_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/test_seams.h"
#include "support/net.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"
#include "support/trace_lines.h"

namespace {

using qxtest::Script;
using qxtest::ScriptedPeer;

const uint32_t LOOPBACK = 0x0100007fu;     // 127.0.0.1 in network order
const uint32_t LOOPBACK_2 = 0x0200007fu;   // 127.0.0.2: nothing listens there
const std::string ACK = "000001A";

// A file-mode logger in a private folder, and the texts of its lines with
// the time stamps removed.
class TraceFile {
 public:
  TraceFile() : log_(dir_.file("trace.log").c_str()) {}
  TRACE_LOG* log() { return &log_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out = qxtest::trace_texts(dir_.read_file("trace.log"));
    for (const std::string& l : out) EXPECT_TRUE(l.empty() || l[0] != '?') << "no time stamp: " << l;
    return out;
  }
  bool has(const std::string& text) const {
    for (const std::string& l : lines()) {
      if (l == text) return true;
    }
    return false;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == text;
    return n;
  }
  // The polls of level 2 that found nothing.
  int idle_polls() const {
    return count("CLIENT_SOCKET::testDataAvailable() ret=0") +
           count("CLIENT_SOCKET::testDataAvailable() ret=-1");
  }

 private:
  qxtest::TempDir dir_;
  TRACE_LOG log_;
};

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - since)
      .count();
}

// What the test sends to a peer whose script waits for it: the peer acts only
// once the connection is made (a reset before the connect has read its
// outcome would fail the connect) and the test is about to read.
const std::string GO = "go";

// True once `socket` reads as ready (data, end or reset) within `ms`.
bool readable_within(int socket, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  struct timeval wait;
  wait.tv_sec = ms / 1000;
  wait.tv_usec = (ms % 1000) * 1000;
  return select(socket + 1, &readable, 0, 0, &wait) > 0;
}

// Waits until the peer's close has come to `socket`, whatever bytes still wait
// before it there.
bool peer_close_within(int socket, int ms) {
  pollfd p = {socket, POLLRDHUP, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Waits until the peer accepted the connection and played its script.
bool finished(ScriptedPeer& peer, int ms) {
  return peer.wait_for_connections(1, 3000) && peer.wait_done(ms);
}

std::string port_line(int port) { return "CLIENT_SOCKET::open() port=" + std::to_string(port); }

// A socket connected to `peer`, tracing at `level`.
struct Connected {
  Connected(ScriptedPeer& peer, int level = 1) {
    socket.set_trace(trace.log(), level);
    handle = socket.open("127.0.0.1", peer.port());
  }
  TraceFile trace;  // outlives the socket, which traces up to its end
  CLIENT_SOCKET socket;
  int handle;
};

// ---- open and close --------------------------------------------------------

TEST(ClientOpen, EmptyNameConnectsToLocalMachineWithItsNineLinesInOrder) {
  ScriptedPeer peer(Script().wait_for_close());
  ASSERT_TRUE(peer.listening());
  TraceFile trace;
  int handle;
  {
    CLIENT_SOCKET s;
    s.set_trace(trace.log(), 1);
    handle = s.open("", peer.port());
    ASSERT_GE(handle, 0);
    EXPECT_EQ(s.sockfd, handle);
    EXPECT_EQ(s.connected, 1);
    EXPECT_STREQ(s.ip_text, "127.0.0.1");
    EXPECT_TRUE(peer.wait_for_connections(1, 3000));
    std::vector<std::string> want = {
        "CLIENT_SOCKET::open() host_name=",
        port_line(peer.port()),
        "CLIENT_SOCKET::open() address structures OK",
        "CLIENT_SOCKET::open() setsockopt(TCP_NODELAY) OK",
        "CLIENT_SOCKET::set_timeout() secs=1",
        "CLIENT_SOCKET::open() set_timeout() OK",
        "ERROR CLIENT_SOCKET::open(): connect() result=0",
        "CLIENT_SOCKET::open() ok",
        "CLIENT_SOCKET::open() ret=" + std::to_string(handle),
    };
    EXPECT_EQ(trace.lines(), want);
  }
  // The destructor closes the connection and says so.
  EXPECT_EQ(trace.lines().back(), "CLIENT_SOCKET::close() start");
  EXPECT_EQ(trace.lines().size(), 10u);
  ASSERT_TRUE(finished(peer, 3000));
  EXPECT_TRUE(peer.check());
}

TEST(ClientOpen, PortUsesItsLow16Bits) {
  ScriptedPeer peer(Script().wait_for_close());
  ASSERT_TRUE(peer.listening());
  CLIENT_SOCKET s;
  EXPECT_GE(s.open("127.0.0.1", peer.port() + 65536), 0);
  EXPECT_TRUE(peer.wait_for_connections(1, 3000));
}

// Names that resolve to nothing: an unknown name, and an answer without
// addresses, which must not lead to a connect to a made-up address.
class ClientUnresolved : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { platform_test::clear_answers(); }
};

TEST_P(ClientUnresolved, GivesMinus3WithoutConnecting) {
  const char* name = "nowhere.invalid";
  if (GetParam()) {
    platform_test::answer_unknown(name);
  } else {
    platform_test::answer_host(name, {});
  }
  TraceFile trace;
  {
    CLIENT_SOCKET s;
    s.set_trace(trace.log(), 1);
    EXPECT_EQ(s.open(name, 4321), OPEN_ERR_RESOLVE);
    EXPECT_EQ(s.sockfd, -1);
    EXPECT_EQ(s.connected, 0);
  }
  std::vector<std::string> want = {
      std::string("CLIENT_SOCKET::open() host_name=") + name,
      port_line(4321),
      "CLIENT_SOCKET::close() start",
      "CLIENT_SOCKET::open() ret=-3",
  };
  EXPECT_EQ(trace.lines(), want) << "the destructor of a failed open writes nothing";
}

INSTANTIATE_TEST_SUITE_P(UnknownAndEmptyAnswer, ClientUnresolved, ::testing::Bool());

TEST(ClientOpen, RefusedConnectGivesMinus4AndClosesTheSocket) {
  int port = qxtest::free_tcp_port();
  ASSERT_NE(port, 0);
  TraceFile trace;
  {
    CLIENT_SOCKET s;
    s.set_trace(trace.log(), 0);  // level 0 still writes every line of open
    EXPECT_EQ(s.open("127.0.0.1", port), OPEN_ERR_CONNECT);
    EXPECT_EQ(s.sockfd, -1);
    EXPECT_EQ(s.connected, 0);
  }
  std::vector<std::string> want = {
      "CLIENT_SOCKET::open() host_name=127.0.0.1",
      port_line(port),
      "CLIENT_SOCKET::open() address structures OK",
      "CLIENT_SOCKET::open() setsockopt(TCP_NODELAY) OK",
      "CLIENT_SOCKET::set_timeout() secs=1",
      "CLIENT_SOCKET::open() set_timeout() OK",
      "ERROR CLIENT_SOCKET::open(): connect() result=-1",
      "ERROR CLIENT_SOCKET::open(): connect() fails",
      "CLIENT_SOCKET::close() start",
      "CLIENT_SOCKET::open() ret=-4",
  };
  EXPECT_EQ(trace.lines(), want);
}

// With two addresses answered, only the last is tried: the peer listens on
// 127.0.0.1 only, so 127.0.0.2 refuses.
struct TwoAddresses {
  uint32_t first, last;
  bool connects;
};

void PrintTo(const TwoAddresses& c, std::ostream* os) {
  *os << (c.connects ? "LastListens" : "LastRefuses");
}

class ClientTwoAddresses : public ::testing::TestWithParam<TwoAddresses> {
 protected:
  void TearDown() override { platform_test::clear_answers(); }
};

TEST_P(ClientTwoAddresses, OnlyTheLastAddressIsTried) {
  ScriptedPeer peer(Script().wait_for_close());
  ASSERT_TRUE(peer.listening());
  platform_test::answer_host("two.invalid", {GetParam().first, GetParam().last});
  CLIENT_SOCKET s;
  int r = s.open("two.invalid", peer.port());
  if (GetParam().connects) {
    EXPECT_GE(r, 0);
    EXPECT_STREQ(s.ip_text, "127.0.0.1");
    EXPECT_TRUE(peer.wait_for_connections(1, 3000));
  } else {
    EXPECT_EQ(r, OPEN_ERR_CONNECT);
    EXPECT_STREQ(s.ip_text, "127.0.0.2");
    EXPECT_EQ(peer.connections(), 0u) << "the first address must never be tried";
  }
}

INSTANTIATE_TEST_SUITE_P(Order, ClientTwoAddresses,
                         ::testing::Values(TwoAddresses{LOOPBACK_2, LOOPBACK, true},
                                           TwoAddresses{LOOPBACK, LOOPBACK_2, false}));

TEST(ClientOpen, WinsockStartedPerObjectAndReleasedUnlessItsStartFailed) {
  int starts = platform_test::wsastartup_calls();
  int cleanups = platform_test::wsacleanup_calls();
  {
    CLIENT_SOCKET s;
    EXPECT_EQ(s.wsa_started, 1);
    EXPECT_EQ(platform_test::wsastartup_calls(), starts + 1);
  }
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups + 1);

  platform_test::fail_wsastartup(1);
  {
    CLIENT_SOCKET s;
    EXPECT_EQ(s.wsa_started, 0);
  }
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups + 1);
  platform_test::reset_all();
}

TEST(ClientOpen, AddressTexts) {
  const char bytes[4] = {10, 0, 0, 17};
  EXPECT_STREQ(CLIENT_SOCKET::addr_to_text(bytes), "10.0.0.17");
  const char high[4] = {(char)255, (char)128, 0, 1};
  EXPECT_STREQ(CLIENT_SOCKET::addr_to_text(high), "255.128.0.1");

  CLIENT_SOCKET s;
  s.server_addr.sin_addr.s_addr = LOOPBACK;
  char out[32] = "unchanged";
  EXPECT_EQ(s.format_ip_address(nullptr, 32), -1);
  EXPECT_EQ(s.format_ip_address(out, 15), -2);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(s.get_ip_address(out, 16), 15);
  EXPECT_STREQ(out, "127.000.000.001");
}

// ---- raw transfer ----------------------------------------------------------

TEST(ClientRaw, BasicSendOfNothingAndOfANegativeLength) {
  ScriptedPeer peer(Script().read_for(300));
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  EXPECT_EQ(c.socket.basic_send("x", 0), 0);
  EXPECT_TRUE(c.trace.has("CLIENT_SOCKET::basic_send(): lbuf=0"));
  EXPECT_TRUE(c.trace.has("CLIENT_SOCKET::basic_send() ret=0"));
  EXPECT_EQ(c.socket.basic_send("x", -5), BASIC_SEND_ERR_BUDGET);
  ASSERT_TRUE(finished(peer, 3000));
  EXPECT_EQ(peer.received(0), "");
}

TEST(ClientRaw, BasicSendHandsOverALargeBufferWhole) {
  std::string big(3 * 1024 * 1024, 'q');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = (char)(i % 251);
  ScriptedPeer peer(Script().read_at_least(big.size(), 20000));
  ASSERT_TRUE(peer.listening());
  Connected c(peer, 0);
  ASSERT_GE(c.handle, 0);
  EXPECT_EQ(c.socket.basic_send(big.data(), (int)big.size()), (int)big.size());
  ASSERT_TRUE(finished(peer, 20000));
  EXPECT_TRUE(peer.check());
  EXPECT_TRUE(peer.received(0) == big);
}

TEST(ClientRaw, SendAfterPeerResetFailsWithoutSigpipe) {
  ScriptedPeer peer(Script().expect(GO).reset());
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  ASSERT_EQ(c.socket.basic_send(GO.data(), (int)GO.size()), (int)GO.size());
  char buffer[8];
  EXPECT_EQ(c.socket.basic_receive(buffer, 8, 0), -1);  // the reset arrives
  // With SIGPIPE at its default, a send that raised it would end the test.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  EXPECT_EQ(c.socket.basic_send("abc", 3), BASIC_SEND_ERR_SOCKET);
  MESSAGE m(TAG_LINE, "abc");
  EXPECT_EQ(c.socket.send(&m, 0), SEND_ERR_HEADER);
  sigaction(SIGPIPE, &old, nullptr);
}

// What a basic_receive is called after. Called once all it will read is
// there, it makes no idle poll. The peer's bytes and its close after them
// may come apart, so both are waited for.
enum class First { kNothing, kBytes, kBytesAndClose };

// One basic_receive against a peer that behaves in one way.
struct ReceiveCase {
  const char* name;
  Script script;
  int lrbuf;
  int result;
  std::string bytes;
  bool waits_full_budget;  // ends only after its 100 idle polls
  First first;
  int end = RECEIVE_END_WAITED;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ClientBasicReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ClientBasicReceive, ResultAndBudget) {
  const ReceiveCase& k = GetParam();
  ScriptedPeer peer(k.script);
  ASSERT_TRUE(peer.listening());
  Connected c(peer, 2);
  ASSERT_GE(c.handle, 0);
  ASSERT_EQ(c.socket.basic_send(GO.data(), (int)GO.size()), (int)GO.size());
  if (k.first != First::kNothing) {
    ASSERT_TRUE(readable_within(c.handle, 5000));
  }
  if (k.first == First::kBytesAndClose) {
    ASSERT_TRUE(peer_close_within(c.handle, 5000));
  }
  char buffer[64] = {0};
  auto start = std::chrono::steady_clock::now();
  int r = c.socket.basic_receive(buffer, k.lrbuf, 0);
  long ms = elapsed_ms(start);  // a slow machine makes it longer, never shorter
  EXPECT_EQ(r, k.result);
  if (r > 0) {
    EXPECT_EQ(std::string(buffer, r), k.bytes);
  }
  // How it ended, and what came before a failed recv, stay with the socket.
  EXPECT_EQ(c.socket.receive_end, k.end);
  if (r < 0) {
    EXPECT_EQ(std::string(buffer, c.socket.received_before_error), k.bytes);
  } else {
    EXPECT_EQ(c.socket.received_before_error, 0);
  }
  // Counted in polls, which a slow machine stretches but never shortens.
  if (k.waits_full_budget) {
    EXPECT_EQ(c.trace.idle_polls(), 100);
    EXPECT_GE(ms, 300) << "the idle budget is 100 polls of 5 ms";
  } else if (k.first != First::kNothing) {
    EXPECT_EQ(c.trace.idle_polls(), 0);
  } else {
    EXPECT_GT(c.trace.idle_polls(), 0);
    EXPECT_LT(c.trace.idle_polls(), 100) << "must not wait out the idle budget";
  }
  EXPECT_TRUE(c.trace.has("CLIENT_SOCKET::basic_receive() lrbuf=" + std::to_string(k.lrbuf)));
  EXPECT_EQ(c.trace.lines().back(), "CLIENT_SOCKET::basic_receive() ret=" + std::to_string(r));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ClientBasicReceive,
    ::testing::Values(
        // Every peer first waits for the test's GO.
        ReceiveCase{"Silence", Script().expect(GO).pause(3000), 6, 0, "", true, First::kNothing},
        ReceiveCase{"PartialThenSilence", Script().expect(GO).send("abc").pause(3000), 6, 3,
                    "abc", true, First::kBytes},
        ReceiveCase{"BufferFillsFirst", Script().expect(GO).send("abcdefgh").pause(3000), 4, 4,
                    "abcd", false, First::kBytes},
        ReceiveCase{"PeerClosed", Script().expect(GO).send("ab").pause(200).close(), 6, 2, "ab",
                    false, First::kBytesAndClose, RECEIVE_END_CLOSED},
        ReceiveCase{"PeerClosedSilently", Script().expect(GO).close(), 6, 0, "", false,
                    First::kBytesAndClose, RECEIVE_END_CLOSED},
        ReceiveCase{"PeerReset", Script().expect(GO).pause(100).reset(), 6, -1, "", false,
                    First::kNothing, RECEIVE_END_ERROR},
        ReceiveCase{"PeerResetAfterBytes",
                    Script().expect(GO).pause(50).send("ab").pause(100).reset(), 6, -1, "ab",
                    false, First::kNothing, RECEIVE_END_ERROR},
        ReceiveCase{"NoRoom", Script().expect(GO).send("abc").pause(3000), 0, 0, "", false,
                    First::kBytes}),
    [](const ::testing::TestParamInfo<ReceiveCase>& p) { return p.param.name; });

TEST(ClientRaw, IdlePollsAddUpAcrossGapsInTheData) {
  // Pieces 300 ms apart, each gap shorter than the whole budget of 100 polls
  // of at least 5 ms: the read goes on past the first gap, but the idle polls
  // of all gaps add up and end it before the last piece.
  ScriptedPeer peer(
      Script().send_pieces({"a", "b", "c", "d", "e", "f", "g", "h"}, 300).pause(1000));
  ASSERT_TRUE(peer.listening());
  Connected c(peer, 2);
  ASSERT_GE(c.handle, 0);
  ASSERT_TRUE(readable_within(c.handle, 5000));  // the first piece is there
  char buffer[16];
  int r = c.socket.basic_receive(buffer, 16, 0);
  EXPECT_GE(r, 2);
  EXPECT_LT(r, 8);
  EXPECT_EQ(c.trace.idle_polls(), 100);
  EXPECT_EQ(c.trace.lines().back(), "CLIENT_SOCKET::basic_receive() ret=" + std::to_string(r));
}

TEST(ClientRaw, TraceLevelTwoAddsOneLinePerPoll) {
  // The byte comes a while after the test's GO, so there are idle polls first.
  ScriptedPeer peer(Script().expect(GO).pause(200).send("x").pause(1000));
  ASSERT_TRUE(peer.listening());
  for (int level : {1, 2}) {
    Connected c(peer, level);
    ASSERT_GE(c.handle, 0);
    ASSERT_EQ(c.socket.basic_send(GO.data(), (int)GO.size()), (int)GO.size());
    char buffer[4];
    c.socket.basic_receive(buffer, 1, 0);
    int polls = c.trace.count("CLIENT_SOCKET::testDataAvailable() ret=0") +
                c.trace.count("CLIENT_SOCKET::testDataAvailable() ret=1");
    if (level == 1) {
      EXPECT_EQ(polls, 0);
    } else {
      EXPECT_GE(polls, 2);  // idle polls, then the one that found the byte
      EXPECT_TRUE(c.trace.has("CLIENT_SOCKET::testDataAvailable() ret=1"));
    }
  }
}

TEST(ClientRaw, WithoutASocketEveryOperationFailsAtOnce) {
  TraceFile trace;
  CLIENT_SOCKET s;
  s.set_trace(trace.log(), 2);
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(s.testDataAvailable(), -1);
  EXPECT_EQ(s.basic_send("abc", 3), BASIC_SEND_ERR_SOCKET);
  EXPECT_EQ(s.basic_receive(buffer, 8, 0), 0);
  // Every poll of the receive failed, none waited out its time-out.
  EXPECT_EQ(trace.count("CLIENT_SOCKET::testDataAvailable() ret=-1"), 101);
  EXPECT_EQ(trace.count("CLIENT_SOCKET::testDataAvailable() ret=0"), 0);
  EXPECT_EQ(s.receive_line(buffer, 8), -1);
  EXPECT_EQ(s.recv(), nullptr);
  EXPECT_EQ(s.set_timeout(1), -1);
}

TEST(ClientRaw, ReceiveLineStopsAtTheLineFeedOrTheRoom) {
  ScriptedPeer peer(Script().send("abcdef\nrest").pause(3000));
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  char buffer[16];
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(c.socket.receive_line(buffer, 1), 0);  // room for the zero byte only
  EXPECT_STREQ(buffer, "");
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(c.socket.receive_line(buffer, 0), 0);  // no room at all: nothing written
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(c.socket.receive_line(buffer, 4), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(c.socket.receive_line(buffer, 16), 4);
  EXPECT_STREQ(buffer, "def\n");
  EXPECT_EQ(c.socket.receive_line(buffer, 16), 4);  // the time-out ends a part line
  EXPECT_STREQ(buffer, "rest");
  EXPECT_EQ(c.socket.receive_line(buffer, 16), -1);  // nothing within the 1 s time-out
  EXPECT_TRUE(c.trace.has("CLIENT_SOCKET::receive_line() start lrbuf=4"));
  EXPECT_EQ(c.trace.lines().back(), "CLIENT_SOCKET::receive_line() ret=-1");
}

// ---- framed messages -------------------------------------------------------

struct SendCase {
  const char* name;
  char tag;
  std::string payload;
  std::string frame;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class ClientSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(ClientSend, WritesTheExactFrame) {
  const SendCase& k = GetParam();
  ScriptedPeer peer(Script().expect(k.frame).wait_for_close());
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  MESSAGE m(k.tag, k.payload.data(), (int)k.payload.size());
  EXPECT_EQ(c.socket.send(&m, 0), (int)k.frame.size());
  std::string n = std::to_string(k.payload.size() + 1);
  std::vector<std::string> lines = c.trace.lines();
  std::vector<std::string> tail(lines.end() - 7, lines.end());
  std::vector<std::string> want = {
      "CLIENT_SOCKET::send() content length=" + std::to_string(k.payload.size()),
      "CLIENT_SOCKET::send() content=" + std::string(k.payload.c_str()),
      "CLIENT_SOCKET::basic_send(): lbuf=6",
      "CLIENT_SOCKET::basic_send() ret=6",
      "CLIENT_SOCKET::basic_send(): lbuf=" + n,
      "CLIENT_SOCKET::basic_send() ret=" + n,
      "CLIENT_SOCKET::send() OK",
  };
  EXPECT_EQ(tail, want);
  c.socket.close();
  ASSERT_TRUE(finished(peer, 3000));
  EXPECT_TRUE(peer.check());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ClientSend,
    ::testing::Values(SendCase{"ClosingMessage", TAG_END, "", "000001X"},
                      SendCase{"ThreeBytes", TAG_LINE, "abc", "000004Pabc"},
                      SendCase{"ZeroBytesInPayload", TAG_LINE, std::string("a\0b", 3),
                               std::string("000004Pa\0b", 10)}),
    [](const ::testing::TestParamInfo<SendCase>& p) { return p.param.name; });

TEST(ClientFramedSend, BodyTooLongForTheHeaderIsRefusedBeforeAnyByte) {
  ScriptedPeer peer(Script().read_at_least(6 + 999999, 20000).read_for(300));
  ASSERT_TRUE(peer.listening());
  Connected c(peer, 0);
  ASSERT_GE(c.handle, 0);
  MESSAGE too_long(TAG_LINE, nullptr, FRAME_MAX_BODY);  // body of 1000000 bytes
  EXPECT_EQ(c.socket.send(&too_long, 0), SEND_ERR_HEADER);
  MESSAGE largest(TAG_LINE, nullptr, FRAME_MAX_BODY - 1);
  EXPECT_EQ(c.socket.send(&largest, 0), 6 + FRAME_MAX_BODY);
  ASSERT_TRUE(finished(peer, 20000));
  EXPECT_TRUE(peer.check());
  std::string got = peer.received(0);
  ASSERT_EQ(got.size(), 6u + FRAME_MAX_BODY) << "nothing of the refused frame";
  EXPECT_EQ(got.substr(0, 7), "999999P");
}

// One recv against a peer that sends one kind of frame or failure.
struct RecvCase {
  const char* name;
  Script script;
  bool gives_message;
  char tag;
  std::string payload;
  int reason;
  int total_length;
  std::string marker;  // a line the trace must hold ("" for none)
  int end = RECEIVE_END_WAITED;  // how its last read ended
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class ClientRecv : public ::testing::TestWithParam<RecvCase> {};

TEST_P(ClientRecv, MessageReasonAndTrace) {
  const RecvCase& k = GetParam();
  ScriptedPeer peer(k.script);
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  MESSAGE* m = c.socket.recv();
  if (k.gives_message) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tag, k.tag);
    EXPECT_EQ(m->length, (int)k.payload.size());
    EXPECT_EQ(std::string(m->data, m->length), k.payload);
    EXPECT_EQ(m->data[m->length], '\0');
  } else {
    EXPECT_EQ(m, nullptr);
  }
  delete m;
  EXPECT_EQ(c.socket.receive_end, k.end);
  std::vector<std::string> lines = c.trace.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "CLIENT_SOCKET::recv(): total length=" + std::to_string(k.total_length));
  EXPECT_EQ(lines.back(), "CLIENT_SOCKET::recv(): reason=" + std::to_string(k.reason));
  if (!k.marker.empty()) {
    EXPECT_TRUE(c.trace.has(k.marker)) << k.marker;
  }
  // A closed or refused frame ends at once, without the empty receives that
  // wait for the rest of a body.
  EXPECT_EQ(c.trace.count("CLIENT_SOCKET::recv() TIMEOUT"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ClientRecv,
    ::testing::Values(
        RecvCase{"Answer", Script().send(ACK).pause(3000), true, 'A', "", 0, 1,
                 "CLIENT_SOCKET::recv() bytesToRx=1"},
        RecvCase{"HeaderInTwoPieces", Script().send_pieces({"000", "004Pabc"}, 100).pause(3000),
                 true, 'P', "abc", 0, 4, "CLIENT_SOCKET::recv(): received bytes=4"},
        RecvCase{"ZeroBytesInPayload",
                 Script().send(std::string("000005P\0a\0\0", 11)).pause(3000), true, 'P',
                 std::string("\0a\0\0", 4), 0, 5, ""},
        RecvCase{"BlanksBeforeTheDigits", Script().send("  0003Pab").pause(3000), true, 'P',
                 "ab", 0, 3, ""},
        RecvCase{"ZeroLength", Script().send("000000Pab").pause(3000), false, 0, "", -2, 0,
                 "CLIENT_SOCKET::recv() ERROR: "},
        RecvCase{"NegativeLength", Script().send("-00005Pabcd").pause(3000), false, 0, "", -2,
                 -5, "CLIENT_SOCKET::recv() ERROR: "},
        RecvCase{"NoDigits", Script().send("abcdefPx").pause(3000), false, 0, "", -2, 0, ""},
        RecvCase{"Silence", Script().pause(3000), false, 0, "", -1, 0, "WARNING: bytes rcvd=0"},
        RecvCase{"HeaderCutByClose", Script().send("000").close(), false, 0, "", -1, 0,
                 "WARNING: bytes rcvd=3", RECEIVE_END_CLOSED},
        RecvCase{"BodyCutByClose", Script().send("000011Pabcd").close(), false, 0, "", -4, 11,
                 "CLIENT_SOCKET::recv(): received bytes=5", RECEIVE_END_CLOSED},
        RecvCase{"BodyCutByReset", Script().send("000011Pabcd").pause(100).reset(), false, 0, "",
                 -4, 11, "", RECEIVE_END_ERROR}),
    [](const ::testing::TestParamInfo<RecvCase>& p) { return p.param.name; });

TEST(ClientFramedRecv, TwoFramesBackToBackGiveTwoMessages) {
  ScriptedPeer peer(Script().send(ScriptedPeer::frame('P', "first") + ACK).pause(3000));
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  MESSAGE* a = c.socket.recv();
  MESSAGE* b = c.socket.recv();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->tag, 'P');
  EXPECT_STREQ(a->data, "first");
  EXPECT_EQ(b->tag, 'A');
  EXPECT_EQ(b->length, 0);
  delete a;
  delete b;
}

TEST(ClientFramedRecv, BodyAfterAnEmptyCallStillArrives) {
  // The body comes after more than one whole basic_receive budget of silence
  // (100 polls of 5 ms, stretched on a slow machine): a TIMEOUT line, then
  // the message.
  ScriptedPeer peer(Script().send("000006").pause(2000).send("Pabcde").pause(3000));
  ASSERT_TRUE(peer.listening());
  Connected c(peer);
  ASSERT_GE(c.handle, 0);
  MESSAGE* m = c.socket.recv();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->data, "abcde");
  delete m;
  EXPECT_GE(c.trace.count("CLIENT_SOCKET::recv() TIMEOUT"), 1);
  EXPECT_EQ(c.trace.lines().back(), "CLIENT_SOCKET::recv(): reason=0");
}

}  // namespace
