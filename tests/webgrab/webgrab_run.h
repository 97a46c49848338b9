// Runs the built webgrab as a process in a folder and collects what it did.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bin_dir.h"
#include "support/process.h"
#include "support/trace_lines.h"

namespace qxtest {

// Bound for one webgrab run: six attempts of about a second at most each,
// with room for slow sanitizer builds.
constexpr int kWebgrabRunMs = 30000;

struct WebgrabRun {
  bool finished = false;  // ended by itself within the bound
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string describe;  // for failure messages
};

// Starts webgrab with `args` in `cwd`, for a test that watches it while it
// runs; check started(). `options` are the child's, its folder replaced by
// `cwd`.
inline std::unique_ptr<Process> start_webgrab(const std::vector<std::string>& args,
                                              const std::string& cwd,
                                              ProcessOptions options = {}) {
  std::vector<std::string> argv{program_path("webgrab")};
  argv.insert(argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  return std::unique_ptr<Process>(new Process(argv, options));
}

// Starts webgrab with `args` in `cwd`, waits at most `ms` for its end (it is
// killed after that) and returns its exit code and output.
inline WebgrabRun run_webgrab(const std::vector<std::string>& args, const std::string& cwd,
                              int ms = kWebgrabRunMs) {
  std::unique_ptr<Process> process = start_webgrab(args, cwd);
  WebgrabRun run;
  if (!process->started()) {
    run.describe = "webgrab did not start: " + process->start_error();
    return run;
  }
  run.finished = process->wait_exit(ms);
  run.exit_code = process->exit_code();
  run.out = process->out();
  run.err = process->err();
  run.describe = process->describe();
  return run;
}

}  // namespace qxtest
