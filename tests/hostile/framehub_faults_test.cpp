// framehub's failure paths, reached through the test variant framehub_faults
// (the same sources with fault switches): the start-up failures with their
// messages and exit codes, a thread that cannot be created, a body buffer
// or a copy of the trace file's name that cannot be had, and a trace file
// that cannot be created.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "support/fd_wait.h"
#include "support/net.h"
#include "support/scripted_peer.h"
#include "support/serving.h"
#include "support/tempdir.h"

namespace hostile {
namespace {

const std::string kVerboseHead =
    "ini file framehub.ini read with result -1\nCTRL-C handler setup\n";

struct StartupFailure {
  const char* name;
  std::string faults;  // QX_FAULTS of the run
  bool port_taken;     // another socket listens on the port
  int exit_code;
  std::string err;          // standard error, whole
  std::string verbose_out;  // standard output at -v behind kVerboseHead; "{port}" is the port
};

void PrintTo(const StartupFailure& c, std::ostream* os) {
  *os << c.name;
}

class FramehubStartupFailure : public ::testing::TestWithParam<StartupFailure> {};

std::string with_port(std::string text, int port) {
  size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

// Each failure at verbosity 0 (nothing on standard output) and at -v (the
// progress lines up to the step that failed); the process ends by itself.
TEST_P(FramehubStartupFailure, ReportsOnStderrAndEndsWithItsCode) {
  const StartupFailure& c = GetParam();
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "verbosity 0");
    qxtest::TempDir dir;
    qxtest::ScriptedPeer holder;  // listens on 127.0.0.1, so a bind to the port fails
    ASSERT_TRUE(holder.listening());
    std::unique_ptr<qxtest::Process> p;
    int port = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
      port = c.port_taken ? holder.port() : qxtest::free_tcp_port();
      std::vector<std::string> argv = {qxtest::program_path("framehub_faults"), "-port",
                                       std::to_string(port)};
      if (verbose) argv.push_back("-v");
      qxtest::ProcessOptions options;
      options.cwd = dir.path();
      ScopedFaults faults(c.faults);
      p.reset(new qxtest::Process(argv, options));
      ASSERT_TRUE(p->started()) << p->start_error();
      ASSERT_TRUE(p->wait_exit(20000)) << p->describe();
      // A free port that someone took meanwhile: try another.
      if (c.port_taken || c.exit_code == kBindFailed || p->exit_code() != kBindFailed) break;
    }
    EXPECT_EQ(p->exit_code(), c.exit_code) << p->describe();
    EXPECT_EQ(p->err(), c.err);
    EXPECT_EQ(p->out(), verbose ? kVerboseHead + with_port(c.verbose_out, port) : "");
    EXPECT_EQ(holder.connections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FramehubStartupFailure,
    ::testing::Values(StartupFailure{"WinsockStartup", "wsastartup=1", false, 2,
                                     "cannot start WSA...\n", ""},
                      StartupFailure{"Socket", "socket=1", false, 3, "socket call fails\n", ""},
                      StartupFailure{"Bind", "", true, 4, "bind call fails\n", "socket ok\n"},
                      StartupFailure{"Listen", "listen=1", false, 5, "listen call fails\n",
                                     "socket ok\nbind ok to port {port}\n"}),
    [](const ::testing::TestParamInfo<StartupFailure>& p) { return p.param.name; });

// framehub_faults started with `faults` on a free port, and its first client,
// connected as soon as it listens (so no probe takes the first thread).
struct FaultyHub {
  std::unique_ptr<qxtest::Process> process;
  qxtest::UniqueFd client;
  int port = 0;
};

// Starts it in `options.cwd` with `args` behind "-port <port>"; the client
// connects once framehub_faults listens there itself.
void start_with_first_client(const std::string& faults, const std::vector<std::string>& args,
                             const qxtest::ProcessOptions& options, FaultyHub* hub) {
  qxtest::Served served = qxtest::start_serving([&](int port) {
    std::vector<std::string> argv = {qxtest::program_path("framehub_faults"), "-port",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    ScopedFaults switches(faults);
    return std::make_unique<qxtest::Process>(argv, options);
  });
  hub->process = std::move(served.process);
  hub->port = served.port;
  ASSERT_TRUE(served.serving) << (hub->process ? hub->process->describe() : "");
  hub->client.reset(qxtest::connect_to(hub->port));
  ASSERT_TRUE(hub->client.valid()) << hub->process->describe();
}

// The first connection's thread cannot be created (the thread made at
// start-up is the first one): the message and exit code 6, and the
// connection ends with the process.
TEST(FramehubThreadFailure, ReportsAndEndsWith6) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "verbosity 0");
    qxtest::TempDir dir;
    qxtest::ProcessOptions options;
    options.cwd = dir.path();
    FaultyHub hub;
    start_with_first_client("thread_after=1,thread=1",
                            verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{},
                            options, &hub);
    ASSERT_FALSE(HasFailure());
    qxtest::Process* p = hub.process.get();
    qxtest::UniqueFd& client = hub.client;
    ASSERT_TRUE(p->wait_exit(20000)) << p->describe();
    EXPECT_EQ(p->exit_code(), 6);
    EXPECT_EQ(p->err(), "Error creating thread -1\n");
    qxtest::RecvInfo info;
    EXPECT_EQ(qxtest::recv_for(client.get(), 5000, &info), "");
    EXPECT_TRUE(info.eof || info.error != 0) << "the connection is still open";
    if (verbose) {
      std::vector<std::string> lines = lines_of(p->out());
      ASSERT_EQ(lines.size(), 6u) << p->out();
      EXPECT_EQ(lines[5].rfind("socket IDs:", 0), 0u) << lines[5];
      EXPECT_EQ(lines[4], "listen ok");
    } else {
      EXPECT_EQ(p->out(), "");
    }
  }
}

// The thread that bounds the process's end cannot be made at start-up:
// framehub serves all the same and ends on a console event as before.
TEST(FramehubThreadFailure, WithoutTheStartUpThreadServesAndEndsOnAnEvent) {
  qxtest::TempDir dir;
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  FaultyHub hub;
  start_with_first_client("thread=1", {}, options, &hub);
  ASSERT_FALSE(HasFailure());
  qxtest::Process* p = hub.process.get();
  ASSERT_TRUE(qxtest::send_all(hub.client.get(), frame('P', "served")));
  EXPECT_EQ(qxtest::recv_exact(hub.client.get(), kAck.size(), 10000), kAck);
  ASSERT_TRUE(p->send_signal(SIGINT));
  ASSERT_TRUE(p->wait_exit(10000)) << p->describe();
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(p->err(), "CTRL-Handler:0\n");
  EXPECT_NE(p->out().find(":served\n"), std::string::npos) << p->out();
}

struct BlockedEnd {
  const char* name;
  std::string faults;  // QX_FAULTS of the run
  bool with_stderr;    // standard error on the unread pipe too ("2>&1")
  int signal_number;   // 0: a second client connects, and its thread cannot be made
  int exit_code;
};

void PrintTo(const BlockedEnd& c, std::ostream* os) {
  *os << c.name;
}

class FramehubBlockedConsole : public ::testing::TestWithParam<BlockedEnd> {};

// Fills what room is left in the last page of the pipe whose read end is
// `fd`, so that any further write to it waits, short lines too. Writes
// through a descriptor of its own, so that the program's stays blocking.
bool fill_pipe_to_the_brim(int fd) {
  qxtest::UniqueFd writer(
      open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!writer.valid()) return false;
  for (int i = 0; i < 65536; i++) {
    if (write(writer.get(), "-", 1) != 1) return errno == EAGAIN;
  }
  return false;
}

// At the limit on threads, with a console that nobody reads: the first
// client's console lines fill the pipe, and no thread can be made after the
// first client's. A thread failure, or a console event, still ends the
// process with its code, although its own line waits on the pipe too.
TEST_P(FramehubBlockedConsole, EndsWithItsCodeAtTheThreadLimit) {
  const BlockedEnd& c = GetParam();
  qxtest::TempDir dir;
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  qxtest::UniqueFd unread(console[0]);
  qxtest::UniqueFd console_write(console[1]);
  qxtest::ProcessOptions options;
  options.cwd = dir.path();
  options.stdout_fd = console_write.get();
  if (c.with_stderr) options.stderr_fd = console_write.get();
  FaultyHub hub;
  start_with_first_client(c.faults, {}, options, &hub);
  ASSERT_FALSE(HasFailure());
  qxtest::Process* p = hub.process.get();
  console_write.reset();
  std::string frames;
  for (int i = 0; i < 100; i++) frames += frame('P', std::string(1000, 'x'));
  ASSERT_TRUE(qxtest::send_all(hub.client.get(), frames));
  const int capacity = fcntl(unread.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Lines shorter than the stream's buffer: the one whose write waits is
  // still in that buffer, where the runtime's clean-up at exit would flush it.
  // The pipe is full but for the end of its last page.
  ASSERT_TRUE(qxtest::wait_pipe_holds(unread.get(), capacity - 4095, qxtest::Deadline(15000)))
      << "the console lines never filled the pipe";
  ASSERT_TRUE(fill_pipe_to_the_brim(unread.get()));

  qxtest::UniqueFd second;
  if (c.signal_number == 0) {
    second.reset(qxtest::connect_to(hub.port));
    ASSERT_TRUE(second.valid());
  } else {
    ASSERT_TRUE(p->send_signal(c.signal_number));
  }
  ASSERT_TRUE(p->wait_exit(10000)) << "still up with its console blocked: " << p->describe();
  EXPECT_EQ(p->exit_code(), c.exit_code);
  if (!c.with_stderr && c.signal_number == 0) {
    EXPECT_EQ(p->err(), "Error creating thread -1\n");
  }
}

// The thread made at start-up and the first client's are made; the calls
// after them fail.
INSTANTIATE_TEST_SUITE_P(
    Ends, FramehubBlockedConsole,
    ::testing::Values(BlockedEnd{"ThreadFailureStdoutBlocked", "thread_after=2,thread=1", false, 0, 6},
                      BlockedEnd{"ThreadFailureBothBlocked", "thread_after=2,thread=100", true, 0, 6},
                      BlockedEnd{"ConsoleEventBothBlocked", "thread_after=2,thread=100", true, SIGINT,
                                 0}),
    [](const ::testing::TestParamInfo<BlockedEnd>& p) { return p.param.name; });

// Where the thread on which the console events are handled cannot be
// started, the console signals keep their default action and end framehub
// by it, as a console event ends a process without a handler. (SIGQUIT's
// default also dumps core, so it is left out.)
TEST(FramehubSignalThreadFailure, ConsoleSignalsEndTheProcessByTheirDefault) {
  for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    qxtest::TempDir dir;
    qxtest::ProcessOptions options;
    options.cwd = dir.path();
    FaultyHub hub;
    start_with_first_client("signal_thread=1", {"-v"}, options, &hub);
    ASSERT_FALSE(HasFailure());
    qxtest::Process* p = hub.process.get();
    ASSERT_TRUE(p->wait_for_output("listen ok\n", 20000)) << p->describe();
    ASSERT_TRUE(p->send_signal(signal_number));
    ASSERT_TRUE(p->wait_exit(10000)) << "the signal stayed pending: " << p->describe();
    EXPECT_TRUE(p->signaled());
    EXPECT_EQ(p->term_signal(), signal_number);
    EXPECT_EQ(p->out().rfind(kVerboseHead, 0), 0u) << p->out();
    EXPECT_EQ(p->err(), "");
  }
}

// True for the trace lines of a frame received and answered, which the probe
// writes, and of the start of a receive.
bool is_exchange_line(const std::string& text) {
  if (text == "SRVSOCKET::recv() start" || text == "SRVSOCKET::recv() reason=1") return true;
  for (std::string head : {"SRVSOCKET::basic_receive() ret=", "SRVSOCKET::basic_send() ret=",
                           "SRVSOCKET::recv() msg length="}) {
    if (text.rfind(head, 0) == 0 && text.compare(head.size(), 1, "-") != 0) return true;
  }
  return false;
}

// The body buffer of a frame that announces 999998 payload bytes cannot be
// had: reason -4 in the connection's trace, that connection ends unanswered,
// and the server goes on: the probe is served throughout and a large frame
// that fits is received, printed and answered afterwards.
TEST(FramehubAllocationFailure, BodyBufferRefusedEndsOnlyThatConnection) {
  qxtest::TempDir dir;
  Hub hub;
  {
    ScopedFaults faults("nothrow_new_above=500000");
    hub = start_hub(dir, "framehub_faults", {"-v"});
  }
  ASSERT_TRUE(hub.serving()) << (hub.process ? hub.process->describe() : "not started");
  const Counts idle = settled_counts(hub.process->pid());
  Probe probe(hub.port, "probe-");
  // The next connection's logger empties the shared trace file; the probe's
  // lines go on being appended between that connection's own.
  ASSERT_TRUE(probe.wait_for_acks(60, 20000)) << probe.failure();

  {
    qxtest::UniqueFd big(qxtest::connect_to(hub.port, 10000));
    ASSERT_TRUE(big.valid());
    qxtest::send_all(big.get(), frame('P', std::string(999998, 'b')), 10000);  // may be cut off
    qxtest::RecvInfo info;
    EXPECT_EQ(qxtest::recv_for(big.get(), 20000, &info), "");
    EXPECT_TRUE(info.eof || info.error != 0) << "the connection is still open";
  }
  bool ended = false;
  std::vector<std::string> trace;
  for (qxtest::Deadline d(20000); !d.expired() && !ended;) {
    trace.clear();
    for (const std::string& t : trace_texts(dir.read_file("qx_trace.log"))) {
      if (!is_exchange_line(t)) trace.push_back(t);
    }
    ended = !trace.empty() && trace.back() == "SRVSOCKET Destructor called";
    if (!ended) usleep(50 * 1000);
  }
  EXPECT_EQ(trace,
            (std::vector<std::string>{
                "SRVSOCKET::set_timeout() ms=10000",
                "SRVSOCKET::recv() ERROR: allocation receive buffer", "SRVSOCKET::recv() reason=-4",
                "SRVSOCKET::recv() msg length=-1", "SRVSOCKET Destructor called"}));

  const std::string fits(400000, 'f');
  {
    qxtest::UniqueFd next(qxtest::connect_to(hub.port, 10000));
    ASSERT_TRUE(next.valid());
    ASSERT_TRUE(qxtest::send_all(next.get(), frame('P', fits), 10000));
    EXPECT_EQ(qxtest::recv_exact(next.get(), kAck.size(), 20000), kAck);
  }
  const int before_stop = probe.acked();
  EXPECT_TRUE(probe.wait_for_acks(before_stop + 10, 20000));
  probe.stop();
  EXPECT_EQ(probe.failure(), "");

  const Counts after = wait_for_counts(hub.process->pid(), idle, 30000);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);
  // The console is read once framehub has ended, so that it is complete.
  ASSERT_NO_FATAL_FAILURE(end_hub(hub, SIGINT));
  const std::string out = hub.process->out();
  expect_probe_printed_once(out, probe);
  auto printed = printed_payloads(out);
  EXPECT_EQ(printed[fits].size(), 1u);
  EXPECT_EQ(printed.count(std::string(999998, 'b')), 0u);
}

// At -v every connection's logger keeps a copy of the trace file's name,
// "qx_trace.log" and its zero byte. Where that copy cannot be had, the
// connections are served and traced as before, and each logger closes its
// file when its connection ends: no descriptor stays behind.
TEST(FramehubAllocationFailure, TraceFileNameRefusedLeavesNoDescriptorOpen) {
  qxtest::TempDir dir;
  Hub hub;
  {
    ScopedFaults faults("nothrow_new_of=" + std::to_string(sizeof("qx_trace.log")));
    hub = start_hub(dir, "framehub_faults", {"-v"});
  }
  ASSERT_TRUE(hub.serving()) << (hub.process ? hub.process->describe() : "not started");
  const Counts idle = settled_counts(hub.process->pid());
  const int kConnections = 10;
  for (int i = 0; i < kConnections; i++) {
    qxtest::UniqueFd client(qxtest::connect_to(hub.port, 10000));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(qxtest::send_all(client.get(), frame('P', "line " + std::to_string(i)), 10000));
    EXPECT_EQ(qxtest::recv_exact(client.get(), kAck.size(), 20000), kAck);
  }
  const Counts after = wait_for_counts(hub.process->pid(), idle, 30000);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);
  const std::vector<std::string> trace = trace_texts(dir.read_file("qx_trace.log"));
  EXPECT_FALSE(trace.empty());
  // The console is read once framehub has ended, so that it is complete.
  ASSERT_NO_FATAL_FAILURE(end_hub(hub, SIGINT));
  auto printed = printed_payloads(hub.process->out());
  for (int i = 0; i < kConnections; i++) {
    EXPECT_EQ(printed["line " + std::to_string(i)].size(), 1u) << i;
  }
}

// At -v every connection builds a logger on qx_trace.log; where that file
// cannot be created the server serves as before and says nothing about it.
TEST(FramehubTraceFile, CannotBeCreatedServingGoesOnSilently) {
  qxtest::TempDir dir;
  // A folder of that name stands where the file would be (so even a user
  // who may write anywhere cannot create it), in a folder without write
  // permission.
  ASSERT_EQ(mkdir(dir.file("qx_trace.log").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  Hub hub = start_hub(dir, "framehub", {"-v"});
  ASSERT_TRUE(hub.serving()) << (hub.process ? hub.process->describe() : "not started");
  const Counts idle = settled_counts(hub.process->pid());
  Probe probe(hub.port, "probe-");
  EXPECT_TRUE(probe.wait_for_acks(50, 20000)) << probe.failure();
  probe.stop();
  EXPECT_EQ(probe.failure(), "");
  const Counts after = wait_for_counts(hub.process->pid(), idle, 30000);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);
  struct stat st;
  ASSERT_EQ(stat(dir.file("qx_trace.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The console is read once framehub has ended, so that it is complete.
  ASSERT_NO_FATAL_FAILURE(end_hub(hub, SIGINT));
  expect_probe_printed_once(hub.process->out(), probe);
  // Only the lines of a verbose run, with nothing about the trace file.
  const std::vector<std::string> known = {"ini file ",
                                          "CTRL-C handler setup",
                                          "socket ok",
                                          "bind ok to port ",
                                          "listen ok",
                                          "socket IDs:",
                                          "Thread with Id ",
                                          "in thread routine handle_request()",
                                          "Error or EOF on rw socket",
                                          "Leaving the thread handler handle_request() thread=",
                                          "thread=:"};
  for (const std::string& line : lines_of(hub.process->out())) {
    bool ok = false;
    for (const std::string& k : known) ok = ok || line.rfind(k, 0) == 0;
    EXPECT_TRUE(ok) << line;
  }
  EXPECT_EQ(hub.process->err(), "CTRL-Handler:0\n");
  chmod(dir.path().c_str(), 0755);
}

}  // namespace
}  // namespace hostile
