// The reply scanning of webgrab: status code, header lines, next target.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "webgrab/reply_scan.h"

namespace {

// ---- status code ------------------------------------------------------------

struct StatusCase {
  // Bytes handed to reply_status; held in a std::string so the data always has a zero byte behind
  // it.
  std::string piece;
  // Expected result of reply_status for this piece.
  int status;
};

// Lets a failing parameter be shown by its piece text rather than as the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.piece); }

class ReplyStatus : public ::testing::TestWithParam<StatusCase> {};

// The cases show the rules. The number starts at offset eight and may be led by white space and a
// sign. It ends at the first non-digit. A piece of eight bytes or fewer gives 0. Example:
// "HTTP/1.0 4294967598" is read in 32 bits, and 4294967598 - 4294967296 leaves 302.
TEST_P(ReplyStatus, IsTheNumberAtOffsetEight) {
  const StatusCase& c = GetParam();
  std::string piece = c.piece;  // data() is followed by a zero byte
  // The length goes in as an int because that is the parameter type of reply_status.
  EXPECT_EQ(reply_status(piece.data(), (int)piece.size()), c.status) << piece;
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ReplyStatus,
    ::testing::Values(StatusCase{"HTTP/1.0 200 OK\r\n", 200}, StatusCase{"HTTP/1.1 302 Found", 302},
                      StatusCase{"HTTP/1.0", 0},             // 8 bytes: no status
                      StatusCase{"HTTP/1.", 0},              // shorter still
                      StatusCase{"", 0},                     //
                      StatusCase{"HTTP/1.0 3", 3},           // 9 bytes: one digit
                      StatusCase{"HTTP/1.0\t\n +404x", 404},  // white space and sign
                      StatusCase{"HTTP/1.0 -1", -1},         //
                      StatusCase{"HTTP/1.0 OK 200", 0},      // no digits at the offset
                      StatusCase{"HTTP/1.0200", 200},        // digits right at the offset
                      StatusCase{"HTTP/1.0 4294967598", 302}));  // wraps in 32 bits

// Only the first 11 bytes are the piece, "HTTP/1.0 30". The two '7's lie past the zero byte at
// index 11.
TEST(ReplyStatusBound, ReadsNoFurtherThanTheZeroByteBehindThePiece) {
  // The piece ends inside the digits: what follows in memory is not read.
  char buffer[] = {'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '3', '0', '\0', '7', '7'};
  // Reading past the zero byte would turn 30 into 3077.
  EXPECT_EQ(reply_status(buffer, 11), 30);
}

// ---- header lines -----------------------------------------------------------

struct Scan {
  // Every line handed to the sink, in order, with its CR LF removed.
  std::vector<std::string> lines;
  // The location buffer that scan_header_lines may overwrite. It starts as the start_location
  // given to scan.
  char location[LOCATION_SIZE] = "";
  // The return value of scan_header_lines. The tests show it counts the Location lines that were
  // used.
  int taken = 0;
};

// The sink callback. The context is the Scan, and push_back copies the text into a std::string, so
// each line stays valid after the call.
void collect(const char* line, void* context) {
  static_cast<Scan*>(context)->lines.push_back(line);
}

// snprintf cuts start_location to LOCATION_SIZE - 1 bytes and always ends it with a zero. The scan
// then runs with collect as the sink and this Scan as its context.
Scan scan(const std::string& piece, const char* start_location = "") {
  Scan s;
  snprintf(s.location, sizeof s.location, "%s", start_location);
  s.taken = scan_header_lines(piece.data(), (int)piece.size(), s.location, collect, &s);
  return s;
}

// "A:\tb\x01\0c" comes out as "A:bc": the tab, the \x01 and the zero byte are all dropped. "tail"
// has no CR behind it, so it is never handed to the sink. The body line still goes to the sink,
// because the blank line does not end the scan.
TEST(HeaderLines, LinesEndAtCarriageReturnAndControlBytesAreDropped) {
  const char piece[] = "HTTP/1.0 302 Found\r\nA:\tb\x01\0c\r\n\r\nbody\r\ntail";
  // The length is given as sizeof minus one. This keeps the zero byte inside the piece, which
  // std::string(const char*) would stop at.
  Scan s = scan(std::string(piece, sizeof piece - 1));
  EXPECT_EQ(s.lines, (std::vector<std::string>{"HTTP/1.0 302 Found", "A:bc", "", "body"}));
  EXPECT_EQ(s.taken, 0);
  EXPECT_STREQ(s.location, "");
}

// The value is all that follows the colon, so the case on the next line keeps its leading blank.
// Of two Location lines, both are counted and the later one overwrites the buffer.
TEST(HeaderLines, LocationValueKeepsItsBlankAndTheLastLineWins) {
  Scan s = scan(
      "HTTP/1.0 301 Moved\r\nLocation: http://first/\r\nX: y\r\nLocation:http://second/\r\n\r\n");
  EXPECT_EQ(s.taken, 2);
  EXPECT_STREQ(s.location, "http://second/");
  EXPECT_EQ(scan("Location: http://a/\r\n").location, std::string(" http://a/"));
}

TEST(HeaderLines, OnlyLinesEndedInThePieceAndWrittenExactlyCount) {
  const char* cases[] = {
      "HTTP/1.0 302 Found\r\nlocation: http://lower/\r\n",   // lower case
      "HTTP/1.0 302 Found\r\nLOCATION: http://upper/\r\n",   // upper case
      "HTTP/1.0 302 Found\r\n Location: http://indent/\r\n",  // not in the first column
      "HTTP/1.0 302 Found\r\nLocation : http://spaced/\r\n",  // blank before the colon
      "HTTP/1.0 302 Found\r\nLocation: http://unended/",     // its CR is not in the piece
      "HTTP/1.0 302 Found\nLocation: http://lf-only/\n",     // LF ends no line
  };
  for (const char* piece : cases) {
    Scan s = scan(piece, " http://earlier/");
    EXPECT_EQ(s.taken, 0) << piece;
    EXPECT_STREQ(s.location, " http://earlier/") << piece;  // an earlier location stays
  }
}

TEST(HeaderLines, LocationLineThatFillsTheBufferIsUsedOneLongerIsNot) {
  std::string full = "Location: http://h/" + std::string(HEADER_LINE_MAX - 19, 'p');
  ASSERT_EQ((int)full.size(), HEADER_LINE_MAX);
  Scan fits = scan(full + "\r\n");
  EXPECT_EQ(fits.taken, 1);
  EXPECT_EQ(std::string(fits.location), full.substr(LOCATION_NAME_LENGTH));
  // The value of a line of the largest size fills the location buffer up to its final zero byte.
  EXPECT_EQ((int)strlen(fits.location), LOCATION_SIZE - 1);

  // One byte more is cut off the line: the cut line still goes to the sink,
  // but gives no location, and the next line is collected afresh.
  Scan cut = scan(full + "X\r\nLocation: http://next/\r\n" + full + "YZ\r\n", " http://earlier/");
  EXPECT_EQ(cut.taken, 1);
  EXPECT_STREQ(cut.location, " http://next/");
  ASSERT_EQ(cut.lines.size(), 3u);
  EXPECT_EQ(cut.lines[0], full);
  EXPECT_EQ(cut.lines[2], full);
}

// The kept part has 17 + 226 + 12 = 255 characters, which is HEADER_LINE_MAX. The line sent is
// longer than that, so it is cut. A cut line gives no location, so the shortened host is never
// taken.
TEST(HeaderLines, CutLineCannotNameAnotherHost) {
  // Cut at 255 characters the host aaa...a.example.org.attacker.net would
  // read aaa...a.example.org.
  std::string kept = "Location: http://" + std::string(226, 'a') + ".example.org";
  ASSERT_EQ((int)kept.size(), HEADER_LINE_MAX);
  std::string line = kept + ".attacker.net/";
  Scan s = scan(line + "\r\n");
  EXPECT_EQ(s.taken, 0);
  EXPECT_STREQ(s.location, "");
}

// With no sink, the location is still read and counted. A zero length gives 0. A null piece also
// gives 0, even with a length of 5.
TEST(HeaderLines, NoSinkAndEmptyPieceAreFine) {
  char location[LOCATION_SIZE] = "";
  std::string piece = "Location: http://x/\r\n";
  EXPECT_EQ(scan_header_lines(piece.data(), (int)piece.size(), location, nullptr, nullptr), 1);
  EXPECT_STREQ(location, " http://x/");
  EXPECT_EQ(scan_header_lines(piece.data(), 0, location, nullptr, nullptr), 0);
  EXPECT_EQ(scan_header_lines(nullptr, 5, location, nullptr, nullptr), 0);
}

// ---- next target ------------------------------------------------------------

struct TargetCase {
  // A Location value as the scan stores it, with its leading blank.
  std::string location;
  // Expected return value of next_target: 0 or one of the TARGET_ERR codes.
  int result;
  std::string host;  // after the call; the start host is "start"
  int port;          // after the call; the start port is 8080
};

// Lets a failing case be named by its location text.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.location); }

class NextTarget : public ::testing::TestWithParam<TargetCase> {};

// The host and port start as "start" and 8080. A case that must leave them untouched can then be
// told apart from one that overwrites them.
TEST_P(NextTarget, TakesHostAndPortBehindTheSlashes) {
  const TargetCase& c = GetParam();
  char host[LOCATION_SIZE] = "start";
  int port = 8080;
  // The buffer size is passed so that next_target can refuse a host that does not fit.
  EXPECT_EQ(next_target(c.location.c_str(), host, sizeof(host), &port), c.result) << c.location;
  EXPECT_EQ(std::string(host), c.host) << c.location;
  EXPECT_EQ(port, c.port) << c.location;
}

// The host ends at '/', ':', '?', '#' or a blank. The port takes the digits after ':' up to the
// first non-digit, and leading zeros drop out. With no digits the port stays as it was. A port of
// 0 or above 65535 gives TARGET_ERR_PORT; the host is still written but the port keeps its old
// value. An empty host, or no "//", gives TARGET_ERR_NO_HOST and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Locations, NextTarget,
    ::testing::Values(
        TargetCase{" http://example.org", 0, "example.org", 8080},
        TargetCase{" http://example.org/", 0, "example.org", 8080},  // a lone "/"
        TargetCase{" http://example.org/a/b.html", 0, "example.org", 8080},
        TargetCase{" http://example.org:81/a", 0, "example.org", 81},
        TargetCase{" http://example.org:81", 0, "example.org", 81},
        TargetCase{" http://example.org:81x/", 0, "example.org", 81},
        TargetCase{" http://example.org:/a", 0, "example.org", 8080},  // no digits
        TargetCase{" http://example.org:x", 0, "example.org", 8080},
        TargetCase{" http://example.org?q=1", 0, "example.org", 8080},
        TargetCase{" http://example.org#top", 0, "example.org", 8080},
        TargetCase{" http://example.org more", 0, "example.org", 8080},
        TargetCase{" http://example.org:65535/", 0, "example.org", 65535},
        TargetCase{" http://example.org:1/", 0, "example.org", 1},
        TargetCase{" http://example.org:00081/", 0, "example.org", 81},
        TargetCase{" http://example.org:0/", TARGET_ERR_PORT, "example.org", 8080},
        TargetCase{" http://example.org:65536/", TARGET_ERR_PORT, "example.org", 8080},
        // 8080 + 2^16 and 81 + 2^32: neither wraps onto a port
        TargetCase{" http://example.org:73616/", TARGET_ERR_PORT, "example.org", 8080},
        TargetCase{" http://127.0.0.2:4294967377/", TARGET_ERR_PORT, "127.0.0.2", 8080},
        TargetCase{" http://example.org:" + std::string(40, '9') + "/", TARGET_ERR_PORT,
                   "example.org", 8080},
        TargetCase{" //example.org/x", 0, "example.org", 8080},
        TargetCase{" http://a//b/", 0, "a", 8080},  // the first "//" counts
        TargetCase{" http://", TARGET_ERR_NO_HOST, "start", 8080},
        TargetCase{" http:///path", TARGET_ERR_NO_HOST, "start", 8080},
        TargetCase{" http://:81/", TARGET_ERR_NO_HOST, "start", 8080},  // port needs a host
        TargetCase{" http:// x", TARGET_ERR_NO_HOST, "start", 8080},
        TargetCase{" /relative/path", TARGET_ERR_NO_HOST, "start", 8080},
        TargetCase{" http:/one-slash", TARGET_ERR_NO_HOST, "start", 8080},
        TargetCase{"", TARGET_ERR_NO_HOST, "start", 8080}));

// A null location is refused before anything is written.
TEST(NextTargetNull, NullLocationNamesNoHost) {
  char host[LOCATION_SIZE] = "start";
  int port = 1;
  EXPECT_EQ(next_target(nullptr, host, sizeof(host), &port), TARGET_ERR_NO_HOST);
  EXPECT_STREQ(host, "start");
  EXPECT_EQ(port, 1);
}

// "1234567" needs 8 bytes with its zero, so it just fits the buffer of 8. "12345678" needs 9 and
// is refused. The ":81" is then not taken either, so the port stays 1.
TEST(NextTargetRoom, HostThatDoesNotFitItsBufferNamesNoHost) {
  char host[8] = "start";
  int port = 1;
  EXPECT_EQ(next_target(" http://1234567/", host, sizeof(host), &port), 0);
  EXPECT_STREQ(host, "1234567");
  EXPECT_EQ(next_target(" http://12345678:81/", host, sizeof(host), &port), TARGET_ERR_NO_HOST);
  EXPECT_STREQ(host, "1234567");
  EXPECT_EQ(port, 1);
}

}  // namespace
