// framesend and the real framehub end to end on loopback.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "framesend_run.h"

namespace {

using namespace fstest;

// Lines of mixed lengths (0 to 3000 characters, all below the 4095 of one
// read), printable ASCII with some two-byte UTF-8 characters, never ending
// in a byte below 0x20. The same lines on every run.
std::vector<std::string> mixed_lines(int count) {
  std::vector<std::string> lines;
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffffff;
  };
  for (int i = 0; i < count; i++) {
    uint32_t kind = next() % 10;
    size_t length = kind == 0 ? 0 : kind < 7 ? next() % 80 : next() % 3001;
    std::string line = "#" + std::to_string(i) + " ";
    while (line.size() < length) {
      uint32_t r = next() % 64;
      if (r == 0) {
        line += "\xc3\xa9";  // é
      } else {
        line += (char)(0x20 + next() % 95);
      }
    }
    if (kind == 0) line.clear();
    lines.push_back(line);
  }
  return lines;
}

TEST(FramesendFramehub, ThousandLinesArrivePrintedOnceInOrderOnOneThread) {
  if (!Framehub::built()) GTEST_SKIP() << "framehub is not built";
  std::vector<std::string> lines = mixed_lines(1000);
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  qxtest::TempDir dir;
  dir.write_file("thousand.txt", content);

  Framehub hub;
  ASSERT_TRUE(hub.start(dir));
  auto p = run_framesend(dir, {"-inp", "thousand.txt", "-port", std::to_string(hub.port())},
                         120000);
  EXPECT_EQ(p->exit_code(), 0) << p->describe();
  expect_sent_console(*p, "thousand.txt", 1000);

  // One "thread=:<id>:<payload>" line per frame: the 1000 lines, then the
  // closing message with its empty payload.
  ASSERT_TRUE(hub.process().wait_for_stdout_lines(1001, 20000)) << hub.process().describe();
  hub.stop();
  std::vector<std::string> printed = lines_of(hub.process().out());
  ASSERT_EQ(printed.size(), 1001u);
  size_t id_end = printed[0].find(':', 8);
  ASSERT_EQ(printed[0].compare(0, 8, "thread=:"), 0) << printed[0];
  ASSERT_NE(id_end, std::string::npos) << printed[0];
  ASSERT_TRUE(all_digits(printed[0].substr(8, id_end - 8))) << printed[0];
  std::string prefix = printed[0].substr(0, id_end + 1);
  for (size_t i = 0; i < printed.size(); i++) {
    std::string want = prefix + (i < lines.size() ? lines[i] : "");
    ASSERT_TRUE(printed[i] == want) << "line " << i << ": "
                                    << qxtest::printable(printed[i], 120);
  }
}

}  // namespace
