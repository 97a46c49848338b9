// framehub serving connections: console lines, answers, idle limit, trace
// file and the console control events, run as a process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "framesend/framesend_run.h"
#include "hub.h"
#include "support/trace_lines.h"

using qxtest::ScriptedPeer;

namespace {

// The digits of a line "<prefix><digits><suffix>", or "" for any other line.
std::string number_between(const std::string& line, const std::string& prefix,
                           const std::string& suffix) {
  if (line.size() < prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos ? digits
                                                                                       : "";
}

std::vector<std::string> without(const std::vector<std::string>& lines, const std::string& drop) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    if (l != drop) kept.push_back(l);
  }
  return kept;
}

TEST(FramehubServing, EveryFrameAnsweredAndPrintedWithItsConnectionId) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}"});
  ASSERT_TRUE(s.process && s.process->running());
  qxtest::UniqueFd a(qxtest::connect_to(s.port));
  qxtest::UniqueFd b(qxtest::connect_to(s.port));
  ASSERT_TRUE(a.valid() && b.valid());

  // Any tag is printed and answered alike; a payload prints up to a zero byte
  // and a line feed inside it splits its console line.
  const std::vector<std::pair<char, std::string>> frames_a = {
      {TAG_LINE, "alpha"}, {TAG_END, ""}, {TAG_ACK, "tagged A"},
      {'z', std::string("a\0hidden", 8)}, {TAG_LINE, "two\nlines"}};
  for (const auto& f : frames_a) {
    EXPECT_EQ(hub::exchange(a.get(), ScriptedPeer::frame(f.first, f.second)), hub::kAck);
  }
  EXPECT_EQ(hub::exchange(b.get(), ScriptedPeer::frame(TAG_LINE, "beta")), hub::kAck);
  EXPECT_EQ(hub::exchange(a.get(), ScriptedPeer::frame(TAG_LINE, "again")), hub::kAck);

  // Each line is out before its answer; the capture may still lag behind.
  s.process->wait_for_stdout_lines(8, 5000);
  std::vector<std::string> lines = hub::lines_of(s.process->out());
  ASSERT_EQ(lines.size(), 8u) << s.process->out();
  std::string id_a = number_between(lines[0], "thread=:", ":alpha");
  std::string id_b = number_between(lines[6], "thread=:", ":beta");
  ASSERT_FALSE(id_a.empty() || id_b.empty()) << s.process->out();
  EXPECT_NE(id_a, id_b);
  std::string p = "thread=:" + id_a + ":";
  EXPECT_EQ(lines, (std::vector<std::string>{p + "alpha", p, p + "tagged A", p + "a", p + "two",
                                             "lines", "thread=:" + id_b + ":beta", p + "again"}));
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

// At verbosity 1 a connection shows its whole life on the console, and its
// logger writes the SRVSOCKET trace to qx_trace.log in the current folder.
TEST(FramehubServing, VerboseConnectionShowsLifecycleAndTrace) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "listen ok\n");
  ASSERT_TRUE(s.process && s.process->running());
  size_t startup_lines = hub::lines_of(s.process->out()).size();
  {
    qxtest::UniqueFd client(qxtest::connect_to(s.port));
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(hub::exchange(client.get(), ScriptedPeer::frame(TAG_LINE, "hi")), hub::kAck);
  }
  // The main thread may report the new thread even after the thread is done.
  ASSERT_TRUE(s.process->wait_for_output("Leaving the thread handler", 10000)) << s.process->out();
  ASSERT_TRUE(s.process->wait_for_output(" created\n", 10000)) << s.process->out();
  std::vector<std::string> all = hub::lines_of(s.process->out());
  std::vector<std::string> lines(all.begin() + (long)startup_lines, all.end());
  ASSERT_EQ(lines.size(), 6u) << s.process->out();

  std::string id;
  for (const std::string& l : lines) {
    if (id.empty()) id = number_between(l, "Thread with Id ", " created");
  }
  ASSERT_FALSE(id.empty());
  // The main thread's lines and the connection thread's lines interleave in
  // no fixed order; each thread's own lines keep theirs.
  std::vector<std::string> main_lines;
  std::vector<std::string> thread_lines;
  for (const std::string& l : lines) {
    bool from_main = l.rfind("socket IDs:", 0) == 0 || l.rfind("Thread with Id ", 0) == 0;
    (from_main ? main_lines : thread_lines).push_back(l);
  }
  ASSERT_EQ(main_lines.size(), 2u) << s.process->out();
  size_t blank = main_lines[0].rfind(' ');
  EXPECT_FALSE(number_between(main_lines[0].substr(0, blank), "socket IDs:", "").empty());
  EXPECT_FALSE(number_between(main_lines[0].substr(blank), " ", "").empty());
  EXPECT_EQ(main_lines[1], "Thread with Id " + id + " created");
  EXPECT_EQ(thread_lines,
            (std::vector<std::string>{"in thread routine handle_request()", "thread=:" + id + ":hi",
                                      "Error or EOF on rw socket",
                                      "Leaving the thread handler handle_request() thread=" + id}));

  EXPECT_EQ(qxtest::trace_texts(dir.read_file("qx_trace.log")),
            (std::vector<std::string>{
                "SRVSOCKET::set_timeout() ms=10000", "SRVSOCKET::recv() start",
                "SRVSOCKET::basic_receive() ret=6", "SRVSOCKET::basic_receive() ret=3",
                "SRVSOCKET::recv() reason=1", "SRVSOCKET::recv() msg length=2",
                "SRVSOCKET::basic_send() ret=6", "SRVSOCKET::basic_send() ret=1",
                "SRVSOCKET::recv() start", "SRVSOCKET::basic_receive() ret=0",
                "SRVSOCKET::recv() reason=-1", "SRVSOCKET::recv() msg length=-1",
                "SRVSOCKET Destructor called"}));
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

// Each connection's logger empties qx_trace.log when it is made; after that
// the lines of every connection go to the end of the file, whole. A sends
// small frames, then B connects, then the two take turns, each frame answered
// before the next is sent, so every line of A's frames from then on is
// written after B's logger emptied the file. The parameter is the number of
// A's frames before B: few leave A's place in the file behind the end of B's
// lines, many beyond it.
class ConcurrentTrace : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentTrace, ConnectionsAppendWholeLinesAfterTheLastLoggerEmptiedTheFile) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "listen ok\n");
  ASSERT_TRUE(s.process && s.process->running());
  const std::string small = ScriptedPeer::frame(TAG_LINE, "abc");
  const std::string large = ScriptedPeer::frame(TAG_LINE, std::string(30000, 'b'));
  const int rounds = 20;
  qxtest::UniqueFd a(qxtest::connect_to(s.port));
  ASSERT_TRUE(a.valid());
  for (int i = 0; i < GetParam(); i++) ASSERT_EQ(hub::exchange(a.get(), small), hub::kAck);
  qxtest::UniqueFd b(qxtest::connect_to(s.port));
  ASSERT_TRUE(b.valid());
  // B's first answer comes after its logger was made.
  for (int i = 0; i < rounds; i++) {
    ASSERT_EQ(hub::exchange(b.get(), large), hub::kAck) << i;
    ASSERT_EQ(hub::exchange(a.get(), small), hub::kAck) << i;
  }
  a.reset();
  b.reset();
  std::string id_a;
  std::string id_b;
  ASSERT_TRUE(s.process->wait_for_output(":abc\n", 10000));
  ASSERT_TRUE(s.process->wait_for_output(":" + std::string(30000, 'b') + "\n", 10000));
  for (const std::string& l : hub::lines_of(s.process->out())) {
    if (id_a.empty()) id_a = number_between(l, "thread=:", ":abc");
    if (id_b.empty()) id_b = number_between(l, "thread=:", ":" + std::string(30000, 'b'));
  }
  for (const std::string& id : {id_a, id_b}) {
    ASSERT_TRUE(s.process->wait_for_output(
        "Leaving the thread handler handle_request() thread=" + id + "\n", 10000))
        << s.process->out();
  }

  const std::string file = dir.read_file("qx_trace.log");
  EXPECT_EQ(file.find('\0'), std::string::npos);
  const std::vector<std::string> texts = qxtest::trace_texts(file);
  for (const std::string& t : texts) {
    EXPECT_EQ(t.rfind("SRVSOCKET", 0), 0u) << qxtest::printable(t, 80);
  }
  auto count = [&texts](const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  };
  // B's start and both ends; A's start went with the emptied file.
  EXPECT_EQ(count("SRVSOCKET::set_timeout() ms=10000"), 1);
  EXPECT_EQ(count("SRVSOCKET Destructor called"), 2);
  EXPECT_EQ(count("SRVSOCKET::recv() msg length=3"), rounds);
  EXPECT_EQ(count("SRVSOCKET::recv() msg length=30000"), rounds);
  EXPECT_EQ(count("SRVSOCKET::recv() reason=1"), 2 * rounds);
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

INSTANTIATE_TEST_SUITE_P(FramesOfABeforeB, ConcurrentTrace, ::testing::Values(5, 60));

// Under a file-size limit the trace lines beyond it are lost, as writes that
// fail, and framehub serves on: each client's lines are printed whole, the
// second client's after the first filled qx_trace.log to the limit (each
// connection's logger empties it first).
TEST(FramehubServing, TraceBeyondTheFileSizeLimitIsLostAndServingGoesOn) {
  qxtest::TempDir dir;
  const int limit = 2000;
  qxtest::ProcessOptions options;
  options.max_file_size = limit;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "", options);
  ASSERT_TRUE(s.serving) << (s.process ? s.process->describe() : "");
  for (int client = 0; client < 2; client++) {
    SCOPED_TRACE("client " + std::to_string(client));
    std::vector<std::string> lines;
    for (int i = 0; i < 100; i++) {
      lines.push_back("client " + std::to_string(client) + " line " + std::to_string(i));
    }
    dir.write_file("lines.txt", hub::joined(lines));
    auto sent = fstest::run_framesend(
        dir, {"-host", "127.0.0.1", "-port", std::to_string(s.port), "-inp", "lines.txt"});
    EXPECT_EQ(sent->exit_code(), 0) << sent->describe();
    ASSERT_TRUE(s.process->wait_for_output(":" + lines.back() + "\n", 10000))
        << s.process->describe();
    std::string id;
    for (const std::string& l : hub::lines_of(s.process->out())) {
      if (id.empty()) id = number_between(l, "thread=:", ":" + lines.front());
    }
    ASSERT_FALSE(id.empty()) << s.process->out();
    ASSERT_TRUE(s.process->wait_for_output(
        "Leaving the thread handler handle_request() thread=" + id + "\n", 10000))
        << s.process->describe();
    std::vector<std::string> printed;
    for (const std::string& l : hub::lines_of(s.process->out())) {
      if (l.rfind("thread=:" + id + ":", 0) == 0) printed.push_back(l.substr(9 + id.size()));
    }
    lines.push_back("");  // the closing message
    EXPECT_EQ(printed, lines);
    EXPECT_EQ(dir.read_file("qx_trace.log").size(), (size_t)limit);
  }
  ASSERT_TRUE(s.process->send_signal(SIGINT));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0) << s.process->describe();
}

TEST(FramehubServing, VerbosityTwoAddsAcceptedSocketLine) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v2"}, {}, "listen ok\n");
  ASSERT_TRUE(s.process && s.process->running());
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(s.process->wait_for_output(" created\n", 10000));
  std::vector<std::string> lines = hub::lines_of(s.process->out());
  size_t at = 0;
  while (at < lines.size() && lines[at].compare(0, 7, "sockfd=") != 0) at++;
  ASSERT_LT(at + 1, lines.size()) << s.process->out();
  // "sockfd=S newsockfd=N" comes first, then "socket IDs:S N".
  size_t blank = lines[at].find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::string listening = number_between(lines[at].substr(0, blank), "sockfd=", "");
  std::string connection = number_between(lines[at].substr(blank), " newsockfd=", "");
  ASSERT_FALSE(listening.empty() || connection.empty()) << lines[at];
  EXPECT_EQ(lines[at + 1], "socket IDs:" + listening + " " + connection);
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

TEST(FramehubServing, SilentConnectionDroppedAfterAboutTwoSeconds) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v"}, {}, "listen ok\n");
  ASSERT_TRUE(s.process && s.process->running());
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  qxtest::RecvInfo early;
  EXPECT_EQ(qxtest::recv_for(client.get(), 500, &early), "");
  EXPECT_FALSE(early.eof);  // still served half a second in
  qxtest::RecvInfo info;
  EXPECT_EQ(qxtest::recv_exact(client.get(), 1, 15000, &info), "");
  EXPECT_TRUE(info.eof);
  ASSERT_TRUE(s.process->wait_for_output("Leaving the thread handler", 5000));
  // The main thread's report of the new thread is in no fixed place among
  // the connection thread's lines.
  ASSERT_TRUE(s.process->wait_for_output(" created\n", 5000)) << s.process->out();
  std::vector<std::string> lines = hub::lines_of(s.process->out());
  std::vector<std::string> thread_lines;
  for (const std::string& l : lines) {
    if (l.rfind("socket IDs:", 0) != 0 && l.rfind("Thread with Id ", 0) != 0) thread_lines.push_back(l);
  }
  ASSERT_GE(thread_lines.size(), 3u) << s.process->out();
  EXPECT_EQ(thread_lines[thread_lines.size() - 3], "in thread routine handle_request()")
      << s.process->out();
  EXPECT_EQ(thread_lines[thread_lines.size() - 2], "Error or EOF on rw socket") << s.process->out();
  EXPECT_EQ(thread_lines.back().compare(0, 51, "Leaving the thread handler handle_request() thread="),
            0);
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->wait_exit(10000));
}

struct SignalCase {
  int signal_number;
  int event;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << "signal " << c.signal_number; }

class ConsoleEvents : public ::testing::TestWithParam<SignalCase> {};

// Each event is reported on stderr and ends the process with 0; connected
// clients see their connection end.
TEST_P(ConsoleEvents, ReportedAndEndProcessWithZero) {
  const SignalCase& c = GetParam();
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}"});
  ASSERT_TRUE(s.process && s.process->running());
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(hub::exchange(client.get(), ScriptedPeer::frame(TAG_LINE, "ping")), hub::kAck);
  ASSERT_TRUE(s.process->send_signal(c.signal_number));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0);
  EXPECT_EQ(s.process->err(), "CTRL-Handler:" + std::to_string(c.event) + "\n");
  std::vector<std::string> lines = hub::lines_of(s.process->out());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(number_between(lines[0], "thread=:", ":ping").empty()) << lines[0];
  qxtest::RecvInfo info;
  EXPECT_EQ(qxtest::recv_exact(client.get(), 1, 5000, &info), "");
  EXPECT_TRUE(info.eof || info.error != 0);
}

// Starts framehub with its standard output, and its standard error too when
// `with_stderr`, on a pipe nobody reads, and fills that pipe with a console
// line longer than the pipe holds, whose write then waits. `unread` keeps the
// pipe's read end.
hub::Started start_with_blocked_console(const qxtest::TempDir& dir, bool with_stderr,
                                        qxtest::UniqueFd* unread, qxtest::UniqueFd* client) {
  int console[2];
  if (pipe2(console, O_CLOEXEC) != 0) return hub::Started();
  unread->reset(console[0]);
  qxtest::ProcessOptions options;
  options.stdout_fd = console[1];
  if (with_stderr) options.stderr_fd = console[1];
  hub::Started s = hub::start(dir, {"-port", "{port}"}, {}, "", options);
  close(console[1]);
  if (!s.process || !s.process->running()) return s;
  client->reset(qxtest::connect_to(s.port));
  EXPECT_TRUE(client->valid());
  EXPECT_TRUE(
      qxtest::send_all(client->get(), ScriptedPeer::frame(TAG_LINE, std::string(199999, 'x'))));
  const int capacity = fcntl(unread->get(), F_GETPIPE_SZ);
  EXPECT_GT(capacity, 0);
  EXPECT_TRUE(qxtest::wait_pipe_holds(unread->get(), capacity, qxtest::Deadline(15000)))
      << "the console line never filled the pipe";
  return s;
}

// A connection thread whose console line waits on a full pipe nobody reads
// holds standard output; the event still ends the process at once. With
// standard error on the same pipe ("2>&1") the handler's own line cannot be
// written either, and the process ends all the same.
TEST_P(ConsoleEvents, EndTheProcessWhileAConsoleLineIsBlocked) {
  const SignalCase& c = GetParam();
  for (bool with_stderr : {false, true}) {
    SCOPED_TRACE(with_stderr ? "standard error on the pipe too" : "standard output on the pipe");
    qxtest::TempDir dir;
    qxtest::UniqueFd unread, client;
    hub::Started s = start_with_blocked_console(dir, with_stderr, &unread, &client);
    ASSERT_TRUE(s.process && s.process->running());
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(s.process->send_signal(c.signal_number));
    if (!with_stderr) {
      EXPECT_TRUE(
          s.process->wait_for_stderr("CTRL-Handler:" + std::to_string(c.event) + "\n", 10000));
    }
    ASSERT_TRUE(s.process->wait_exit(10000))
        << "still up with its console blocked: " << s.process->describe();
    EXPECT_EQ(s.process->exit_code(), 0);
  }
}

// A console signal that framehub was started with ignored (as nohup starts
// it with SIGHUP) stays ignored; the others still end it.
TEST(FramehubConsoleEvents, SignalIgnoredAtStartStaysIgnored) {
  qxtest::TempDir dir;
  qxtest::ProcessOptions options;
  options.ignored_signals = {SIGHUP};
  hub::Started s = hub::start(dir, {"-port", "{port}"}, {}, "", options);
  ASSERT_TRUE(s.process && s.process->running());
  ASSERT_TRUE(s.process->send_signal(SIGHUP));
  qxtest::UniqueFd client(qxtest::connect_to(s.port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(hub::exchange(client.get(), ScriptedPeer::frame(TAG_LINE, "after")), hub::kAck);
  ASSERT_TRUE(s.process->send_signal(SIGTERM));
  ASSERT_TRUE(s.process->wait_exit(10000)) << s.process->describe();
  EXPECT_EQ(s.process->exit_code(), 0);
  EXPECT_EQ(s.process->err(), "CTRL-Handler:6\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleEvents,
                         ::testing::Values(SignalCase{SIGINT, 0}, SignalCase{SIGQUIT, 1},
                                           SignalCase{SIGHUP, 2}, SignalCase{SIGTERM, 6}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                           return "Event" + std::to_string(p.param.event);
                         });

TEST(FramehubShutdown, VerbosityTwoShowsCloseLines) {
  qxtest::TempDir dir;
  hub::Started s = hub::start(dir, {"-port", "{port}", "-v2"}, {}, "listen ok\n");
  ASSERT_TRUE(s.process && s.process->running());
  std::string before = s.process->out();
  ASSERT_TRUE(s.process->send_signal(SIGQUIT));
  ASSERT_TRUE(s.process->wait_exit(10000));
  EXPECT_EQ(s.process->exit_code(), 0);
  EXPECT_EQ(s.process->err(), "CTRL-Handler:1\n");
  std::string out = s.process->out();
  // Between them, a pending accept may fail at once and report it.
  EXPECT_EQ(out.substr(0, before.size()), before);
  std::string tail = out.substr(before.size());
  EXPECT_EQ(without(hub::lines_of(tail), "accept() timeout"),
            (std::vector<std::string>{"close_everything()", "leaving close_everything()"}))
      << tail;
  EXPECT_EQ(tail.back(), '\n');
}

}  // namespace
