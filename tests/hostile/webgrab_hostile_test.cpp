// webgrab against hostile web servers on 127.0.0.1: binary garbage, header
// blocks and "Location:" lines far beyond its buffers, redirect loops, slow
// drips, silence and resets. webgrab ends within a bound with the described
// exit code and prints exactly what it received (the asan build shows that
// it reads and writes nothing outside its buffers). Also: a trace file that
// cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

using qxtest::Script;
using qxtest::ScriptedPeer;

const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";
// Bound of one run: six attempts, each ending within about a second of
// silence, with room for the sanitizer builds.
const int kRunMs = 30000;

struct WebgrabRun {
  bool finished = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string describe;
};

WebgrabRun run_webgrab(const qxtest::TempDir& dir, int port, bool verbose) {
  std::vector<std::string> argv = {qxtest::program_path("webgrab"), "-host", "127.0.0.1", "-port",
                                   std::to_string(port)};
  if (verbose) argv.push_back("-v");
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  qxtest::Process p(argv, options);
  WebgrabRun r;
  r.finished = p.started() && p.wait_exit(kRunMs);
  r.exit_code = p.exit_code();
  r.out = p.out();
  r.err = p.err();
  r.describe = p.describe();
  return r;
}

// What webgrab prints of a reply that arrives whole before it reads: pieces
// of 1023 bytes, each up to its first zero byte and followed by a line end.
std::string printed_pieces(const std::string& reply) {
  std::string out;
  for (size_t at = 0; at < reply.size(); at += 1023) {
    std::string piece = reply.substr(at, 1023);
    out += piece.substr(0, piece.find('\0')) + "\n";
  }
  return out;
}

std::string without_line_feeds(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

std::string garbage(size_t n) {
  std::mt19937 random(4711);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = (char)(random() & 0xff);
  for (size_t i = 0; i < 9; i++) bytes[i] = 'G';  // no status at offset 8
  return bytes;
}

std::string header_block(size_t lines) {
  std::string head = "HTTP/1.0 200 OK\r\n";
  for (size_t i = 0; i < lines; i++) {
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  }
  return head + "\r\nbody";
}

struct Case {
  const char* name;
  // The reply's script; `other` is the port of a second server, which must
  // never be asked.
  std::function<Script(int other)> script;
  size_t requests;  // connections the server sees
  int status;       // the status webgrab reports at -v
  // Checks standard output of the run without -v; `reply` is what the
  // script sends.
  std::function<void(const std::string& out, int other)> check_out;
  // 1: the server resets the connection, which webgrab reports after
  // printing what came.
  int exit_code = 0;
};

const std::string kResetLine = "Error: the connection was reset by the server\n";

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class WebgrabHostile : public ::testing::TestWithParam<Case> {};

// Each case twice, without and with -v: the exit code, the requests the
// server saw, what was printed, and the status reported last (none after a
// reset).
TEST_P(WebgrabHostile, EndsWithinBoundAndPrintsWhatCame) {
  const Case& c = GetParam();
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no trace");
    qxtest::TempDir dir;
    ScriptedPeer other(Script().expect(kRequest).send("HTTP/1.0 200 OK\r\n\r\nother").close());
    ASSERT_TRUE(other.listening());
    ScriptedPeer server(c.script(other.port()));
    ASSERT_TRUE(server.listening());
    WebgrabRun r = run_webgrab(dir, server.port(), verbose);
    ASSERT_TRUE(r.finished) << r.describe;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.describe;
    EXPECT_EQ(r.err, c.exit_code == 0 ? "" : kResetLine);
    EXPECT_EQ(server.connections(), c.requests);
    for (size_t i = 0; i < server.connections(); i++)
      EXPECT_EQ(server.received(i).substr(0, kRequest.size()), kRequest);
    EXPECT_EQ(other.connections(), 0u);
    if (verbose && c.exit_code != 0) {
      EXPECT_NE(r.out.find("no. bytes read=-1\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("success status code="), std::string::npos) << r.out;
    } else if (verbose) {
      std::vector<std::string> lines = lines_of(r.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "success status code=" + std::to_string(c.status));
    } else {
      c.check_out(r.out, other.port());
    }
  }
}

const std::string kBinary = garbage(5000);
const std::string kHeaders = header_block(300);
const std::string kDrips = [] {
  std::string all;
  for (int i = 0; i < 30; i++) all += "drip-" + std::to_string(i) + " ";
  return all;
}();

const std::string kStatusLine = "HTTP/1.0 200 OK\r\n";
const std::string kPieceAndAHalf = kStatusLine + "\r\n" + std::string(1023 + 512, 'b');

std::string moved_to(int port, const std::string& path_tail) {
  return "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/" +
         path_tail + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WebgrabHostile,
    ::testing::Values(
        Case{"BinaryGarbage", [](int) { return Script().expect(kRequest).send(kBinary).close(); },
             1, 0, [](const std::string& out, int) { EXPECT_EQ(out, printed_pieces(kBinary)); }},
        Case{"HeaderBlockFarLargerThan1023Bytes",
             [](int) { return Script().expect(kRequest).send(kHeaders).close(); }, 1, 200,
             [](const std::string& out, int) { EXPECT_EQ(out, printed_pieces(kHeaders)); }},
        // A cut Location is not used: the same request goes to the same
        // server, six times in all.
        Case{
            "LocationFarLongerThanTheLineBuffer",
            [](int other) {
              return Script().expect(kRequest).send(moved_to(other, std::string(700, 'p'))).close();
            },
            6, 302,
            [](const std::string& out, int other) {
              std::string one = printed_pieces(moved_to(other, std::string(700, 'p')));
              std::string six;
              for (int i = 0; i < 6; i++) six += one;
              EXPECT_EQ(out, six);
            }},
        Case{"LocationSpanningManyPieces",
             [](int other) {
               return Script()
                   .expect(kRequest)
                   .send(moved_to(other, std::string(6000, 'p')))
                   .close();
             },
             6, 302,
             [](const std::string& out, int other) {
               std::string one = printed_pieces(moved_to(other, std::string(6000, 'p')));
               std::string six;
               for (int i = 0; i < 6; i++) six += one;
               EXPECT_EQ(out, six);
             }},
        // Longer than the receive budget in all, with shorter gaps: nothing
        // of it is lost, wherever the pieces are cut.
        Case{"SlowDripsLongerThanTheReceiveBudget",
             [](int) {
               std::vector<std::string> drips = {"HTTP/1.0 200 OK\r\n\r\n"};
               for (int i = 0; i < 30; i++) drips.push_back("drip-" + std::to_string(i) + " ");
               return Script().expect(kRequest).send_pieces(drips, 100).close();
             },
             1, 200,
             [](const std::string& out, int) {
               EXPECT_EQ(without_line_feeds(out),
                         without_line_feeds("HTTP/1.0 200 OK\r\n\r\n" + kDrips));
             }},
        Case{"NeverAnswers", [](int) { return Script().expect(kRequest).pause(60000).close(); }, 1,
             0, [](const std::string& out, int) { EXPECT_EQ(out, ""); }},
        // A reset ends the reply and the run: what came before it is
        // printed, and a redirection in it is not followed.
        Case{"ResetsBeforeAnswering", [](int) { return Script().expect(kRequest).reset(); }, 1, 0,
             [](const std::string& out, int) { EXPECT_EQ(out, ""); }, 1},
        Case{"ResetsAfterTheStatusLine",
             [](int) { return Script().expect(kRequest).send(kStatusLine).pause(100).reset(); }, 1,
             0, [](const std::string& out, int) { EXPECT_EQ(out, kStatusLine + "\n"); }, 1},
        Case{"ResetsAfterAPieceAndAHalfOfBody",
             [](int) { return Script().expect(kRequest).send(kPieceAndAHalf).pause(100).reset(); },
             1, 0,
             [](const std::string& out, int) { EXPECT_EQ(out, printed_pieces(kPieceAndAHalf)); },
             1},
        Case{"ResetsInTheMiddleOfTheReply",
             [](int other) {
               return Script().expect(kRequest).send(moved_to(other, "")).pause(100).reset();
             },
             1, 0,
             [](const std::string& out, int other) {
               EXPECT_EQ(out, printed_pieces(moved_to(other, "")));
             },
             1}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Two servers that redirect to each other: six requests in all, three to
// each, then the run ends with the last status.
TEST(WebgrabHostileRedirects, LoopBetweenTwoServersEndsAfterSixRequests) {
  qxtest::TempDir dir;
  Redirector a(kRequest);
  Redirector b(kRequest);
  ASSERT_TRUE(a.listening() && b.listening());
  a.redirect_to(b.port());
  b.redirect_to(a.port());
  WebgrabRun r = run_webgrab(dir, a.port(), true);
  ASSERT_TRUE(r.finished) << r.describe;
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(a.answered(), 3);
  EXPECT_EQ(b.answered(), 3);
  EXPECT_EQ(a.wrong_requests() + b.wrong_requests(), 0);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "success status code=302");
}

// With -v webgrab builds its logger on qx_trace.log; where that file cannot
// be created it prints and ends exactly as where it can, and says nothing.
TEST(WebgrabTraceFile, CannotBeCreatedTheRunGoesOnSilently) {
  const std::string reply = "HTTP/1.0 200 OK\r\n\r\nhello";
  std::vector<WebgrabRun> runs;
  for (bool writable : {true, false}) {
    qxtest::TempDir dir;
    if (!writable) {
      // A folder of that name stands where the file would be, in a folder
      // without write permission.
      ASSERT_EQ(mkdir(dir.file("qx_trace.log").c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    }
    ScriptedPeer server(Script().expect(kRequest).send(reply).close());
    ASSERT_TRUE(server.listening());
    runs.push_back(run_webgrab(dir, server.port(), true));
    ASSERT_TRUE(runs.back().finished) << runs.back().describe;
    if (writable) {
      bool ok = false;
      std::string trace = dir.read_file("qx_trace.log", &ok);
      EXPECT_TRUE(ok && !trace.empty()) << "the trace of the writable folder is missing";
    } else {
      struct stat st;
      ASSERT_EQ(stat(dir.file("qx_trace.log").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      chmod(dir.path().c_str(), 0755);
    }
  }
  EXPECT_EQ(runs[1].exit_code, 0);
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, "");
  EXPECT_EQ(lines_of(runs[1].out).back(), "success status code=200");
}

}  // namespace
}  // namespace hostile
