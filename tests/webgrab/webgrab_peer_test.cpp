// webgrab as a process against scripted peers on 127.0.0.1: request bytes,
// console lines, trace lines, exit codes, and the replies a real server will
// not give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/fd_wait.h"
#include "support/net.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"
#include "webgrab_run.h"

namespace qxtest {
namespace {

// The request for the default page, 18 bytes in all. This matches "result sending GET request:18"
// in the traced output.
const std::string kRequestRoot = "GET / HTTP/1.0\r\n\r\n";
const std::string kUsage = "usage: webgrab -host host [-page page] [-port nn] [-v]\n";
const std::string kWarning = "Warning: page should start with '/'\n";
// kOkA and kOkB have different bodies, so the output shows which peer answered.
const std::string kOkA = "HTTP/1.0 200 OK\r\n\r\nfrom A";
const std::string kOkB = "HTTP/1.0 200 OK\r\n\r\nfrom B";

// Reads `request` exactly, answers `reply` and closes.
Script answer(const std::string& request, const std::string& reply) {
  // A peer built from this script answers each connection the same way.
  return Script().expect(request).send(reply).close();
}

// The search goes on after the inserted text, so a `to` that holds `from` is not replaced again.
// For example, replacing "a" with "aa" in "a" gives "aa" and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A final '\n' gives no empty last line, so back() is the last printed line. For example, "x\ny\n"
// gives {"x", "y"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The search moves on by one byte, so overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Each test runs webgrab in a fresh temporary directory. qx_trace.log appears there only when a
// trace option is given.
class WebgrabPeer : public ::testing::Test {
 protected:
  // -host 127.0.0.1 -port <port>, then `more`.
  static std::vector<std::string> to(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-host", "127.0.0.1", "-port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  WebgrabRun run(const std::vector<std::string>& args) {
    WebgrabRun r = run_webgrab(args, dir_.path());
    EXPECT_TRUE(r.finished) << r.describe;
    return r;
  }

  // The trace file read as lines, through trace_texts.
  std::vector<std::string> trace() const { return trace_texts(dir_.read_file("qx_trace.log")); }
  // read_file sets `ok` to tell whether the file could be read. Here that shows whether webgrab
  // wrote a trace at all.
  bool trace_exists() const {
    bool ok = false;
    dir_.read_file("qx_trace.log", &ok);
    return ok;
  }

  TempDir dir_;
};

// ---- the request ------------------------------------------------------------

struct RequestCase {
  // Name of the case, also used as the name of the test.
  const char* name;
  // Options given after -host and -port.
  std::vector<std::string> options;
  // The exact bytes the peer must receive.
  std::string request;
  // Whether the page warning must come before the reply.
  bool warning;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class WebgrabRequest : public WebgrabPeer, public ::testing::WithParamInterface<RequestCase> {};

// Without a trace option, the output is only the warning, if any, then the reply and one line end.
TEST_P(WebgrabRequest, SendsExactlyTheRequestLineAndAnEmptyLine) {
  const RequestCase& c = GetParam();
  ScriptedPeer peer(answer(c.request, kOkA));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), c.options));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out, (c.warning ? kWarning : "") + kOkA + "\n");
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(peer.received(0), c.request);
  EXPECT_TRUE(peer.check());
  EXPECT_FALSE(trace_exists());  // no trace option, no trace file
}

// The cases show these rules. An empty page becomes "/". The last -page given wins. A -page with
// no value after it is skipped. A page of 5000 bytes goes out whole.
INSTANTIATE_TEST_SUITE_P(
    Pages, WebgrabRequest,
    ::testing::Values(
        RequestCase{"DefaultPage", {}, kRequestRoot, false},
        RequestCase{"EmptyPage", {"-page", ""}, kRequestRoot, false},
        RequestCase{"PageWithPathAndQuery", {"-page", "/a/b.html?x=1&y=%20"},
                    "GET /a/b.html?x=1&y=%20 HTTP/1.0\r\n\r\n", false},
        RequestCase{"PageWithoutLeadingSlashIsSentUnchanged", {"-page", "index.html"},
                    "GET index.html HTTP/1.0\r\n\r\n", true},
        RequestCase{"LongPageIsSentWhole", {"-page", "/" + std::string(5000, 'p')},
                    "GET /" + std::string(5000, 'p') + " HTTP/1.0\r\n\r\n", false},
        RequestCase{"LaterPageReplacesEarlier", {"-page", "/first", "-page", "/second"},
                    "GET /second HTTP/1.0\r\n\r\n", false},
        RequestCase{"PageAsLastArgumentIsIgnored", {"-page", "/kept", "-page"},
                    "GET /kept HTTP/1.0\r\n\r\n", false}),
    [](const ::testing::TestParamInfo<RequestCase>& p) { return p.param.name; });

// ---- options ----------------------------------------------------------------

TEST_F(WebgrabPeer, WithoutHostPrintsUsageAndEndsWithOne) {
  // A missing or empty host gives the usage line and exit 1, and no trace file is made. Option
  // names match only in this case, so "-Host" sets no host.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-host"}, {"-host", ""}, {"-port", "80", "-page", "/", "-v"}, {"-Host", "x"}};
  for (const auto& args : cases) {
    WebgrabRun r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.describe;
    EXPECT_EQ(r.out, kUsage) << r.describe;
    EXPECT_FALSE(trace_exists());
  }
}

// "-port" with no value is skipped, so the default port 80 stays. The trace's first two lines show
// the address and port tried.
TEST_F(WebgrabPeer, PortAsLastArgumentLeavesTheDefaultPort80) {
  WebgrabRun r = run({"-host", "127.0.0.1", "-v", "-port"});
  // Port 80 of this machine may or may not answer; the trace shows the port tried.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.describe;
  std::vector<std::string> t = trace();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], "CLIENT_SOCKET::open() host_name=127.0.0.1");
  EXPECT_EQ(t[1], "CLIENT_SOCKET::open() port=80");
}

// Each text gives the peer's port. Leading white space and '+' are skipped, trailing letters are
// ignored, and the value is read in 32 bits: 4294967296 + port wraps back to port. The earlier
// "-port 1" is replaced by the later one. The peer answers each run on a new connection, so
// received(i) is the request of run i.
TEST_F(WebgrabPeer, PortTextFollowsTheNumberRule) {
  ScriptedPeer peer(answer(kRequestRoot, kOkA));
  ASSERT_TRUE(peer.listening());
  const std::string p = std::to_string(peer.port());
  const std::vector<std::string> texts = {" \t+" + p, p + "abc",
                                          std::to_string(4294967296ULL + peer.port())};
  for (size_t i = 0; i < texts.size(); i++) {
    WebgrabRun r = run({"-port", "1", "-host", "127.0.0.1", "-port", texts[i]});
    EXPECT_EQ(r.exit_code, 0) << texts[i] << ": " << r.describe;
    EXPECT_EQ(r.out, kOkA + "\n") << texts[i];
    EXPECT_EQ(peer.received(i), kRequestRoot) << texts[i];
  }
}

// The output has the warning, since "-v" has no leading '/'. The request is 19 bytes, one more
// than for "/". Two tag lines follow for the two CRs in kOkA; the second one is empty, for the
// blank line.
TEST_F(WebgrabPeer, ValueThatEqualsAnOptionActsAsThatOptionToo) {
  // "-page -v" requests the page -v and switches the trace on.
  ScriptedPeer peer(answer("GET -v HTTP/1.0\r\n\r\n", kOkA));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-page", "-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out, kWarning + "host=127.0.0.1 page=-v\n" +
                       "result sending GET request:19\n"
                       "no. bytes read=" + std::to_string(kOkA.size()) + "\n" + kOkA + "\n" +
                       "tag=HTTP/1.0 200 OK\n"
                       "tag=\n"
                       "no. bytes read=0\n"
                       "success status code=200\n");
  EXPECT_TRUE(peer.check());
  EXPECT_TRUE(trace_exists());
}

// The whole 300-byte host is traced. It fails to resolve, which shows as ret=-3, and the run ends
// with 1 after printing only its first line.
TEST_F(WebgrabPeer, LongHostIsHeldWholeAndFailsToResolve) {
  const std::string host(300, 'h');
  WebgrabRun r = run({"-host", host, "-port", "1", "-v"});
  EXPECT_EQ(r.exit_code, 1) << r.describe;
  EXPECT_EQ(r.out, "host=" + host + " page=/\n");
  std::vector<std::string> t = trace();
  EXPECT_EQ(t, (std::vector<std::string>{"CLIENT_SOCKET::open() host_name=" + host,
                                         "CLIENT_SOCKET::open() port=1",
                                         "CLIENT_SOCKET::close() start",
                                         "CLIENT_SOCKET::open() ret=-3"}));
}

// ---- console and trace at each trace option -----------------------------------

class WebgrabTraceOption : public WebgrabPeer,
                           public ::testing::WithParamInterface<const char*> {};

// All three options print the same console lines. Only "-v2" adds the per-poll testDataAvailable
// lines to the trace, so those are counted apart. The trace shows each read asking for at most
// 1023 bytes, the size of a piece.
TEST_P(WebgrabTraceOption, PrintsEveryStepAndTracesTheSocket) {
  const std::string reply = "HTTP/1.0 200 OK\r\nServer: peer\r\n\r\nhello";
  ScriptedPeer peer(answer(kRequestRoot, reply));
  ASSERT_TRUE(peer.listening());
  const bool detail = std::string(GetParam()) == "-v2";
  WebgrabRun r = run(to(peer.port(), {GetParam()}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out, "host=127.0.0.1 page=/\n"
                   "result sending GET request:18\n"
                   "no. bytes read=" + std::to_string(reply.size()) + "\n" + reply + "\n" +
                       "tag=HTTP/1.0 200 OK\n"
                       "tag=Server: peer\n"
                       "tag=\n"
                       "no. bytes read=0\n"
                       "success status code=200\n");

  std::vector<std::string> t = trace();
  std::vector<std::string> socket_lines;  // all but the per-poll detail lines
  size_t polls = 0;
  for (const std::string& line : t) {
    if (line.rfind("CLIENT_SOCKET::testDataAvailable() ret=", 0) == 0) {
      polls++;
    } else {
      socket_lines.push_back(line);
    }
  }
  EXPECT_EQ(polls > 0, detail);
  ASSERT_EQ(socket_lines.size(), 16u) << ::testing::PrintToString(t);
  EXPECT_EQ(socket_lines[8].rfind("CLIENT_SOCKET::open() ret=", 0), 0u) << socket_lines[8];
  // The ninth line is compared only up to its prefix, after the check above.
  socket_lines[8] = "CLIENT_SOCKET::open() ret=";  // the socket handle varies
  EXPECT_EQ(socket_lines,
            (std::vector<std::string>{
                "CLIENT_SOCKET::open() host_name=127.0.0.1",
                "CLIENT_SOCKET::open() port=" + std::to_string(peer.port()),
                "CLIENT_SOCKET::open() address structures OK",
                "CLIENT_SOCKET::open() setsockopt(TCP_NODELAY) OK",
                "CLIENT_SOCKET::set_timeout() secs=1",
                "CLIENT_SOCKET::open() set_timeout() OK",
                "ERROR CLIENT_SOCKET::open(): connect() result=0",
                "CLIENT_SOCKET::open() ok",
                "CLIENT_SOCKET::open() ret=",
                "CLIENT_SOCKET::basic_send(): lbuf=18",
                "CLIENT_SOCKET::basic_send() ret=18",
                "CLIENT_SOCKET::basic_receive() lrbuf=1023",
                "CLIENT_SOCKET::basic_receive() ret=" + std::to_string(reply.size()),
                "CLIENT_SOCKET::basic_receive() lrbuf=1023",
                "CLIENT_SOCKET::basic_receive() ret=0",
                "CLIENT_SOCKET::close() start",
            }));
}

INSTANTIATE_TEST_SUITE_P(Options, WebgrabTraceOption, ::testing::Values("-v", "-trace", "-v2"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // The test name is the option without its leading '-'.
                           return std::string(p.param + 1);
                         });

// ---- connections that fail ----------------------------------------------------

TEST_F(WebgrabPeer, RefusedConnectionEndsWithOneAndPrintsNothingMore) {
  // free_tcp_port returns 0 when it finds no port, and the test then stops.
  const int port = free_tcp_port();  // nothing listens there
  ASSERT_NE(port, 0);
  // Without a trace option, a refused connection prints nothing, writes no trace and ends with 1.
  WebgrabRun quiet = run(to(port));
  EXPECT_EQ(quiet.exit_code, 1) << quiet.describe;
  EXPECT_EQ(quiet.out, "");
  EXPECT_FALSE(trace_exists());

  WebgrabRun traced = run(to(port, {"-v"}));
  EXPECT_EQ(traced.exit_code, 1) << traced.describe;
  EXPECT_EQ(traced.out, "host=127.0.0.1 page=/\n");
  std::vector<std::string> t = trace();
  ASSERT_GE(t.size(), 4u);
  // The traced run ends its trace with the failed connect and ret=-4.
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"ERROR CLIENT_SOCKET::open(): connect() result=-1",
                                      "ERROR CLIENT_SOCKET::open(): connect() fails",
                                      "CLIENT_SOCKET::close() start",
                                      "CLIENT_SOCKET::open() ret=-4"}));
}

// The redirected request fails to connect. Output stops right after the Redirection line, and the
// run ends with 1.
TEST_F(WebgrabPeer, RedirectionToARefusedPortEndsWithOne) {
  const int closed = free_tcp_port();
  ASSERT_NE(closed, 0);
  const std::string reply =
      "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(closed) + "/\r\n\r\n";
  ScriptedPeer peer(answer(kRequestRoot, reply));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 1) << r.describe;
  const std::string tail = reply + "\n" +
                           "tag=HTTP/1.0 302 Found\n"
                           "tag=Location: http://127.0.0.1:" + std::to_string(closed) + "/\n" +
                           "tag=\n"
                           "no. bytes read=0\n"
                           "\n"
                           "Redirection: Trying again with uri=127.0.0.1\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// The host from the Location is traced whole, but the port stays the command line's one, since the
// Location names none. The name does not resolve, which gives ret=-3 and exit 1.
TEST_F(WebgrabPeer, LongHostFromALocationIsHeldWhole) {
  const std::string host(200, 'h');  // longer than a host name buffer of 128
  ScriptedPeer peer(
      answer(kRequestRoot, "HTTP/1.0 301 Moved\r\nLocation: http://" + host + "/x\r\n\r\n"));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 1) << r.describe;  // no such host
  const std::string last = "\n\nRedirection: Trying again with uri=" + host + "\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  std::vector<std::string> t = trace();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"CLIENT_SOCKET::open() host_name=" + host,
                                      "CLIENT_SOCKET::open() port=" + std::to_string(peer.port()),
                                      "CLIENT_SOCKET::close() start",
                                      "CLIENT_SOCKET::open() ret=-3"}));
}

// A peer that closes without a byte gives one empty read, status 0 and exit 0.
TEST_F(WebgrabPeer, PeerThatClosesWithoutReplyGivesStatusZero) {
  ScriptedPeer peer(Script().expect(kRequestRoot).close());
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out,
            "host=127.0.0.1 page=/\n"
            "result sending GET request:18\n"
            "no. bytes read=0\n"
            "success status code=0\n");
  EXPECT_EQ(peer.connections(), 1u);
}

// ---- status and pieces --------------------------------------------------------

TEST_F(WebgrabPeer, ShortFirstPieceGivesStatusFromItsNinthByteOrZero) {
  // None of these pieces holds a CR, so no tag lines are printed. "HTTP/1.0 30" gives 30 from its
  // ninth byte on; the two shorter pieces give 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"HTTP/1.0", 0}, {"HTTP/1.", 0}, {"HTTP/1.0 30", 30}};
  for (const auto& c : cases) {
    ScriptedPeer peer(answer(kRequestRoot, c.first));
    ASSERT_TRUE(peer.listening());
    WebgrabRun r = run(to(peer.port(), {"-v"}));
    EXPECT_EQ(r.exit_code, 0) << r.describe;
    EXPECT_EQ(r.out, "host=127.0.0.1 page=/\n"
                     "result sending GET request:18\n"
                     "no. bytes read=" + std::to_string(c.first.size()) + "\n" + c.first + "\n" +
                         "no. bytes read=0\n"
                         "success status code=" + std::to_string(c.second) + "\n");
    EXPECT_EQ(peer.connections(), 1u);
  }
}

// A 404 is printed whole and is not followed. The one request ends the run with exit 0.
TEST_F(WebgrabPeer, NotFoundIsPrintedAndEndsTheRun) {
  const std::string reply = "HTTP/1.0 404 Not Found\r\n\r\nnothing here";
  ScriptedPeer peer(answer(kRequestRoot, reply));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_NE(r.out.find(reply + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(lines_of(r.out).back(), "success status code=404");
  EXPECT_EQ(peer.connections(), 1u);
}

// The 4000 ms pause ends the reply, and "late bytes" never reaches the output. The run still ends
// with 0.
TEST_F(WebgrabPeer, ReplyEndsWhenItPausesLongerThanTheReceiveBudget) {
  ScriptedPeer peer(
      Script().expect(kRequestRoot).send(kOkA).pause(4000).send("late bytes").close());
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port()));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out, kOkA + "\n");
}

// The first burst is the head padded with 'a' to exactly `burst` bytes. Ten bursts of the letters
// 'b' onward follow. Pieces are cut every 1023 bytes of the reply, not at burst edges, so the
// expected output is the reply in 1023-byte slices, each followed by a line end.
TEST_F(WebgrabPeer, EachPieceIsShownAsItArrivesAlsoThroughAPipe) {
  // Bursts 300 ms apart, for about three seconds: the first piece must reach
  // the pipe long before the reply ends. Bursts of 1023 bytes are whole
  // pieces; bursts of 1500 leave part of a piece waiting for the next burst,
  // so the read that follows waits after its first bytes.
  for (size_t burst : {1023u, 1500u}) {
    SCOPED_TRACE("bursts of " + std::to_string(burst) + " bytes");
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    std::vector<std::string> bursts{head + std::string(burst - head.size(), 'a')};
    for (int i = 0; i < 10; i++) bursts.push_back(std::string(burst, (char)('b' + i)));
    std::string reply;
    for (const std::string& b : bursts) reply += b;
    ScriptedPeer peer(Script().expect(kRequestRoot).send_pieces(bursts, 300).close());
    ASSERT_TRUE(peer.listening());
    std::unique_ptr<Process> started = start_webgrab(to(peer.port()), dir_.path());
    Process& process = *started;
    ASSERT_TRUE(process.started()) << process.start_error();
    // The output must reach the first piece and its line end within 5 s, which is long before the
    // ten bursts of 300 ms each are done.
    ASSERT_TRUE(process.wait_for_output(reply.substr(0, 1023) + "\n", 5000))
        << process.describe();
    // Kept in a buffer, the first piece would show only together with the
    // next ones.
    EXPECT_LT(process.out().size(), 3u * 1024u) << "pieces come out as they arrive";
    EXPECT_TRUE(process.running()) << "the reply is still coming";
    ASSERT_TRUE(process.wait_exit(kWebgrabRunMs)) << process.describe();
    std::string expected;
    for (size_t at = 0; at < reply.size(); at += 1023) expected += reply.substr(at, 1023) + "\n";
    EXPECT_EQ(process.out(), expected);
  }
}

// 60000 bytes go out in 6000 sends of 10 bytes each. A 1023-byte piece therefore takes about 102
// sends, some 204 ms. The loop checks the output every 5 ms and counts each time it grew. It stops
// after 8 growths, when the peer is done, or after 60 s.
TEST_F(WebgrabPeer, SteadySlowReplyIsShownWhileItArrives) {
  // 10 bytes every 2 ms for at least 12 s, never a pause long enough for a
  // read's poll to find nothing, and less than webgrab's output buffer holds.
  // The output must grow piece by piece while the reply arrives (a piece
  // takes some 200 ms): the peer is stopped once it has grown 8 times. Kept
  // in the buffer until a poll finds nothing, it grows only when the peer
  // happens to fall behind, some seconds apart.
  std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
  reply += std::string(60000 - reply.size(), 's');
  std::vector<std::string> pieces;
  for (size_t at = 0; at < reply.size(); at += 10) pieces.push_back(reply.substr(at, 10));
  std::unique_ptr<ScriptedPeer> peer(
      new ScriptedPeer(Script().expect(kRequestRoot).send_pieces(pieces, 2).close()));
  ASSERT_TRUE(peer->listening());
  std::unique_ptr<Process> started = start_webgrab(to(peer->port()), dir_.path());
  Process& process = *started;
  ASSERT_TRUE(process.started()) << process.start_error();
  ASSERT_TRUE(peer->wait_for_connections(1, 30000)) << process.describe();
  int grown = 0;
  size_t shown = 0;
  for (Deadline d(60000); !d.expired() && grown < 8 && !peer->wait_done(0); usleep(5000)) {
    size_t now = process.out().size();
    if (now > shown) grown++;
    shown = now;
  }
  EXPECT_EQ(grown, 8) << "the output grew only " << grown << " times while the reply arrived";
  // Deleting the peer stops the reply early, so webgrab can end long before all 60000 bytes have
  // been sent.
  peer.reset();
  ASSERT_TRUE(process.wait_exit(kWebgrabRunMs)) << process.describe();
  EXPECT_EQ(process.exit_code(), 0) << process.describe();
  // Only the first piece is checked, since the reply was cut off.
  EXPECT_EQ(process.out().compare(0, 1024, reply.substr(0, 1023) + "\n"), 0);
}

// A reply of 2600 bytes gives three pieces: 1023, 1023 and 554 bytes. A reply of 300000 bytes is
// far more than the output buffer holds.
TEST_F(WebgrabPeer, LongReplyIsPrintedInPiecesOf1023Bytes) {
  // A few pieces, and far more than webgrab's output buffer holds.
  for (size_t size : {2600u, 300000u}) {
    SCOPED_TRACE("reply of " + std::to_string(size) + " bytes");
    std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
    for (int i = 0; reply.size() < size; i++) reply += "line " + std::to_string(i) + "\r\n";
    ScriptedPeer peer(answer(kRequestRoot, reply));
    ASSERT_TRUE(peer.listening());
    WebgrabRun r = run(to(peer.port()));
    EXPECT_EQ(r.exit_code, 0) << r.describe;
    std::string expected;
    for (size_t at = 0; at < reply.size(); at += 1023) expected += reply.substr(at, 1023) + "\n";
    EXPECT_EQ(r.out, expected);
  }
}

TEST_F(WebgrabPeer, ZeroByteEndsThePrintedPieceButNotTheHeaderScan) {
  // B's reply is 24 bytes, with a zero byte after "ab". The printed piece stops at that zero, so
  // "cd" does not appear.
  ScriptedPeer b(answer(kRequestRoot, std::string("HTTP/1.0 200 OK\r\n\r\nab\0cd", 24)));
  ASSERT_TRUE(b.listening());
  // A's reply has a zero byte right after its status line. The printed piece ends there, yet the
  // header scan goes on to the Location line behind it and follows it to B.
  const std::string first = std::string("HTTP/1.0 302 Found\r\n\0", 21) +
                            "Location: http://127.0.0.1:" + std::to_string(b.port()) + "/\r\n\r\n";
  ScriptedPeer a(answer(kRequestRoot, first));
  ASSERT_TRUE(a.listening());
  WebgrabRun r = run(to(a.port()));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  // Without "-v" there are no tag or Redirection lines, only the printed pieces, each followed by
  // a line end.
  EXPECT_EQ(r.out, "HTTP/1.0 302 Found\r\n\nHTTP/1.0 200 OK\r\n\r\nab\n");
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(b.received(0), kRequestRoot);
}

// ---- standard output that takes only part of the reply ------------------------

const std::string kWriteError = "Error: cannot write the reply to standard output\n";

// Name of the case, also used as the name of the test.
struct OutputCase {
  const char* name;
  // Returns the descriptor the child's standard output is to be, made in
  // `dir`, and sets what else the child needs in `options`. `*reader` gets the
  // read end of a pipe when the test is to read the first bytes and close it.
  std::function<int(const TempDir& dir, ProcessOptions* options, int* reader)> open;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class WebgrabOutput : public WebgrabPeer, public ::testing::WithParamInterface<OutputCase> {};

// A page of a few MiB and behind it a drip that outlasts the run's bound, so
// only a webgrab that stops reading at its failed write ends within it.
TEST_P(WebgrabOutput, WriteThatFailsEndsTheRunWithOne) {
  // 4 << 20 is 4 MiB of 'p'. That is more than /dev/full, a pipe nobody reads, or a 2000-byte file
  // can take.
  const std::string page = "HTTP/1.0 200 OK\r\n\r\n" + std::string(4 << 20, 'p');
  // 3000 drips sent 100 ms apart last 300 s.
  const std::vector<std::string> drips(3000, "drip");
  ScriptedPeer peer(Script().expect(kRequestRoot).send(page).send_pieces(drips, 100).close());
  ASSERT_TRUE(peer.listening());
  ProcessOptions options;
  int reader = -1;
  options.stdout_fd = GetParam().open(dir_, &options, &reader);
  ASSERT_GE(options.stdout_fd, 0);
  std::unique_ptr<Process> process = start_webgrab(to(peer.port()), dir_.path(), options);
  // The child was started with this descriptor as its output, so the test's own copy is closed
  // here.
  close(options.stdout_fd);
  ASSERT_TRUE(process->started()) << process->start_error();
  // Only the pipe case has a reader. It waits for the first bytes, reads at most 4096 of them, and
  // closes its end, so webgrab's later writes to the pipe fail.
  if (reader >= 0) {
    char first[4096];
    bool read_some = wait_fd(reader, POLLIN, Deadline(kWebgrabRunMs)) == WaitResult::kReady &&
                     read(reader, first, sizeof first) > 0;
    close(reader);
    ASSERT_TRUE(read_some) << process->describe();
  }
  ASSERT_TRUE(process->wait_exit(kWebgrabRunMs)) << process->describe();
  EXPECT_EQ(process->exit_code(), 1) << process->describe();
  // The error line is the only text on standard error.
  EXPECT_EQ(process->err(), kWriteError);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WebgrabOutput,
    ::testing::Values(OutputCase{"FullDevice",
                                 [](const TempDir&, ProcessOptions*, int*) {
                                   // Every write to /dev/full fails, from the first byte on.
                                   return open("/dev/full", O_WRONLY | O_CLOEXEC);
                                 }},
                      OutputCase{"PipeWhoseReaderLeavesAfterTheFirstBytes",
                                 [](const TempDir&, ProcessOptions*, int* reader) {
                                   int fds[2];
                                   // If the pipe cannot be made, -1 is returned and the ASSERT_GE
                                   // on the descriptor fails.
                                   if (pipe2(fds, O_CLOEXEC) != 0) return -1;
                                   *reader = fds[0];
                                   return fds[1];
                                 }},
                      OutputCase{"FileUnderASizeLimit",
                                 [](const TempDir& dir, ProcessOptions* options, int*) {
                                   // Limits the size of file the child may write to 2000 bytes,
                                   // well short of the 4 MiB page.
                                   options->max_file_size = 2000;
                                   return open(dir.file("page.html").c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                                 }}),
    [](const ::testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

// ---- redirections -------------------------------------------------------------

struct RedirectCase {
  // Name of the case, also used as the name of the test.
  const char* name;
  std::string location_line;  // "@B@" stands for the port of peer B, "@B+n@" for it plus n
  // Two requests to A mean that webgrab went back to A after the redirection.
  size_t a_requests;  // the first request included
  size_t b_requests;
  std::string uri;  // host of the "Redirection:" line
  // The default is 0. Only the two cases with a port out of range end with 1.
  int exit_code = 0;  // 1: the location names no server, and the run ends there
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class WebgrabRedirect : public WebgrabPeer, public ::testing::WithParamInterface<RedirectCase> {};

// A answers its first connection with the redirection and every later one with kOkA. B answers
// with kOkB. The connection counts show which server the Location led to.
TEST_P(WebgrabRedirect, FollowsTheHostAndPortOfAWholeLocationLine) {
  const RedirectCase& c = GetParam();
  const std::string request = "GET /page.html HTTP/1.0\r\n\r\n";
  ScriptedPeer b(answer(request, kOkB));
  ASSERT_TRUE(b.listening());
  // The placeholders are filled only now, since B's port is known only once B is listening.
  std::string line = replace_all(c.location_line, "@B@", std::to_string(b.port()));
  line = replace_all(line, "@B+65536@", std::to_string(b.port() + 65536));
  line = replace_all(line, "@B+4294967296@", std::to_string(b.port() + 4294967296LL));
  const std::string moved = "HTTP/1.0 302 Found\r\n" + line + "\r\n\r\n";
  ScriptedPeer a({{0, answer(request, moved)}}, answer(request, kOkA));
  ASSERT_TRUE(a.listening());

  WebgrabRun r = run(to(a.port(), {"-page", "/page.html", "-v"}));
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe;
  EXPECT_EQ(a.connections(), c.a_requests);
  EXPECT_EQ(b.connections(), c.b_requests);
  for (size_t i = 0; i < c.a_requests; i++) EXPECT_EQ(a.received(i), request);
  for (size_t i = 0; i < c.b_requests; i++) EXPECT_EQ(b.received(i), request);
  // Exactly one redirection is made. Whatever server the Location leads to answers with 200.
  EXPECT_NE(r.out.find("\n\nRedirection: Trying again with uri=" + c.uri + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "Redirection:"), 1u);
  EXPECT_EQ(r.out.find(kOkB) != std::string::npos, c.b_requests == 1);
  EXPECT_EQ(r.out.find(kOkA) != std::string::npos, c.a_requests == 2);
  // When the Location names no server, the Redirection line is the last thing printed.
  EXPECT_EQ(lines_of(r.out).back(), c.exit_code == 0
                                        ? "success status code=200"
                                        : "Redirection: Trying again with uri=" + c.uri);
  EXPECT_TRUE(a.check());
  EXPECT_TRUE(b.check());
}

// "localhost" without a port is asked at A's port, so A gets a second request. The cut line holds
// 300 'p's, more than a line can keep, so it is not used. A port above 65535, or one that only
// wraps back to B's port in 32 bits, names no server.
INSTANTIATE_TEST_SUITE_P(
    Locations, WebgrabRedirect,
    ::testing::Values(
        RedirectCase{"HostPortAndPath", "Location: http://localhost:@B@/other/path?q=1#f", 1, 1,
                     "localhost"},
        RedirectCase{"HostAndPortOnly", "Location:http://127.0.0.1:@B@", 1, 1, "127.0.0.1"},
        RedirectCase{"HostWithoutPortKeepsThePort", "Location: http://localhost/", 2, 0,
                     "localhost"},
        RedirectCase{"EmptyHostKeepsHost", "Location: http:///page.html", 2, 0, "127.0.0.1"},
        RedirectCase{"EmptyHostWithPortKeepsHostAndPort", "Location: http://:@B@/", 2, 0,
                     "127.0.0.1"},
        RedirectCase{"NoSlashesKeepsHost", "Location: /page.html", 2, 0, "127.0.0.1"},
        RedirectCase{"LowerCaseNameIsNotALocation", "location: http://127.0.0.1:@B@/", 2, 0,
                     "127.0.0.1"},
        RedirectCase{"CutLocationLineIsNotUsed",
                     "Location: http://127.0.0.1:@B@/" + std::string(300, 'p'), 2, 0, "127.0.0.1"},
        RedirectCase{"PortBeyond65535NamesNoServer", "Location: http://127.0.0.1:@B+65536@/", 1, 0,
                     "127.0.0.1", 1},
        RedirectCase{"PortBeyond32BitsNamesNoServer", "Location: http://127.0.0.1:@B+4294967296@/",
                     1, 0, "127.0.0.1", 1}),
    [](const ::testing::TestParamInfo<RedirectCase>& p) { return p.param.name; });

// A port from a Location holds for the request it redirects and no longer:
// A (127.0.0.1, the command line's port) sends webgrab to B on 127.0.0.2 at a
// port of its own, and B to a host without a port, which is asked at the
// command line's port again. A peer of that host at B's port sees nothing.
class WebgrabLocationPort : public WebgrabPeer,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(WebgrabLocationPort, PortOfALocationHoldsForItsOwnRequestOnly) {
  const std::string third = GetParam();
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\nat the command line's port";
  const std::string to_third = "HTTP/1.0 302 Found\r\nLocation: http://" + third + "/\r\n\r\n";
  // The kernel picks the ports of A and B; another socket may hold one of them
  // on the other hosts, and then every peer is made anew.
  std::unique_ptr<ScriptedPeer> a, b, own, stale;  // own: the third host at A's port
  bool ready = false;
  // The kernel picks the ports of A and B on their own addresses. A port may then be held on
  // another address, and each failing peer restarts the loop, for at most 20 tries.
  for (int attempt = 0; attempt < 20 && !ready; attempt++) {
    b.reset(new ScriptedPeer("127.0.0.2", 0, answer(kRequestRoot, to_third)));
    if (!b->listening()) continue;
    const std::string to_b =
        "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.2:" + std::to_string(b->port()) +
        "/x\r\n\r\n";
    a.reset(new ScriptedPeer({{0, answer(kRequestRoot, to_b)}}, answer(kRequestRoot, ok)));
    // A and B may get the same port number on their two addresses. The test needs them different,
    // so that `stale` is not the same socket as `own` or A.
    if (!a->listening() || a->port() == b->port()) continue;
    own.reset(third == "127.0.0.1" ? nullptr
                                   : new ScriptedPeer(third, a->port(), answer(kRequestRoot, ok)));
    if (own && !own->listening()) continue;
    stale.reset(
        new ScriptedPeer(third, b->port(), answer(kRequestRoot, "HTTP/1.0 200 OK\r\n\r\nstale")));
    ready = stale->listening();
  }
  ASSERT_TRUE(ready) << "no free ports for the peers";

  WebgrabRun r = run(to(a->port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(b->connections(), 1u);
  EXPECT_EQ(stale->connections(), 0u);
  EXPECT_EQ(a->connections(), own ? 1u : 2u);
  if (own) {
    EXPECT_EQ(own->connections(), 1u);
  }
  EXPECT_NE(r.out.find("\n\nRedirection: Trying again with uri=127.0.0.2\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n\nRedirection: Trying again with uri=" + third + "\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(ok), std::string::npos) << r.out;
  EXPECT_EQ(lines_of(r.out).back(), "success status code=200");
}

INSTANTIATE_TEST_SUITE_P(Hosts, WebgrabLocationPort, ::testing::Values("127.0.0.3", "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // Each case is named by where B sends webgrab.
                           return std::string(p.param) == "127.0.0.1" ? "BackToTheFirstHost"
                                                                      : "ToAThirdHost";
                         });

// A Location without "//" names neither host nor port: the next request goes
// to the server that sent it. A sends webgrab to B on 127.0.0.2 at a port of
// its own, and B answers every request with a relative Location; a peer of
// 127.0.0.2 at A's port sees nothing.
TEST_F(WebgrabPeer, RelativeLocationKeepsTheHostAndPortOfItsServer) {
  // B answers each of its connections with this relative Location. Five redirections give one
  // request to A and five to B, and the run ends with the last reply's 302.
  const std::string relative = "HTTP/1.0 302 Found\r\nLocation: /other\r\n\r\n";
  // As above, the peers are made anew when a port is taken on the other host.
  std::unique_ptr<ScriptedPeer> a, b, stale;
  bool ready = false;
  for (int attempt = 0; attempt < 20 && !ready; attempt++) {
    b.reset(new ScriptedPeer("127.0.0.2", 0, answer(kRequestRoot, relative)));
    if (!b->listening()) continue;
    a.reset(new ScriptedPeer(answer(
        kRequestRoot, "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.2:" +
                          std::to_string(b->port()) + "/\r\n\r\n")));
    if (!a->listening() || a->port() == b->port()) continue;
    // `stale` is on B's address at A's port. The relative Location must keep B's port, not go back
    // to A's, so `stale` sees nothing.
    stale.reset(new ScriptedPeer("127.0.0.2", a->port(), answer(kRequestRoot, kOkA)));
    ready = stale->listening();
  }
  ASSERT_TRUE(ready) << "no free ports for the peers";

  WebgrabRun r = run(to(a->port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(a->connections(), 1u);
  EXPECT_EQ(b->connections(), 5u);
  EXPECT_EQ(stale->connections(), 0u);
  EXPECT_EQ(count_of(r.out, "\n\nRedirection: Trying again with uri=127.0.0.2\n"), 5u);
  EXPECT_EQ(lines_of(r.out).back(), "success status code=302");
}

// The reply comes in four writes 30 ms apart, with the Location name and address split across
// them. The expected output shows them printed as one piece, and the Location is still found and
// followed to B.
TEST_F(WebgrabPeer, LocationSplitAcrossDelayedWritesIsFollowed) {
  ScriptedPeer b(answer(kRequestRoot, kOkB));
  ASSERT_TRUE(b.listening());
  const std::string bp = std::to_string(b.port());
  ScriptedPeer a(Script()
                     .expect(kRequestRoot)
                     .send_pieces({"HTTP/1.0 301 Moved\r\nLoc", "ation: http://127.0", ".0.1:" + bp,
                                   "/x\r\n\r\nmoved"},
                                  30)
                     .close());
  ASSERT_TRUE(a.listening());
  WebgrabRun r = run(to(a.port()));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out, "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:" + bp +
                       "/x\r\n\r\nmoved\n" + kOkB + "\n");
  EXPECT_EQ(b.received(0), kRequestRoot);
}

// "HTTP/1.0 302 Found\r\nX-Pad: " has 27 bytes, and 984 'x's plus CR LF bring the head to 1013
// bytes. The first 10 bytes of the Location line fill the first piece to 1023, and its CR falls in
// the second piece. The line is not used, so A is asked again.
TEST_F(WebgrabPeer, LocationLineStraddlingTheFirstPieceIsNotUsed) {
  ScriptedPeer b(answer(kRequestRoot, kOkB));
  ASSERT_TRUE(b.listening());
  std::string head = "HTTP/1.0 302 Found\r\nX-Pad: ";
  head += std::string(1023 - 10 - head.size() - 2, 'x') + "\r\n";
  const std::string reply =
      head + "Location: http://127.0.0.1:" + std::to_string(b.port()) + "/\r\n\r\n";
  ASSERT_EQ(head.size(), 1013u);  // "Location:" begins in the first piece, its CR in the second
  ScriptedPeer a({{0, answer(kRequestRoot, reply)}}, answer(kRequestRoot, kOkA));
  ASSERT_TRUE(a.listening());
  WebgrabRun r = run(to(a.port()));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  // The reply prints as two pieces split at byte 1023, followed by A's second answer.
  EXPECT_EQ(r.out, reply.substr(0, 1023) + "\n" + reply.substr(1023) + "\n" + kOkA + "\n");
  EXPECT_EQ(a.connections(), 2u);
  EXPECT_EQ(b.connections(), 0u);
}

// Six requests with five redirections, each to the same host and port, since no Location is given.
TEST_F(WebgrabPeer, AtMostFiveRedirectionsSoSixRequests) {
  // Every reply redirects without a location: the same request goes to the
  // same host each time.
  ScriptedPeer peer(answer(kRequestRoot, "HTTP/1.0 302 Found\r\n\r\n"));
  ASSERT_TRUE(peer.listening());
  WebgrabRun r = run(to(peer.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  // The test waits until the peer has handled its connections before it counts them.
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_EQ(peer.connections(), 6u);
  for (size_t i = 0; i < peer.connections(); i++) EXPECT_EQ(peer.received(i), kRequestRoot);
  EXPECT_EQ(count_of(r.out, "\n\nRedirection: Trying again with uri=127.0.0.1\n"), 5u);
  EXPECT_EQ(count_of(r.out, "result sending GET request:18\n"), 6u);
  EXPECT_EQ(lines_of(r.out).back(), "success status code=302");
  EXPECT_TRUE(peer.check());
}

// A's 307 names B's port. Each reply from B is empty, so the status stays 307 and the stored
// location still names B. All five redirections therefore go to B.
TEST_F(WebgrabPeer, StatusOfAnEarlierAttemptStaysWhenAReplyBringsNothing) {
  // The first reply redirects; the next peer closes at once, so the status of
  // the first reply stays and redirects again, up to six requests.
  ScriptedPeer b(Script().expect(kRequestRoot).close());
  ASSERT_TRUE(b.listening());
  ScriptedPeer a(answer(kRequestRoot, "HTTP/1.0 307 Temporary\r\nLocation: http://127.0.0.1:" +
                                          std::to_string(b.port()) + "\r\n\r\n"));
  ASSERT_TRUE(a.listening());
  WebgrabRun r = run(to(a.port(), {"-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(b.connections(), 5u);
  EXPECT_EQ(lines_of(r.out).back(), "success status code=307");
}

}  // namespace
}  // namespace qxtest
