// webgrab as a process against a real nginx on two loopback addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nginx_server.h"
#include "webgrab_run.h"

namespace qxtest {
namespace {

// Server one on 127.0.0.1:@PORT@; server two on 127.0.0.2 at @PORT@ and
// @PORT2@. /loop.html redirects from each server to the other, forever.
const char* const kServers = R"(
  server {
    listen 127.0.0.1:@PORT@;
    root @DIR@/www1;
    location = /moved.html { return 302 http://127.0.0.2/moved.html; }
    location = /elsewhere.html { return 301 http://127.0.0.2:@PORT2@/elsewhere.html; }
    location = /loop.html { return 302 http://127.0.0.2:@PORT@/loop.html; }
  }
  server {
    listen 127.0.0.2:@PORT@;
    listen 127.0.0.2:@PORT2@;
    root @DIR@/www2;
    location = /loop.html { return 302 http://127.0.0.1:@PORT@/loop.html; }
  }
)";

// Upper bound in milliseconds passed to wait_access_log for the expected entries to appear.
const int kLogWaitMs = 30000;

// About 1 MB of text lines, no zero byte.
std::string large_page() {
  // Lines are added until the page reaches 1 MiB (1u << 20 bytes). Each line carries its own
  // number, so a piece out of place would change the body.
  std::string page;
  for (int i = 0; page.size() < (1u << 20); i++) {
    page += "line " + std::to_string(i) + " of the large page: abcdefghijklmnopqrstuvwxyz\r\n";
  }
  return page;
}

// The reply of a "-v" run of one attempt, put back together from the pieces
// it printed: each piece follows its "no. bytes read=" line and is followed by
// the added line end, and the first by one "tag=" line per carriage return in
// it. Returns false (with `why`) when the output has another shape.
bool reply_of(const std::string& out, std::string* reply, size_t* pieces, std::string* why) {
  // The shape read is: "no. bytes read=N", a line end, N bytes, then a line end. After the first
  // piece comes one "tag=" line for each CR in it. A read of N <= 0 ends the pieces, and the
  // success line must follow. Each read line is checked where the previous step left off. The 15
  // used below is the length of "no. bytes read=".
  size_t at = out.find("no. bytes read=");
  if (at == std::string::npos) return *why = "no read line", false;
  for (*pieces = 0;; ++*pieces) {
    if (out.compare(at, 15, "no. bytes read=") != 0) return *why = "read line expected", false;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) return *why = "unended read line", false;
    // std::stol throws on text that is not a number, and the test then fails with that exception.
    long n = std::stol(out.substr(at + 15, end - at - 15));
    at = end + 1;
    // A read of zero or fewer bytes ends the reply. Only the success line may follow it.
    if (n <= 0) break;
    if (n > 1023) return *why = "piece longer than 1023 bytes", false;
    std::string piece = out.substr(at, (size_t)n);
    *reply += piece;
    at += (size_t)n;
    // Each piece is followed by the line end webgrab adds. Its absence means the byte count and
    // the output disagree.
    if (at >= out.size() || out[at] != '\n') return *why = "no line end behind a piece", false;
    at++;
    // The tag lines follow only the first piece. For example, "HTTP/1.1 200 OK\r\n\r\n" holds two
    // CRs, so two tag lines come after it.
    if (*pieces == 0) {
      for (char c : piece) {
        if (c != '\r') continue;
        if (out.compare(at, 4, "tag=") != 0) return *why = "tag line expected", false;
        at = out.find('\n', at) + 1;
      }
    }
  }
  // The output must end with exactly this line. Any other status, or any text behind it, is
  // refused.
  if (out.substr(at) != "success status code=200\n") return *why = "bad end: " + out.substr(at), false;
  return true;
}

// Splits a reply at its empty line into header block and body.
void split_reply(const std::string& reply, std::string* head, std::string* body) {
  // The head keeps the CR LF CR LF of the blank line. Without a blank line the whole reply is the
  // head and the body is empty.
  size_t end = reply.find("\r\n\r\n");
  *head = reply.substr(0, end == std::string::npos ? reply.size() : end + 4);
  *body = end == std::string::npos ? "" : reply.substr(end + 4);
}

// Each test runs a fresh nginx on the fixture's temporary directory. www1 and www2 hold the pages
// of the first and second server, and run is where webgrab is started.
class WebgrabNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    const TempDir& d = nginx_.dir();
    d.write_file("www1/small.html", "<html><body>A small page.</body></html>\n");
    d.write_file("www1/large.html", large_page());
    d.write_file("www2/moved.html", "<html><body>The page on the second address.</body></html>\n");
    d.write_file("www2/elsewhere.html", "<html><body>Found on the second port.</body></html>\n");
    d.write_file("run/.keep", "");
    std::string why = nginx_.start(kServers);
    // Without nginx every test stops here and shows this message.
    ASSERT_EQ(why, "") << "nginx is needed for these tests";
  }

  // The host and port of server one come first, then `more`. A run that does not finish is
  // reported, but its result is still returned so the test can show what was printed.
  WebgrabRun run(const std::string& page, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-host", "127.0.0.1", "-port", std::to_string(nginx_.port()),
                                  "-page", page};
    args.insert(args.end(), more.begin(), more.end());
    WebgrabRun r = run_webgrab(args, nginx_.dir().file("run"));
    EXPECT_TRUE(r.finished) << r.describe;
    return r;
  }

  std::string file(const std::string& name) { return nginx_.dir().read_file(name); }
  // one(), two() and two_second_port() are the address:port prefixes that the access-log lines of
  // each listener start with.
  std::string one() { return "127.0.0.1:" + std::to_string(nginx_.port()); }
  std::string two() { return "127.0.0.2:" + std::to_string(nginx_.port()); }
  std::string two_second_port() { return "127.0.0.2:" + std::to_string(nginx_.port2()); }

  NginxServer nginx_;
};

// There is no "-v" here, so the output is the reply alone plus one added line end. The small page
// fits in a single piece.
TEST_F(WebgrabNginx, SmallPageArrivesWholeWithItsHeaders) {
  WebgrabRun r = run("/small.html");
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  ASSERT_GE(r.out.size(), 1u);
  ASSERT_EQ(r.out.back(), '\n');
  std::string reply = r.out.substr(0, r.out.size() - 1);  // one piece
  std::string head, body;
  split_reply(reply, &head, &body);
  // rfind(..., 0) == 0 tests that the head starts with the status line.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // A Content-Length equal to the size of the body received shows that the body arrived whole.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(body, file("www1/small.html"));
  EXPECT_EQ(nginx_.wait_access_log(1, kLogWaitMs),
            (std::vector<std::string>{one() + " \"GET /small.html HTTP/1.0\" 200"}));
}

// The test checks that pieces hold at most 1023 bytes and that no byte is lost when a reply spans
// many reads.
TEST_F(WebgrabNginx, LargePageArrivesWholeInPiecesOfAtMost1023Bytes) {
  WebgrabRun r = run("/large.html", {"-v"});
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  const std::string expected = file("www1/large.html");
  std::string reply, why;
  size_t pieces = 0;
  ASSERT_TRUE(reply_of(r.out, &reply, &pieces, &why)) << why;
  std::string head, body;
  split_reply(reply, &head, &body);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(body.size(), expected.size());
  // EXPECT_TRUE is used rather than EXPECT_EQ so that a mismatch does not print two megabytes of
  // text.
  EXPECT_TRUE(body == expected) << "the body differs from the file served";
  // The least number of pieces is the reply length divided by 1023, rounded up. For example, 2047
  // bytes give (2047 + 1022) / 1023 = 3.
  EXPECT_GE(pieces, (reply.size() + 1022) / 1023);
  EXPECT_EQ(nginx_.wait_access_log(1, kLogWaitMs),
            (std::vector<std::string>{one() + " \"GET /large.html HTTP/1.0\" 200"}));
}

TEST_F(WebgrabNginx, FoundIsFollowedToTheSecondAddressForTheSamePage) {
  WebgrabRun r = run("/moved.html", {"-v"});
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_NE(r.out.find("HTTP/1.1 302 Moved Temporarily\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tag=Location: http://127.0.0.2/moved.html\n"), std::string::npos);
  // The blank line before "Redirection:" comes from the line end after the last read line.
  EXPECT_NE(r.out.find("\n\nRedirection: Trying again with uri=127.0.0.2\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\n" + file("www2/moved.html") + "\n"), std::string::npos) << r.out;
  // The last success line carries the status of the final reply.
  EXPECT_EQ(r.out.substr(r.out.rfind("success")), "success status code=200\n");
  EXPECT_EQ(nginx_.wait_access_log(2, kLogWaitMs),
            (std::vector<std::string>{one() + " \"GET /moved.html HTTP/1.0\" 302",
                                      two() + " \"GET /moved.html HTTP/1.0\" 200"}));
}

// The second request must reach the second listener's port, which two_second_port() holds in the
// log.
TEST_F(WebgrabNginx, MovedWithPathAndPortIsFollowedToThatPort) {
  WebgrabRun r = run("/elsewhere.html", {"-v"});
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_NE(r.out.find("HTTP/1.1 301 Moved Permanently\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nRedirection: Trying again with uri=127.0.0.2\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\n" + file("www2/elsewhere.html") + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("success")), "success status code=200\n");
  EXPECT_EQ(nginx_.wait_access_log(2, kLogWaitMs),
            (std::vector<std::string>{one() + " \"GET /elsewhere.html HTTP/1.0\" 301",
                                      two_second_port() + " \"GET /elsewhere.html HTTP/1.0\" 200"}));
}

// Each server sends webgrab to the other. Six requests are made, which is five redirections, and
// the status of the last reply, 302, is printed as success.
TEST_F(WebgrabNginx, ChainOfRedirectionsEndsAfterSixRequests) {
  WebgrabRun r = run("/loop.html", {"-v"});
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_EQ(r.out.substr(r.out.rfind("success")), "success status code=302\n");
  std::vector<std::string> log = nginx_.wait_access_log(6, kLogWaitMs);
  std::vector<std::string> expected;
  // The requests alternate one, two, three times over.
  for (int i = 0; i < 3; i++) {
    expected.push_back(one() + " \"GET /loop.html HTTP/1.0\" 302");
    expected.push_back(two() + " \"GET /loop.html HTTP/1.0\" 302");
  }
  EXPECT_EQ(log, expected);
  size_t redirections = 0;
  for (size_t at = r.out.find("Redirection:"); at != std::string::npos;
       at = r.out.find("Redirection:", at + 1)) {
    redirections++;
  }
  EXPECT_EQ(redirections, 5u);
}

// A 404 carries no redirection. The single request ends the run with that status.
TEST_F(WebgrabNginx, NotFoundIsPrintedWithoutRedirection) {
  WebgrabRun r = run("/missing.html", {"-v"});
  EXPECT_EQ(r.exit_code, 0) << r.describe;
  EXPECT_NE(r.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Redirection:"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.rfind("success")), "success status code=404\n");
  EXPECT_EQ(nginx_.wait_access_log(1, kLogWaitMs),
            (std::vector<std::string>{one() + " \"GET /missing.html HTTP/1.0\" 404"}));
}

}  // namespace
}  // namespace qxtest
