// The programs with a standard output whose reader is gone before they write
// to it: each write fails, and the program goes on to its normal end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub.h"

using qxtest::ScriptedPeer;

namespace {

// A pipe for the child's stdout whose read end is already closed.
struct BrokenPipe {
  int write_end = -1;
  BrokenPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    close(fds[0]);
    write_end = fds[1];
  }
  ~BrokenPipe() {
    if (write_end >= 0) close(write_end);
  }
  BrokenPipe(const BrokenPipe&) = delete;
  BrokenPipe& operator=(const BrokenPipe&) = delete;
};

struct EndCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  int exit_code;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedStdout : public ::testing::TestWithParam<EndCase> {};

// Programs that end by themselves after writing their first lines.
TEST_P(ClosedStdout, ProgramEndsWithItsNormalCode) {
  const EndCase& c = GetParam();
  qxtest::TempDir dir;
  BrokenPipe out;
  ASSERT_GE(out.write_end, 0);
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  options.stdout_fd = out.write_end;
  std::vector<std::string> argv = {qxtest::program_path(c.program)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  qxtest::Process p(argv, options);
  ASSERT_TRUE(p.started()) << p.start_error();
  ASSERT_TRUE(p.wait_exit(20000)) << p.describe();
  EXPECT_FALSE(p.signaled()) << p.describe();
  EXPECT_EQ(p.exit_code(), c.exit_code) << p.describe();
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStdout,
                         ::testing::Values(EndCase{"FramehubUsage", "framehub", {}, 0},
                                           EndCase{"WebgrabUsage", "webgrab", {}, 1},
                                           EndCase{"FramesendWithoutInput", "framesend", {}, 254}),
                         [](const ::testing::TestParamInfo<EndCase>& p) {
                           return std::string(p.param.name);
                         });

// framehub at -v writes its progress lines before it serves: it still serves
// and ends on the console event as always.
TEST(ClosedStdoutFramehub, VerboseServesAFrameAndEndsOnSigintWithZero) {
  qxtest::TempDir dir;
  BrokenPipe out;
  ASSERT_GE(out.write_end, 0);
  qxtest::ProcessOptions options;
  options.stdout_fd = out.write_end;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "", options);
  ASSERT_TRUE(s.process && s.process->running()) << (s.process ? s.process->describe() : "");
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(hub::exchange(client.get(), ScriptedPeer::frame(TAG_LINE, "ping")), hub::kAck);
  ASSERT_TRUE(s.process->send_signal(SIGINT));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0) << s.process->describe();
  EXPECT_EQ(s.process->err(), "CTRL-Handler:0\n");
}

}  // namespace
