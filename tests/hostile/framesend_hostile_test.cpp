// framesend against hostile servers on 127.0.0.1: answers of garbage, no
// answers at all, and a server that goes away in the middle of an answer.
// framesend ends within a bound with its exit code (0 every line sent, 1 a
// send failed or the server went away while a line waited for its answer),
// and every line it reports as sent reached the server. And
// framesend with an input file whose reads fail.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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

const std::string kUsage = "usage: framesend [-host xxx] [-port nn] [-inp file] [-v]";
const std::vector<std::string> kLines = {"first", "second", "third", "fourth", "fifth", "sixth"};

bool is_timing_line(const std::string& line, int count) {
  const std::string head = "time needed:";
  const std::string tail = " (sec) for " + std::to_string(count) + " messages";
  return line.size() > head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
         line.substr(head.size(), line.size() - head.size() - tail.size())
                 .find_first_not_of("0123456789") == std::string::npos;
}

const std::string kServerGoneLine = "Error:: connection closed by the server\n";

// How a run ends. A line whose answer read finds the connection closed or
// reset fails the run; a send that fails after it is the failure reported.
enum class Outcome {
  kAllSent,          // exit 0, every line counted
  kServerGone,       // exit 1, every line counted, kServerGoneLine on stderr
  kSendFails,        // exit 1, "Error:: cannot send", the lines before it counted
  kGoneOrSendFails,  // either of the two, by the timing of the server's close
};

struct Case {
  const char* name;
  Script script;
  Outcome outcome;
  // The frames of the first `whole` lines reach the server, the closing
  // frame too when every line was sent.
  size_t whole;
  size_t lines = kLines.size();  // of kLines in the input file
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string input_file(size_t lines = kLines.size()) {
  std::string text;
  for (size_t i = 0; i < lines; i++) text += kLines[i] + "\n";
  return text;
}

// Answers each frame with one of `answers` in turn.
Script answering_with(const std::vector<std::string>& answers) {
  Script s;
  for (size_t i = 0; i < kLines.size(); i++)
    s.expect(frame('P', kLines[i])).send(answers[i % answers.size()]);
  s.expect(frame('X', "")).send(answers[kLines.size() % answers.size()]).wait_for_close(20000);
  return s;
}

Script silent() {
  Script s;
  for (const std::string& l : kLines) s.expect(frame('P', l), 10000);
  s.expect(frame('X', ""), 10000).wait_for_close(20000);
  return s;
}

// Runs framesend on the first `lines` of kLines against `server` and checks
// its console lines and exit code against `outcome`, and that the first
// `whole` lines reached the server. Returns the exit code.
int run_and_check(ScriptedPeer& server, Outcome outcome, size_t whole, size_t lines) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", input_file(lines));
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  qxtest::Process p(
      {qxtest::program_path("framesend"), "-inp", "in.txt", "-port", std::to_string(server.port())},
      options);
  EXPECT_TRUE(p.started()) << p.start_error();
  // Without an answer each line waits about half a second; a connection that
  // is gone is noticed at once.
  EXPECT_TRUE(p.wait_exit(15000)) << p.describe();
  std::vector<std::string> out = lines_of(p.out());
  if (outcome == Outcome::kGoneOrSendFails) {
    outcome = out.size() == 4 ? Outcome::kSendFails : Outcome::kServerGone;
  }
  EXPECT_EQ(p.exit_code(), outcome == Outcome::kAllSent ? 0 : 1) << p.describe();
  EXPECT_EQ(p.err(), outcome == Outcome::kServerGone ? kServerGoneLine : "") << p.describe();

  EXPECT_GE(out.size(), 3u) << p.describe();
  if (out.size() < 3) return p.exit_code();
  EXPECT_EQ(out[0], kUsage);
  EXPECT_EQ(out[1], "input file in.txt open");
  std::string sent;
  for (size_t i = 0; i < whole; i++) sent += frame('P', kLines[i]);
  EXPECT_TRUE(server.wait_done(20000));
  const std::string received = server.received(0);
  EXPECT_EQ(received.substr(0, sent.size()), sent);
  if (outcome == Outcome::kSendFails) {
    // The line whose send failed is not counted; the ones before it were
    // each sent whole.
    EXPECT_EQ(out.size(), 4u) << p.describe();
    EXPECT_EQ(out[2], "Error:: cannot send");
    int counted = -1;
    for (int n = (int)whole; n <= (int)lines; n++) {
      if (out.size() == 4 && is_timing_line(out[3], n)) counted = n;
    }
    EXPECT_GE(counted, (int)whole) << p.describe();
  } else {
    EXPECT_EQ(out.size(), 3u) << p.describe();
    EXPECT_TRUE(is_timing_line(out[2], (int)lines)) << out[2];
  }
  if (outcome == Outcome::kAllSent) {
    EXPECT_EQ(received, sent + frame('X', ""));
    EXPECT_TRUE(server.check());
  }
  return p.exit_code();
}

class FramesendHostile : public ::testing::TestWithParam<Case> {};

TEST_P(FramesendHostile, EndsWithinBoundWithItsExitCode) {
  const Case& c = GetParam();
  ScriptedPeer server(c.script);
  ASSERT_TRUE(server.listening());
  run_and_check(server, c.outcome, c.whole, c.lines);
  // The server that went away took every frame it expected first.
  if (c.outcome == Outcome::kServerGone) {
    EXPECT_TRUE(server.check());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FramesendHostile,
    ::testing::Values(
        // Headers that give no positive length are refused; the next answer
        // is read from where the last one stopped. Every line still goes out.
        Case{"AnswersWithGarbage",
             answering_with({std::string("\xff\xfe\0ab\x01", 6), "000000", "-00001", "      ",
                             "GET / ", "+-1234", std::string(60, 'G')}),
             Outcome::kAllSent, kLines.size()},
        Case{"AnswersWithOtherTags",
             answering_with({"000001Z", "000003Qab", std::string("000002\0\0", 8)}),
             Outcome::kAllSent, kLines.size()},
        Case{"NeverAnswers", silent(), Outcome::kAllSent, kLines.size()},
        // Gone after its first answer, while a second line waits for its
        // own: the second line went into the socket, but no server answers
        // it. A server that closes its side and reads on takes the closing
        // frame as well.
        Case{"ClosesAfterAnsweringTheFirstOfTwo",
             Script().expect(frame('P', "first")).send(kAck).close(20000), Outcome::kServerGone, 2,
             2},
        Case{"ResetsAfterAnsweringTheFirstOfTwo",
             Script().expect(frame('P', "first")).send(kAck).expect(frame('P', "second")).reset(),
             Outcome::kServerGone, 2, 2},
        Case{"ClosesWithoutAnsweringTheOnlyLine", Script().expect(frame('P', "first")).close(20000),
             Outcome::kServerGone, 1, 1},
        // A reset in place of an answer while lines remain: the next send
        // fails and is the failure reported.
        Case{"ResetsInPlaceOfAnAnswer", Script().expect(frame('P', "first")).reset(),
             Outcome::kSendFails, 1},
        // Gone in the middle of an answer: the receive ends at once. After a
        // reset the sends that follow fail; after an orderly close they fail
        // once the close is done, which may come after the last line.
        Case{"ClosesInsideTheAnswerHeader",
             Script().expect(frame('P', "first")).send("000").close(0), Outcome::kGoneOrSendFails,
             1},
        Case{"ClosesInsideTheAnswerBody",
             Script().expect(frame('P', "first")).send("000005Aab").close(0),
             Outcome::kGoneOrSendFails, 1},
        Case{"ResetsInsideTheAnswerHeader",
             Script().expect(frame('P', "first")).send("000").reset(), Outcome::kSendFails, 1},
        Case{"ResetsInsideTheAnswerBody",
             Script().expect(frame('P', "first")).send("000005Aab").reset(), Outcome::kSendFails,
             1}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// A server that closes at once after its first answer: whether the second
// line's send fails or its answer read finds the close depends on when the
// close comes back, so the run is repeated; neither way is it a success.
TEST(FramesendHostileRace, ServerClosingRightAfterItsFirstAnswerNeverEndsWithZero) {
  for (int run = 0; run < 40; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    ScriptedPeer one(Script().expect(frame('P', "first")).send(kAck).close(0));
    ASSERT_TRUE(one.listening());
    ASSERT_EQ(run_and_check(one, Outcome::kGoneOrSendFails, 1, 2), 1);
  }
}

// ---- input files whose reads fail ------------------------------------------

struct ReadErrorCase {
  const char* name;
  const char* program;
  std::string input;  // "in.txt" holds kLines
  std::string faults;
  size_t whole;  // the lines read before the error
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class FramesendReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(FramesendReadError, SendsWhatWasReadThenFailsAsAnUnopenableFile) {
  const ReadErrorCase& c = GetParam();
  qxtest::TempDir dir;
  dir.write_file("in.txt", input_file());
  Script script;
  for (size_t i = 0; i < c.whole; i++) script.expect(frame('P', kLines[i])).send(kAck);
  script.expect(frame('X', "")).send(kAck).wait_for_close(20000);
  ScriptedPeer server(script);
  ASSERT_TRUE(server.listening());
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  std::unique_ptr<qxtest::Process> p;
  {
    ScopedFaults faults(c.faults);
    p.reset(new qxtest::Process({qxtest::program_path(c.program), "-host", "127.0.0.1", "-port",
                                 std::to_string(server.port()), "-inp", c.input},
                                options));
  }
  ASSERT_TRUE(p->started()) << p->start_error();
  ASSERT_TRUE(p->wait_exit(15000)) << p->describe();
  EXPECT_EQ(p->exit_code(), 254) << p->describe();  // -2, as for a file that cannot be opened
  EXPECT_EQ(p->err(), "Error:: cannot read input file\n");
  std::vector<std::string> lines = lines_of(p->out());
  ASSERT_EQ(lines.size(), 3u) << p->describe();
  EXPECT_EQ(lines[0], kUsage);
  EXPECT_EQ(lines[1], "input file " + c.input + " open");
  EXPECT_TRUE(is_timing_line(lines[2], (int)c.whole)) << lines[2];
  ASSERT_TRUE(server.wait_done(20000));
  EXPECT_TRUE(server.check());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FramesendReadError,
    ::testing::Values(
        // The open works; every read, at offset 0, fails with EIO.
        ReadErrorCase{"EveryReadFails", "framesend", "/proc/self/mem", "", 0},
        // A bad block in the middle of "third" (bytes 13 to 18): the two
        // lines before it go out, the part of "third" before it does not.
        ReadErrorCase{"ReadFailsInTheMiddle", "framesend_faults", "in.txt", "read_fails_at=15", 2}),
    [](const ::testing::TestParamInfo<ReadErrorCase>& p) { return p.param.name; });

}  // namespace
}  // namespace hostile
