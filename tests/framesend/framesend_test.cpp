// framesend run as a process against a recording peer on loopback: the frames
// it sends for each kind of input file, its options, its console lines and
// its exit codes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "framesend_run.h"

namespace {

using namespace fstest;

const int EXIT_INPUT_FILE = 254;  // -2 as the parent sees it

// ---- the frames for each kind of file --------------------------------------

struct FileCase {
  const char* name;
  std::string content;
  std::vector<std::string> payloads;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FramesendFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(FramesendFile, SendsOneFramePerLinePieceThenTheClosingFrame) {
  const FileCase& k = GetParam();
  qxtest::TempDir dir;
  dir.write_file("in.txt", k.content);
  ScriptedPeer peer(answering(k.payloads));
  ASSERT_TRUE(peer.listening());
  auto p = run_framesend(dir, {"-port", std::to_string(peer.port()), "-inp", "in.txt"});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  expect_sent_console(*p, "in.txt", (int)k.payloads.size());
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
  EXPECT_TRUE(peer.received(0) == frames_of(k.payloads))
      << qxtest::printable(peer.received(0), 400);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FramesendFile,
    ::testing::Values(
        FileCase{"LfLines", "one\ntwo\n", {"one", "two"}},
        FileCase{"CrLfLinesGiveTheSameFrames", "one\r\ntwo\r\n", {"one", "two"}},
        FileCase{"CarriageReturnInsideALineIsDropped", "a\rb\n", {"ab"}},
        FileCase{"EmptyLines", "\n\nx\n\n", {"", "", "x", ""}},
        FileCase{"LastLineWithoutLineEnd", "a\nlast", {"a", "last"}},
        FileCase{"LastLineWithoutLineEndLosesATrailingTab", "a\nlast\t", {"a", "last"}},
        FileCase{"OnlyTheLineFeedGoes", "tab\t\n \n", {"tab\t", " "}},
        FileCase{"CtrlZEndsTheFile", "one\ntw\x1Ao\nthree\n", {"one", "tw"}},
        FileCase{"EmptyFileSendsOnlyTheClosingMessage", "", {}},
        FileCase{"ZeroByteEndsTheLinesText", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
        // A zero byte inside a cut piece: the piece is still 4095 bytes long,
        // so it is not the end of its line and keeps the tab before the zero.
        FileCase{"ZeroByteInACutPieceKeepsTheControlByteBeforeIt",
                 chars(9, 'a') + "\t" + std::string(1, '\0') + chars(4084, 'b') + "c\n",
                 {chars(9, 'a') + "\t", "c"}},
        FileCase{"BytesFrom0x80AreText", "caf\xc3\xa9\n", {"caf\xc3\xa9"}},
        FileCase{"Line4094IsOneMessage", chars(4094, 'a') + "\nz\n", {chars(4094, 'a'), "z"}},
        FileCase{"Line4095SendsItsLineFeedAlone",
                 chars(4095, 'a') + "\nz\n",
                 {chars(4095, 'a'), "", "z"}},
        // The cut after 4095 bytes falls behind a tab, which must survive.
        FileCase{"Line8191KeepsTheControlByteAtTheCut",
                 chars(4094, 'a') + "\t" + chars(4096, 'b') + "\n",
                 {chars(4094, 'a') + "\t", chars(4095, 'b'), "b"}},
        FileCase{"CutPieceEndingInCarriageReturnLosesNothing",
                 chars(4094, 'a') + "\r\x01" + "c\n",
                 {chars(4094, 'a') + "\x01", "c"}},
        FileCase{
            "Line4095AtTheEndOfTheFileIsTrimmed", chars(4094, 'a') + "\x01", {chars(4094, 'a')}},
        // Behind a full piece, only carriage returns or a Ctrl-Z: the end of
        // the file, so the piece ends its line and is trimmed.
        FileCase{"Line4095BeforeOnlyCarriageReturnsIsTrimmed",
                 chars(4094, 'a') + "\x01\r\r",
                 {chars(4094, 'a')}},
        FileCase{"Line4095BeforeACtrlZIsTrimmed",
                 chars(4094, 'a') + "\x01\x1A" + "more\n",
                 {chars(4094, 'a')}}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return p.param.name; });

// ---- options, input file, connection and send failures ----------------------

TEST(FramesendOptions, WithoutAnInputFileUsageThenErrorAndMinus2) {
  qxtest::TempDir dir;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"-inp", "missing.txt"}}) {
    auto p = run_framesend(dir, args);
    EXPECT_EQ(p->exit_code(), EXIT_INPUT_FILE) << p->describe();
    EXPECT_EQ(p->out(), USAGE + "\nError Inp.File\n");
  }
}

// A value option standing last has no value: it changes nothing.
class FramesendLastOption : public ::testing::TestWithParam<const char*> {};

TEST_P(FramesendLastOption, IsIgnored) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", "x\n");
  ScriptedPeer peer(answering({"x"}));
  ASSERT_TRUE(peer.listening());
  auto p = run_framesend(dir, {"-host", "127.0.0.1", "-port", std::to_string(peer.port()),
                               "-inp", "in.txt", GetParam()});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  expect_sent_console(*p, "in.txt", 1);
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
}

INSTANTIATE_TEST_SUITE_P(ValueOptions, FramesendLastOption,
                         ::testing::Values("-host", "-port", "-inp"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param + 1);
                         });

TEST(FramesendOptions, LongInputFileNameIsUsedWhole) {
  qxtest::TempDir dir;
  std::string name = "sub/" + chars(200, 'n') + ".txt";
  dir.write_file(name, "long name\n");
  ScriptedPeer peer(answering({"long name"}));
  ASSERT_TRUE(peer.listening());
  auto p = run_framesend(dir, {"-inp", name, "-port", std::to_string(peer.port())});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  expect_sent_console(*p, name, 1);
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
}

TEST(FramesendOptions, NumberRuleForThePort) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", "p\n");
  ScriptedPeer peer(answering({"p"}));
  ASSERT_TRUE(peer.listening());
  // Blanks and a plus sign before the digits, text after them; the value
  // wraps in 32 bits (2^32 + 2^16 + port), and its low 16 bits are the port.
  long long value = 4294967296LL + 65536 + peer.port();
  auto p = run_framesend(dir, {"-inp", "in.txt", "-port", " +" + std::to_string(value) + "xyz"});
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
}

TEST(FramesendConnection, NoServerPrintsTheCodeAndEndsWith1) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", "x\n");
  int port = qxtest::free_tcp_port();
  ASSERT_NE(port, 0);
  auto p = run_framesend(dir, {"-inp", "in.txt", "-port", std::to_string(port)});
  EXPECT_EQ(p->exit_code(), 1) << p->describe();
  EXPECT_EQ(p->out(), USAGE + "\ninput file in.txt open\nERROR: no connection, ret=-4\n");
}

TEST(FramesendConnection, FailedSendAfterPeerResetStillClosesAndEndsWith1) {
  qxtest::TempDir dir;
  dir.write_file("in.txt", "first\nsecond\nthird\n");
  ScriptedPeer peer(Script().expect(ScriptedPeer::frame('P', "first")).reset());
  ASSERT_TRUE(peer.listening());
  auto p = run_framesend(dir, {"-inp", "in.txt", "-port", std::to_string(peer.port())});
  EXPECT_EQ(p->exit_code(), 1) << p->describe();
  std::vector<std::string> lines = lines_of(p->out());
  ASSERT_EQ(lines.size(), 4u) << p->describe();
  EXPECT_EQ(lines[2], "Error:: cannot send");
  EXPECT_TRUE(is_timing_line(lines[3], 1)) << lines[3];
  ASSERT_TRUE(peer.wait_done(5000));
  EXPECT_TRUE(peer.check());
  EXPECT_EQ(peer.received(0), ScriptedPeer::frame('P', "first"));
}

}  // namespace
