// The three programs on a machine short of memory: each runs under a range of
// address-space limits (RLIMIT_AS) from the lowest at which it loads upwards,
// and with every allocation failing from the first, the second, ... on
// (through a preloaded library), so that its allocations fail at every point
// in turn, from the C++ runtime's own start-up on. Every run that loads ends
// with one of the program's own outcomes, its exit code and lines, never by
// an abort. The sanitizer builds can run neither under such a limit nor
// beside a preloaded allocator; these tests skip there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

const long kKiB = 1024;
// The limits tried: 8 KiB apart, from the lowest that loads to 1.5 MiB above
// it, where every outcome below has room. The search for the lowest starts
// between these two.
const long kStep = 8 * kKiB;
const long kScanWidth = 1536 * kKiB;
const long kNeverLoads = 1024 * kKiB;
const long kAlwaysLoads = 64 * 1024 * kKiB;
// Allocations that fail from the N-th on: N from 1 until a run makes fewer
// than N allocations, at most this.
const long kAllocationsScanned = 2000;
// Each run only bounds a hang; the programs end at once.
const int kRunDeadlineMs = 30000;
// The loader's exit code when it cannot map the program or its libraries;
// none of the programs uses it.
const int kNotLoaded = 127;

// An outcome a run may have: its exit code, a text its standard output
// holds, and its standard error exactly.
struct Outcome {
  int exit_code;
  std::string out_has;
  std::string err;
};

struct Case {
  const char* name;
  std::string program;
  std::vector<std::string> args;  // "<in>" stands for an input file of two lines
  std::vector<Outcome> outcomes;
  // Index of an outcome that some run must have, to show that the limits
  // reached the path it stands for; -1: none.
  int must_see;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kLongPage = "/" + std::string(100000, 'p');
const std::string kLongHost(120000, 'h');
const std::string kNoMemory = "Error: not enough memory\n";

struct ProgramRun {
  bool loaded = false;
  bool signaled = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string describe;
};

ProgramRun run_program(const std::vector<std::string>& argv, const qxtest::ProcessOptions& options,
                       const std::string& where) {
  qxtest::Process p(argv, options);
  ProgramRun run;
  if (!p.started()) return run;  // the exec itself had no room
  if (!p.wait_exit(kRunDeadlineMs)) {
    ADD_FAILURE() << "no end within the deadline " << where << ": " << p.describe();
    return run;
  }
  run.signaled = p.signaled();
  run.exit_code = p.exit_code();
  run.loaded = run.signaled || run.exit_code != kNotLoaded;
  run.out = p.out();
  run.err = p.err();
  run.describe = p.describe();
  return run;
}

std::string limit_text(long limit) {
  return "under a limit of " + std::to_string(limit / kKiB) + " KiB";
}

ProgramRun run_under(const std::vector<std::string>& argv, long limit) {
  qxtest::ProcessOptions options;
  options.max_address_space = limit;
  return run_program(argv, options, limit_text(limit));
}

// The lowest limit, to within kStep, at which the program loads.
long lowest_loading_limit(const std::vector<std::string>& argv) {
  long low = kNeverLoads;
  long high = kAlwaysLoads;
  if (run_under(argv, low).loaded || !run_under(argv, high).loaded) return -1;
  while (high - low > kStep) {
    long middle = low + (high - low) / 2;
    (run_under(argv, middle).loaded ? high : low) = middle;
  }
  return high;
}

// The program's command line for a case.
std::vector<std::string> argv_of(const Case& c, const qxtest::TempDir& dir) {
  std::vector<std::string> argv = {qxtest::program_path(c.program)};
  for (const std::string& arg : c.args) {
    argv.push_back(arg == "<in>" ? dir.write_file("in.txt", "one\ntwo\n") : arg);
  }
  return argv;
}

// Tallies the outcomes of a case's runs; every run must have one of them.
class Outcomes {
 public:
  explicit Outcomes(const Case& c) : case_(c), seen_(c.outcomes.size(), 0) {}

  void judge(const ProgramRun& run, const std::string& where) {
    for (size_t i = 0; i < case_.outcomes.size(); i++) {
      const Outcome& o = case_.outcomes[i];
      if (!run.signaled && run.exit_code == o.exit_code &&
          run.out.find(o.out_has) != std::string::npos && run.err == o.err) {
        seen_[i]++;
        return;
      }
    }
    ADD_FAILURE() << where << ": " << run.describe;
  }

  void expect_must_see() const {
    if (case_.must_see < 0) return;
    const Outcome& o = case_.outcomes[case_.must_see];
    EXPECT_GT(seen_[case_.must_see], 0) << "no run ended with " << o.exit_code << ", "
                                        << o.out_has << ", " << o.err;
  }

 private:
  const Case& case_;
  std::vector<int> seen_;
};

// Sets an environment variable for the children started while it lives, and
// puts back what it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* before = getenv(name);
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, before_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string before_;
};

class ShortMemory : public ::testing::TestWithParam<Case> {};

TEST_P(ShortMemory, EveryRunEndsWithAnOutcomeOfItsOwn) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime cannot start under an address-space limit";
  const Case& c = GetParam();
  qxtest::TempDir dir;
  std::vector<std::string> argv = argv_of(c, dir);
  long lowest = lowest_loading_limit(argv);
  ASSERT_GT(lowest, 0) << "no limit found at which " << c.program << " loads";

  int loaded = 0;
  Outcomes outcomes(c);
  for (long limit = lowest; limit <= lowest + kScanWidth; limit += kStep) {
    ProgramRun run = run_under(argv, limit);
    if (!run.loaded) continue;
    loaded++;
    outcomes.judge(run, limit_text(limit));
  }
  EXPECT_GT(loaded, (int)(kScanWidth / kStep / 2));
  outcomes.expect_must_see();
}

class FailingAllocations : public ::testing::TestWithParam<Case> {};

TEST_P(FailingAllocations, EveryRunEndsWithAnOutcomeOfItsOwn) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
  const Case& c = GetParam();
  qxtest::TempDir dir;
  std::vector<std::string> argv = argv_of(c, dir);
  std::string note = dir.file("allocation-failed");
  ScopedVariable preload("LD_PRELOAD", qxtest::program_path("libfailing_allocations.so"));
  ScopedVariable noted("QX_FAIL_ALLOCATIONS_NOTE", note);
  Outcomes outcomes(c);
  bool every_point = false;  // a run made fewer allocations than N
  for (long n = 1; n <= kAllocationsScanned && !every_point; n++) {
    ScopedVariable from("QX_FAIL_ALLOCATIONS_FROM", std::to_string(n));
    unlink(note.c_str());
    std::string where = "with allocations failing from N = " + std::to_string(n) + " on";
    ProgramRun run = run_program(argv, {}, where);
    if (run.loaded) outcomes.judge(run, where);
    every_point = access(note.c_str(), F_OK) != 0;
  }
  EXPECT_TRUE(every_point) << "a run makes more than " << kAllocationsScanned << " allocations";
  outcomes.expect_must_see();
}

// Nothing allocated before main may throw: each program's first lines and
// exit code, however little is left.
const Case kFramehubUsage{"FramehubUsage", "framehub", {}, {{0, "usage: framehub", ""}}, -1};
const Case kWebgrabUsage{"WebgrabUsage", "webgrab", {}, {{1, "usage: webgrab", ""}}, -1};
const Case kFramesendWithoutItsInputFile{
    "FramesendWithoutItsInputFile", "framesend", {"-inp", "no-such-file"},
    {{254, "Error Inp.File", ""}}, -1};
// The request holds the page: without room for it nothing is sent. Port 1
// refuses, so a run with room for it ends as a connection that cannot be
// opened.
const Case kWebgrabLongPage{"WebgrabLongPage",
                            "webgrab",
                            {"-host", "127.0.0.1", "-port", "1", "-page", kLongPage},
                            {{1, "", ""}, {1, "", kNoMemory}},
                            1};
const auto case_name = [](const ::testing::TestParamInfo<Case>& p) {
  return std::string(p.param.name);
};

INSTANTIATE_TEST_SUITE_P(
    Programs, ShortMemory,
    ::testing::Values(
        kFramehubUsage, kWebgrabUsage, kFramesendWithoutItsInputFile, kWebgrabLongPage,
        Case{"WebgrabLongHost",
             "webgrab",
             {"-host", kLongHost, "-port", "1"},
             {{1, "", ""}, {1, "", kNoMemory}},
             1},
        // A trace line without room for its text is lost; the run goes on.
        // With less still, the input file cannot be opened.
        Case{"FramesendTracedLongHost",
             "framesend",
             {"-v", "-inp", "<in>", "-port", "1", "-host", kLongHost},
             {{1, "ERROR: no connection, ret=-3", ""}, {254, "Error Inp.File", ""}},
             0}),
    case_name);

// Without a host lookup through the system's name service, whose own code
// does not survive every failed allocation: the connections go to dotted
// addresses, and framesend runs without its trace to "localhost".
INSTANTIATE_TEST_SUITE_P(
    Programs, FailingAllocations,
    ::testing::Values(
        kFramehubUsage, kWebgrabUsage, kFramesendWithoutItsInputFile, kWebgrabLongPage,
        // A run without room for its socket object ends with 1 after the
        // line that names the input file.
        Case{"FramesendRefused",
             "framesend",
             {"-inp", "<in>", "-host", "127.0.0.1", "-port", "1"},
             {{1, "ERROR: no connection, ret=-4", ""},
              {1, " open\n", ""},
              {254, "Error Inp.File", ""}},
             1}),
    case_name);

}  // namespace
}  // namespace hostile
