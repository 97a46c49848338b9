/*
 * Tests the Winsock and Win32 layer declared in platform/win32.h by calling it directly on a POSIX
 * system: wsprintfA formatting, loopback sockets built with the layer's own calls, select on a
 * descriptor above 1023, Winsock error numbers, gethostbyname with answers planted through the
 * test seams, threads and critical sections, text-mode files and the shared line reader, and
 * console-control events. Console control is checked by starting the separate probe program and
 * signalling it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/test_seams.h"
#include "platform/win32.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

TEST(Wsprintf, FormatsAsOnTheTarget) {
  char out[2048];
  struct {
    // A string, not a pointer, because every case writes the same out buffer; each case's text is
    // copied before the next call overwrites it.
    std::string got;
    const char* want;
  } cases[] = {
      {(wsprintfA(out, "%d|%u", -5, 4294967295u), out), "-5|4294967295"},
      {(wsprintfA(out, "%ld", 4294967295L), out), "-1"},  // long is 32 bits
      {(wsprintfA(out, "%lu", 4294967296UL + 7), out), "7"},
      {(wsprintfA(out, "%08lx", 255UL), out), "000000ff"},
      {(wsprintfA(out, "%06lu", 4UL), out), "000004"},
      {(wsprintfA(out, "%c0%dlu", '%', 6), out), "%06lu"},
      {(wsprintfA(out, "%0d.%0d", 10u, 0u), out), "10.0"},
      {(wsprintfA(out, "[%c]", 'x'), out), "[x]"},
      {(wsprintfA(out, "%s=%d", "a", 1), out), "a=1"},
      {(wsprintfA(out, "100%%"), out), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  std::string big(3000, 'b');
  EXPECT_EQ(wsprintfA(out, "%s", big.c_str()), 1023);  // bounded to 1024 with the zero
  // The zero byte sits at index 1023, well inside the 2048-byte buffer.
  EXPECT_EQ(strlen(out), 1023u);
}

// A connected pair of loopback TCP sockets made with the layer's own calls.
struct Pair {
  // Each handle starts as INVALID_SOCKET. The destructor closes only the handles that are not
  // negative, and tests treat a negative server as a failed setup.
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  SOCKET listener = INVALID_SOCKET;
  Pair() {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    // Up to 20 ports are tried, because a port from free_tcp_port may be taken by the time bind
    // runs. The loop ends once accept has given a server handle.
    for (int attempt = 0; attempt < 20 && server == INVALID_SOCKET; attempt++) {
      int port = qxtest::free_tcp_port();
      listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a;
      memset(&a, 0, sizeof(a));
      a.sin_family = AF_INET;
      a.sin_port = htons((u_short)port);
      a.sin_addr.s_addr = inet_addr("127.0.0.1");
      // When bind or listen fails, this listener is closed and the next attempt takes a new port.
      if (bind(listener, (sockaddr*)&a, sizeof(a)) != 0 || listen(listener, 5) != 0) {
        closesocket(listener);
        continue;
      }
      client = socket(AF_INET, SOCK_STREAM, 0);
      // A loopback connect completes through the listen queue, so the blocking accept that follows
      // returns at once.
      if (connect(client, (sockaddr*)&a, sizeof(a)) == 0) server = accept(listener, nullptr, nullptr);
    }
  }
  ~Pair() {
    if (client >= 0) closesocket(client);
    if (server >= 0) closesocket(server);
    if (listener >= 0) closesocket(listener);
    WSACleanup();
  }
};

// Returns 1 when s is readable within ms, 0 on a time-out and -1 when select fails. The time is
// split into seconds and microseconds, so 2000 gives {2, 0} and 20 gives {0, 20000}.
int readable(SOCKET s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // The count is 64 even for handle 2000, and the test expects that call to work.
  int r = select(64, &set, nullptr, nullptr, &tv);
  return r < 0 ? -1 : FD_ISSET(s, &set);
}

TEST(Select, HandlesAbove1023WorkAndAClosedPeerReadsAsReadable) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // The limit is raised to 2100 only where the hard limit allows it, so that dup2 can place a
  // descriptor at 2000.
  if (limit.rlim_cur < 2100 && limit.rlim_max >= 2100) {
    limit.rlim_cur = 2100;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Pair p;
  ASSERT_GE(p.server, 0);
  // Puts a second descriptor for the server end at 2000, above the 1023 that a plain POSIX fd_set
  // covers.
  SOCKET high = dup2(p.server, 2000);
  ASSERT_EQ(high, 2000);

  // Nothing has been sent yet, so a 20 ms poll ends with 0.
  EXPECT_EQ(readable(high, 20), 0);
  ASSERT_EQ(send(p.client, "x", 1, 0), 1);
  EXPECT_EQ(readable(high, 2000), 1);
  char c;
  EXPECT_EQ(recv(high, &c, 1, 0), 1);
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  EXPECT_EQ(readable(high, 2000), 1);  // the close reads as readable
  // A receive of 0 is the orderly end that follows the peer's close.
  EXPECT_EQ(recv(high, &c, 1, 0), 0);
  // Only the duplicate is closed here; p.server is still closed by Pair's destructor.
  closesocket(high);
}

TEST(Select, InvalidHandleFailsAtOnce) {
  WSADATA data;
  WSAStartup(MAKEWORD(1, 1), &data);
  // The socket is closed before use, so its handle is no longer a socket.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  closesocket(s);
  EXPECT_EQ(readable(s, 5000), -1);  // no wait for the time-out
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(readable(-1, 5000), -1);
  WSACleanup();
}

TEST(Winsock, ErrorsAreWinsockNumbers) {
  Pair p;
  ASSERT_GE(p.server, 0);
  char buffer[8];
  // A negative handle gives the Winsock number, not a POSIX errno.
  EXPECT_EQ(recv(-1, buffer, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // A receive time-out given in milliseconds ends the receive with 10060.
  DWORD ms = 200;
  EXPECT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof(ms)), 0);
  // The client sends nothing, so this receive can only end through the 200 ms time-out.
  EXPECT_EQ(recv(p.server, buffer, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

  // An option this layer does not know is refused, not passed on.
  int one = 1;
  EXPECT_EQ(setsockopt(p.server, 0, 1, (const char*)&one, sizeof(one)), SOCKET_ERROR);

  // Sending to a peer that reset the connection fails without SIGPIPE.
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  int r = 0;
  // The first sends after the peer's close can still succeed while the reset is under way. Up to
  // 100 sends, 5 ms apart, run until one fails, and the comma operator runs Sleep after each send.
  for (int i = 0; i < 100 && r >= 0; i++) r = send(p.server, "data", 4, 0), Sleep(5);
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  // A fresh port with nothing listening on it, so the connect is expected to be refused.
  a.sin_port = htons((u_short)qxtest::free_tcp_port());
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  EXPECT_EQ(connect(s, (sockaddr*)&a, sizeof(a)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);
}

std::vector<uint32_t> addresses_of(const hostent* h) {
  std::vector<uint32_t> all;
  // Walks the list up to its null entry, reading each entry as an in_addr.
  for (char** a = h->h_addr_list; *a != nullptr; a++) all.push_back(((in_addr*)*a)->s_addr);
  return all;
}

TEST(Winsock, EmptyNameIsTheLocalMachineAndDottedTextNeedsNoLookup) {
  // The machine's own name with the addresses that name has, or the loopback
  // address alone when it has none.
  char own[256] = "";
  // Passing one byte less than the buffer keeps the last byte zero, so own stays terminated even
  // when the name fills the buffer.
  ASSERT_EQ(::gethostname(own, sizeof(own) - 1), 0);
  hostent* h = gethostbyname(own);
  std::vector<uint32_t> expected = h != nullptr && h->h_addr_list[0] != nullptr
                                       ? addresses_of(h)
                                       : std::vector<uint32_t>{(uint32_t)inet_addr("127.0.0.1")};
  h = gethostbyname("");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, own);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(addresses_of(h), expected);
  // Dotted text gives exactly one address, and the list ends after it.
  h = gethostbyname("10.1.2.3");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(((in_addr*)h->h_addr_list[0])->s_addr, inet_addr("10.1.2.3"));
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
}

// A host's record holds at most 64 addresses: a longer list keeps its first 63
// and its last, since callers connect to the last one. Its name is cut to 255
// characters.
TEST(Winsock, HostRecordKeepsTheFirstAddressesAndTheLastAndCutsTheName) {
  for (uint32_t count : {64u, 65u, 100u}) {
    std::vector<uint32_t> given;
    // Network order, so the values compare directly with s_addr.
    for (uint32_t i = 1; i <= count; i++) given.push_back(htonl(0x0a000000 + i));
    platform_test::answer_host("many.test", given);
    std::vector<uint32_t> kept(given.begin(), given.begin() + 63);
    kept.push_back(given.back());
    hostent* h = gethostbyname("many.test");
    ASSERT_NE(h, nullptr) << count;
    EXPECT_EQ(addresses_of(h), kept) << count << " addresses";
  }
  // A name of exactly 255 characters comes back whole, while one of 300 comes back as its first
  // 255.
  for (size_t length : {255, 300}) {
    const std::string name(length, 'n');
    platform_test::answer_host(name, {htonl(0x7f000001)});
    hostent* h = gethostbyname(name.c_str());
    ASSERT_NE(h, nullptr) << length;
    EXPECT_EQ(std::string(h->h_name), name.substr(0, 255)) << length << " characters";
  }
  // Removes the answers planted through answer_host.
  platform_test::clear_answers();
}

DWORD WINAPI report_id(LPVOID parameter) {
  *static_cast<std::atomic<DWORD>*>(parameter) = GetCurrentThreadId();
  ExitThread(0);
}

TEST(Threads, CreatorKnowsTheIdTheThreadSees) {
  std::atomic<DWORD> seen{0};
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, report_id, &seen, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  // Closing the handle does not end the thread. The loop below polls for up to about a second for
  // the id it stores.
  CloseHandle(h);
  for (int i = 0; i < 500 && seen == 0; i++) Sleep(2);
  EXPECT_EQ(seen, id);

  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // The owning thread enters twice and must leave twice; a lock without recursion would block at
  // the second enter.
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // recursive
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(TextFiles, WritingAddsCrAndReadingDropsCrAndStopsAtCtrlZ) {
  qxtest::TempDir dir;
  std::string name = dir.file("text.txt");
  // In _O_TEXT mode each written line feed reaches the file as CR LF, while _write still reports
  // the 4 bytes it was given.
  int fd = _sopen(name.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_write(fd, "a\nb\n", 4), 4);
  _close(fd);
  EXPECT_EQ(dir.read_file("text.txt"), "a\r\nb\r\n");

  // The literal is split after \x1a so that the hex escape does not swallow the a that follows.
  dir.write_file("in.txt", std::string("x\r\ny\rz\n\r\r\nlast\x1a" "after\n", 20));
  FILE* f = _fsopen(dir.file("in.txt").c_str(), "r", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  char line[16];
  std::string got;
  while (fgets(line, sizeof(line), f) != nullptr) got += std::string("[") + line + "]";
  fclose(f);
  // Every CR is dropped, whether it comes before a line feed or stands alone ("y\rz" gives "yz").
  // Reading stops at Ctrl-Z, so "last" comes without a line feed and "after" is never read.
  EXPECT_EQ(got, "[x\n][yz\n][\n][last]");
  EXPECT_EQ(_fsopen(dir.file("missing.txt").c_str(), "r", _SH_DENYNO), nullptr);
  // A folder is no file: opening it for reading fails as on Windows.
  EXPECT_EQ(_fsopen(dir.path().c_str(), "r", _SH_DENYNO), nullptr);
  EXPECT_EQ(_sopen(dir.path().c_str(), _O_RDONLY | _O_TEXT, _SH_DENYNO, 0), -1);

  // In binary mode every byte comes as it is.
  f = _fsopen(dir.file("in.txt").c_str(), "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  char raw[32];
  // The 32-byte buffer is larger than the file, so one fread returns it all, CRs and Ctrl-Z
  // included.
  size_t n = fread(raw, 1, sizeof(raw), f);
  fclose(f);
  EXPECT_EQ(std::string(raw, n), dir.read_file("in.txt"));
}

TEST(TextFiles, EachDescriptorKeepsItsModeWhenHigherOnesOpen) {
  qxtest::TempDir dir;
  auto open_file = [&](const char* name, int mode) {
    return _sopen(dir.file(name).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | mode, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE);
  };
  int low_text = open_file("low.txt", _O_TEXT);
  int low_binary = open_file("low.bin", _O_BINARY);
  ASSERT_GE(low_text, 0);
  ASSERT_GE(low_binary, 0);
  std::vector<int> taken;  // pushes the next descriptors up by some hundreds
  for (int i = 0; i < 400; i++) taken.push_back(open("/dev/null", O_RDONLY));
  int high_text = open_file("high.txt", _O_TEXT);
  for (int fd : taken) close(fd);
  // Above 300 shows the file was opened after the taken descriptors. Closing them afterwards does
  // not change the number it holds.
  ASSERT_GT(high_text, 300);
  for (int fd : {low_text, low_binary, high_text}) {
    EXPECT_EQ(_write(fd, "a\n", 2), 2);
    _close(fd);
  }
  EXPECT_EQ(dir.read_file("low.txt"), "a\r\n");
  EXPECT_EQ(dir.read_file("low.bin"), "a\n");
  EXPECT_EQ(dir.read_file("high.txt"), "a\r\n");
}

// The programs' own reading, the same on every system: pieces of at most
// size-1 bytes up to a line feed, carriage returns not counted, zero bytes
// counted, the end at a Ctrl-Z from then on.
TEST(TextFiles, LineReaderDropsEveryCrAndEndsAtCtrlZ) {
  qxtest::TempDir dir;
  // With room for 4 bytes, this gives "a\0b\n" (the zero counted), "abcd" (its CRs not counted),
  // then "\n" alone, "z\n", "1234", and "567", which ends at Ctrl-Z.
  dir.write_file("in.txt", std::string("a\0b\n", 4) + "ab\rcd\r\n\rz\n1234\r567\r\x1a" + "after\n");
  FILE* f = open_text_file(dir.file("in.txt").c_str());
  ASSERT_NE(f, nullptr);
  char line[5];
  std::vector<std::string> pieces;
  std::vector<bool> at_end;
  for (int n; (n = read_text_line(f, line, sizeof(line))) > 0;) {
    // Each piece is zero-terminated at index n.
    EXPECT_EQ(line[n], '\0');
    pieces.push_back(std::string(line, n));
    at_end.push_back(text_file_at_end(f));
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{std::string("a\0b\n", 4), "abcd", "\n", "z\n", "1234",
                                              "567"}));
  // The end shows only after "567", the piece that reached Ctrl-Z.
  EXPECT_EQ(at_end, (std::vector<bool>{false, false, false, false, false, true}));
  // After Ctrl-Z the reader gives 0, although "after\n" is still in the file.
  EXPECT_EQ(read_text_line(f, line, sizeof(line)), 0);
  EXPECT_TRUE(text_file_at_end(f));
  fclose(f);
  EXPECT_EQ(open_text_file(dir.file("missing.txt").c_str()), nullptr);
  EXPECT_EQ(open_text_file(nullptr), nullptr);
}

TEST(ConsoleControl, EachSignalCallsTheHandlerWithItsEventNumber) {
  const struct {
    int signal_number;
    const char* event;
  } cases[] = {{SIGINT, "event=0\n"}, {SIGQUIT, "event=1\n"}, {SIGHUP, "event=2\n"},
               {SIGTERM, "event=6\n"}};
  for (const auto& c : cases) {
    qxtest::Process probe({QX_CTRL_PROBE});
    // Waiting for "ready" ensures the handler is installed before the signal is sent.
    ASSERT_TRUE(probe.wait_for_output("ready", 5000));
    probe.send_signal(c.signal_number);
    ASSERT_TRUE(probe.wait_exit(5000));
    // The probe's handler ends the process with 0, not with the 3 of its own time-out path.
    EXPECT_EQ(probe.exit_code(), 0);
    EXPECT_EQ(probe.err(), c.event);
    // The process ends at once: what is still buffered is lost.
    EXPECT_EQ(probe.out(), "ready\n");
  }
}

}  // namespace
