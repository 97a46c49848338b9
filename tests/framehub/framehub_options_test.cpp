// framehub's command line, ini file and start-up, run as a process.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub.h"

namespace {

// One table row: framehub runs in a fresh temporary folder with these arguments and files, and
// either prints usage and exits or serves until SIGTERM.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // "{port}" is the chosen port
  // Pairs of file name and contents written into the working folder before start-up; contents may
  // hold the same port placeholders as the arguments.
  std::vector<std::pair<std::string, std::string>> files;
  bool usage;                       // the usage line and exit code 0
  // Compared with all of stdout up to the signal, after the port is filled in; empty when nothing
  // may be printed before serving.
  std::vector<std::string> lines;   // stdout once serving
  // When false, stdout must not mention close_everything() at all.
  bool close_lines;                 // verbosity 2 or more
  bool connect;                     // the chosen port accepts a connection
};

// gtest calls this when it prints a parameter, so failures show the case name rather than the
// struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

const std::string kUsage = "usage: framehub [-port portnumber] [-ini file] [-v]\n";

// The five progress lines printed at verbosity 1 or more up to listening; result is 0 for an ini
// file that was read and -1 for one that wasn't, as in LastRepetitionWins, which writes no file.
// The port is left as a placeholder so the test fills it in with the port actually chosen.
std::vector<std::string> progress(const std::string& ini, int result, const std::string& port) {
  return {"ini file " + ini + " read with result " + std::to_string(result),
          "CTRL-C handler setup", "socket ok", "bind ok to port " + port, "listen ok"};
}

// A 306-character relative path (three 100-character parts, two slashes, ".ini") that must reach
// both the progress line and the file read unshortened.
std::string long_ini_name() {
  return std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f') +
         ".ini";
}

std::vector<OptionCase> option_cases() {
  const std::string ini = "framehub.ini";
  // Each row gives the arguments, the files and the expected start-up: "-port" with no value or a
  // negative value gives usage even with an ini port; an ini portnumber replaces the option's
  // port; the last repeated option wins; after "-port" the value "-v2" still counts as verbosity 2
  // while the port reads as 0; a trailing "-ini" is ignored; a missing ini reads as -1 and
  // start-up goes on; ini keys count only at a line's start; carriage returns are dropped; Ctrl-Z
  // ends the file; logging=0 or an empty value silences even -v.
  return {
      {"NoArgumentsGiveUsage", {}, {{ini, "portnumber={port}\n"}}, true, {}, false, false},
      {"LonePortOptionGivesUsage", {"-port"}, {}, true, {}, false, false},
      {"NegativePortGivesUsageDespiteIni", {"-port", "-1"}, {{ini, "portnumber={port}\n"}}, true,
       {}, false, false},
      {"IniPortReplacesOptionPort", {"-port", "1", "-v"}, {{ini, "portnumber={port}\n"}}, false,
       progress(ini, 0, "{port}"), false, true},
      {"IniPortAbove65535BindsLow16Bits", {"-port", "1", "-v"},
       {{ini, "portnumber={port+65536}\n"}}, false, progress(ini, 0, "{port+65536}"), false, true},
      {"LastRepetitionWins", {"-port", "1", "-port", "{port}", "-v2", "-v"}, {}, false,
       progress(ini, -1, "{port}"), false, true},
      {"ValueIsComparedAsOption", {"-port", "-v2"}, {}, false, progress(ini, -1, "0"), true, false},
      {"IniNameUsedUnchanged", {"-port", "{port}", "-ini", "hub.conf"}, {{"hub.conf", "logging=1\n"}},
       false, progress("hub.conf", 0, "{port}"), false, true},
      {"LoneIniOptionIgnored", {"-port", "{port}", "-v", "-ini"}, {{ini, "logging=2\n"}}, false,
       progress(ini, 0, "{port}"), true, true},
      {"MissingIniFileGoesOn", {"-port", "{port}", "-trace", "-ini", "absent.ini"}, {}, false,
       progress("absent.ini", -1, "{port}"), false, true},
      {"KeysOnlyAtLineStart", {"-port", "{port}", "-v2"},
       {{ini, " logging=0\nLOGGING=0\nx logging=0\nlogging=1junk\n"}}, false,
       progress(ini, 0, "{port}"), false, true},
      {"CarriageReturnsDropped", {"-port", "{port}"}, {{ini, "\rlogging=\r2\r\n"}}, false,
       progress(ini, 0, "{port}"), true, true},
      {"CtrlZEndsIniFile", {"-port", "{port}"}, {{ini, "logging=1\n\x1alogging=2\n"}}, false,
       progress(ini, 0, "{port}"), false, true},
      {"IniLoggingZeroSilencesOptions", {"-port", "{port}", "-v"}, {{ini, "logging=0\n"}}, false,
       {}, false, true},
      {"EmptyLoggingValueIsZero", {"-port", "{port}", "-v2"}, {{ini, "logging=\n"}}, false, {},
       false, true},
      {"NegativeLoggingIsOnButNoDetail", {"-port", "{port}"}, {{ini, "logging=-1\n"}}, false,
       progress(ini, 0, "{port}"), false, true},
      {"LongIniNameKeptWhole", {"-port", "{port}", "-ini", long_ini_name()},
       {{long_ini_name(), "logging=1\n"}}, false, progress(long_ini_name(), 0, "{port}"), false,
       true},
  };
}

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, StartsAsOptionsAndIniSay) {
  const OptionCase& c = GetParam();
  qxtest::TempDir dir;
  ASSERT_TRUE(dir.valid());
  // Usage cases exit before binding, so they run the program directly and fill file placeholders
  // with a fixed 4000 instead of a chosen port.
  if (c.usage) {
    for (const auto& f : c.files) dir.write_file(f.first, hub::with_port(f.second, 4000));
    std::vector<std::string> argv = {qxtest::program_path("framehub")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qxtest::ProcessOptions options;
    // The temporary folder is the working folder, so the default framehub.ini written there is the
    // one found.
    options.cwd = dir.path();
    qxtest::Process p(argv, options);
    ASSERT_TRUE(p.started()) << p.start_error();
    ASSERT_TRUE(p.wait_exit(10000)) << p.describe();
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(p.out(), kUsage);
    EXPECT_EQ(p.err(), "");
    return;
  }
  // When progress lines are expected, their last line is the text hub::start is given to wait for,
  // so all five are captured before the comparison.
  std::string ready = c.lines.empty() ? "" : "listen ok\n";
  hub::Started s = hub::start(dir, c.args, c.files, ready);
  ASSERT_TRUE(s.process && s.process->running()) << (s.process ? s.process->describe() : "");
  std::vector<std::string> expected;
  for (const std::string& l : c.lines) expected.push_back(hub::with_port(l, s.port));
  EXPECT_EQ(s.process->out(), hub::joined(expected));
  if (c.connect) {
    qxtest::UniqueFd client(qxtest::connect_to(s.port));
    ASSERT_TRUE(client.valid());
  }
  // SIGTERM is reported on stderr as event 6 and still ends the process with 0.
  ASSERT_TRUE(s.process->send_signal(SIGTERM));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0);
  EXPECT_EQ(s.process->err(), "CTRL-Handler:6\n");
  std::string out = s.process->out();
  if (c.close_lines) {
    // Failing accepts on the closed socket may report themselves in between.
    size_t first = out.find("\nclose_everything()\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("\nleaving close_everything()\n", first), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("close_everything()"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, OptionTable, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<OptionCase>& p) {
                           return std::string(p.param.name);
                         });

// The port value wraps in 32-bit arithmetic: 2^32 + P binds P, where
// framehub's own socket listens.
TEST(FramehubStartup, PortNumberWrapsIn32Bits) {
  qxtest::TempDir dir;
  // 4294967296 + P binds P (the low 32 bits), so the bind line and the connection both use s.port.
  hub::Started s = hub::start(dir, {"-port", "{port+4294967296}", "-v"});
  ASSERT_TRUE(s.serving) << (s.process ? s.process->describe() : "");
  EXPECT_TRUE(s.process->wait_for_output("bind ok to port " + std::to_string(s.port) + "\n", 10000))
      << s.process->out();
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  EXPECT_TRUE(client.valid());
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

// Another server that takes the chosen port before framehub binds it, as
// another test's may, is not taken for framehub: framehub's bind fails and it
// is started again on another port, where its own socket listens.
TEST(FramehubStartup, PortTakenBeforeTheBindIsNotTakenForFramehub) {
  qxtest::TempDir dir;
  // Created only on the first call, so it holds the first port and every later attempt gets a
  // different one.
  std::unique_ptr<qxtest::ScriptedPeer> other;  // takes the first port chosen
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  hub::Started s = qxtest::start_serving([&](int port) {
    if (!other) other.reset(new qxtest::ScriptedPeer("127.0.0.1", port, qxtest::Script()));
    return std::make_unique<qxtest::Process>(
        std::vector<std::string>{qxtest::program_path("framehub"), "-port", std::to_string(port)},
        options);
  });
  ASSERT_TRUE(other && other->listening());
  ASSERT_TRUE(s.serving) << (s.process ? s.process->describe() : "");
  EXPECT_NE(s.port, other->port());
  // Checks which process owns each listening socket, so a connection that succeeded to the other
  // server can't pass for framehub.
  EXPECT_TRUE(qxtest::listens_on(s.process->pid(), s.port));
  EXPECT_FALSE(qxtest::listens_on(s.process->pid(), other->port()));
  EXPECT_EQ(other->connections(), 0u);
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

TEST(FramehubStartup, BindRefusedExitsWith4) {
  // The port is already held by a listening socket, so framehub's bind fails.
  qxtest::ScriptedPeer holder;  // keeps the port busy
  ASSERT_TRUE(holder.listening());
  qxtest::TempDir dir;
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  qxtest::Process p({qxtest::program_path("framehub"), "-port", std::to_string(holder.port()), "-v"},
                    options);
  ASSERT_TRUE(p.wait_exit(10000)) << p.describe();
  EXPECT_EQ(p.exit_code(), 4);
  EXPECT_EQ(p.err(), "bind call fails\n");
  // stdout ends after "socket ok": no bind or listen line follows the failed bind.
  EXPECT_EQ(p.out(), "ini file framehub.ini read with result -1\nCTRL-C handler setup\nsocket ok\n");
}

}  // namespace
