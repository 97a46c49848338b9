// SRVSOCKET's object, listening socket set-up, accept and teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_seams.h"
#include "server_socket/srvsocket.h"
#include "socket_probe.h"
#include "support/net.h"
#include "support/scripted_peer.h"
#include "support/tempdir.h"
#include "support/trace_lines.h"

namespace {

// A listening SRVSOCKET with its trace in a private folder.
class SrvsocketSetup : public ::testing::Test {
 protected:
  // Each test gets a fresh SRVSOCKET; set_trace takes ownership of the logger, which writes into
  // the test's private folder.
  void SetUp() override {
    socket_ = new SRVSOCKET();
    socket_->set_trace(new TRACE_LOG(dir_.file("trace.log").c_str()));
  }
  void TearDown() override { delete socket_; }
  std::vector<std::string> trace() const {
    return qxtest::trace_texts(dir_.read_file("trace.log"));
  }
  // Drops what the trace holds so far.
  size_t mark() const { return trace().size(); }
  // from is clamped to the trace's size, so a mark beyond the end gives an empty result instead of
  // invalid iterators.
  std::vector<std::string> trace_since(size_t from) const {
    std::vector<std::string> all = trace();
    return std::vector<std::string>(all.begin() + (long)std::min(from, all.size()), all.end());
  }

  qxtest::TempDir dir_;
  SRVSOCKET* socket_ = nullptr;
};

TEST_F(SrvsocketSetup, FreshObjectHasNoSocketAndZeroAddress) {
  EXPECT_EQ(socket_->listen_sockfd, -1);
  EXPECT_EQ(socket_->newsockfd, -1);
  EXPECT_EQ(socket_->protocol, 6);
  EXPECT_EQ(socket_->timeout_ms, 1000);
  EXPECT_EQ(socket_->port, -1);
  EXPECT_STREQ(socket_->log_file_name, ".\\srvsocket.log");
  EXPECT_EQ(socket_->check_sockets(), -1);
  char text[16];
  // The address text is always 15 characters, zero-padded dotted quads, so the buffer needs 16
  // bytes for the terminator.
  EXPECT_EQ(socket_->format_ip_address(text, sizeof(text)), 15);
  EXPECT_STREQ(text, "000.000.000.000");
  // 17 and 6 are the UDP and TCP protocol numbers; the two-argument constructor, which attaches
  // existing handles, leaves protocol at 0.
  EXPECT_EQ(SRVSOCKET(1).protocol, 17);
  EXPECT_EQ(SRVSOCKET(0).protocol, 6);
  EXPECT_EQ(SRVSOCKET(3, 4).protocol, 0);
}

TEST_F(SrvsocketSetup, OpenListenAcceptServeOneClient) {
  // Port 0 lets the system pick a free port; the port field keeps the 0 it was given, so later
  // lines read the real port with probe::local_port.
  ASSERT_EQ(socket_->open(0), 0);
  int listening = socket_->listen_sockfd;
  ASSERT_GE(listening, 0);
  EXPECT_EQ(socket_->port, 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "SRVSOCKET::open() listening socket ok", "SRVSOCKET::open() bind call OK",
                         "SRVSOCKET::open(): bind ok to port 0",
                         "SRVSOCKET::open() listen socket=" + std::to_string(listening),
                         "SRVSOCKET::open() ret=0"}));
  char text[16];
  EXPECT_EQ(socket_->format_ip_address(text, sizeof(text)), 15);
  EXPECT_STREQ(text, "000.000.000.000");

  // Trace lines written so far are skipped so the next check sees only listen and accept.
  size_t from = mark();
  EXPECT_EQ(socket_->listen(), 0);
  EXPECT_EQ(socket_->check_sockets(), -1);
  qxtest::UniqueFd client(qxtest::connect_to(probe::local_port(listening)));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(socket_->accept(), 0);
  EXPECT_EQ(socket_->check_sockets(), 0);
  // The accepted connection has TCP_NODELAY switched on.
  EXPECT_EQ(probe::no_delay(socket_->newsockfd), 1);
  EXPECT_EQ(trace_since(from),
            (std::vector<std::string>{
                "SRVSOCKET::listen() start listen_sockfd=" + std::to_string(listening),
                "SRVSOCKET::listen() ret=0",
                "entering SRVSOCKET::accept() listen_sockfd=" + std::to_string(listening),
                "SRVSOCKET::accept() ret=0"}));

  MESSAGE ack(TAG_ACK, "");
  EXPECT_EQ(socket_->send(&ack, 0), 7);
  EXPECT_EQ(qxtest::recv_exact(client.get(), 7, 3000), "000001A");

  // Closing twice returns 0 both times; close also resets listen_sockfd to -1 and releases the
  // handle.
  EXPECT_EQ(socket_->close_connection(), 0);
  EXPECT_EQ(socket_->check_sockets(), -1);
  EXPECT_EQ(socket_->close_connection(), 0);
  EXPECT_EQ(socket_->close(), 0);
  EXPECT_EQ(socket_->close(), 0);
  EXPECT_EQ(socket_->listen_sockfd, -1);
  EXPECT_FALSE(probe::fd_is_open(listening));
}

TEST_F(SrvsocketSetup, NegativePortIsRefused) {
  EXPECT_EQ(socket_->open(-1), -1);
  EXPECT_EQ(socket_->listen_sockfd, -1);
  // A refused port leaves the port field at its initial -1.
  EXPECT_EQ(socket_->port, -1);
  EXPECT_EQ(trace(), (std::vector<std::string>{"ERROR SRVSOCKET::open(): port number < 0",
                                               "SRVSOCKET::open() ret=-1"}));
}

// open keeps only the low 16 bits of the port, so port + 65536 binds to port; up to five attempts
// cover a free port being taken before the bind.
TEST_F(SrvsocketSetup, PortAbove65535BindsItsLow16Bits) {
  int port = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    port = qxtest::free_tcp_port();
    ASSERT_GT(port, 0);
    if (socket_->open(port + 65536) == 0) break;
    port = 0;
  }
  ASSERT_GT(port, 0);
  EXPECT_EQ(probe::local_port(socket_->listen_sockfd), port);
  // The bind line is third from last (before the listen socket and ret lines) and shows the number
  // as passed, not the bound one.
  EXPECT_TRUE(
      (trace().size() >= 3) &&
      trace()[trace().size() - 3] == "SRVSOCKET::open(): bind ok to port " + std::to_string(port + 65536));
}

TEST_F(SrvsocketSetup, BindOnPortInUseFailsAndClosesBoth) {
  qxtest::ScriptedPeer holder;
  ASSERT_TRUE(holder.listening());
  // The holder already listens on this port, so the bind fails with -3 and both socket fields stay
  // -1.
  EXPECT_EQ(socket_->open(holder.port()), -3);
  EXPECT_EQ(socket_->listen_sockfd, -1);
  EXPECT_EQ(socket_->newsockfd, -1);
  EXPECT_EQ(trace(), (std::vector<std::string>{"SRVSOCKET::open() listening socket ok",
                                               "SRVSOCKET::open() bind call fails",
                                               "SRVSOCKET::open() ret=-3"}));
}

// open and accept close a socket they replace.
TEST_F(SrvsocketSetup, ReplacedHandlesAreClosed) {
  ASSERT_EQ(socket_->open(0), 0);
  int first = socket_->listen_sockfd;
  ASSERT_EQ(socket_->open(0), 0);
  // The second open closes the first listening socket, and the new one may get the same handle
  // number, hence either outcome.
  EXPECT_TRUE(socket_->listen_sockfd == first || !probe::fd_is_open(first));
  ASSERT_EQ(socket_->listen(), 0);
  int port = probe::local_port(socket_->listen_sockfd);
  qxtest::UniqueFd one(qxtest::connect_to(port));
  qxtest::UniqueFd two(qxtest::connect_to(port));
  ASSERT_TRUE(one.valid() && two.valid());
  ASSERT_EQ(socket_->accept(), 0);
  ASSERT_EQ(socket_->accept(), 0);
  qxtest::RecvInfo info;
  // An empty read that ends in EOF shows the first connection was closed.
  EXPECT_EQ(qxtest::recv_exact(one.get(), 1, 3000, &info), "");
  EXPECT_TRUE(info.eof);  // the first connection was closed by the second accept
}

TEST_F(SrvsocketSetup, ListenWithoutSocketReportsWinsockError) {
  // 10038 is the WinSock "not a socket" code, reported because no listening socket exists yet.
  EXPECT_EQ(socket_->listen(), -5);
  EXPECT_EQ(trace(), (std::vector<std::string>{"SRVSOCKET::listen() start listen_sockfd=-1",
                                               "SRVSOCKET::listen() WSA error=10038",
                                               "SRVSOCKET::listen() call fails",
                                               "SRVSOCKET::listen() ret=-5"}));
}

TEST_F(SrvsocketSetup, FailedAcceptReturnsMinus1) {
  EXPECT_EQ(socket_->accept(), -1);
  EXPECT_EQ(socket_->newsockfd, -1);
  // The -1 handle is printed as an unsigned 32-bit value in this line.
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "entering SRVSOCKET::accept() listen_sockfd=4294967295",
                         "SRVSOCKET::accept() ret=-1"}));
}

TEST_F(SrvsocketSetup, FormatIpAddressChecksItsBuffer) {
  char text[16] = "untouched";
  EXPECT_EQ(socket_->format_ip_address(nullptr, 16), -1);
  // A buffer of 15 bytes is refused with -2 and left as an empty string; a null buffer gives -1.
  EXPECT_EQ(socket_->format_ip_address(text, 15), -2);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(socket_->format_ip_address(text, 16), 15);
  EXPECT_STREQ(text, "000.000.000.000");
}

TEST_F(SrvsocketSetup, SetTimeoutKeepsWholeSeconds) {
  qxtest::ScriptedPeer peer;
  ASSERT_TRUE(peer.listening());
  struct Case {
    int ms;
    long applied_ms;
  };
  // timeout_ms keeps the value as given, but only whole seconds reach the socket: 1999 ms applies
  // 1000, 999 applies 0.
  for (Case c : {Case{10000, 10000}, Case{1999, 1000}, Case{999, 0}}) {
    qxtest::UniqueFd fd(qxtest::connect_to(peer.port()));
    ASSERT_TRUE(fd.valid());
    // The attached object uses the connected fd as its connection and has no listening socket.
    SRVSOCKET attached(-1, fd.get());
    TRACE_LOG* log = new TRACE_LOG(dir_.file("timeout.log").c_str());
    attached.set_trace(log, 1);
    attached.set_timeout(c.ms);
    EXPECT_EQ(attached.timeout_ms, c.ms);
    EXPECT_EQ(probe::receive_timeout_ms(fd.get()), c.applied_ms) << c.ms;
    EXPECT_EQ(qxtest::trace_texts(dir_.read_file("timeout.log")),
              std::vector<std::string>{"SRVSOCKET::set_timeout() ms=" + std::to_string(c.ms)});
  }
}

TEST_F(SrvsocketSetup, SetTraceLevelsAndReplacement) {
  SRVSOCKET s(-1, -1);
  // A null logger gives trace level 0; a logger passed without a level gets level 1.
  s.set_trace(nullptr);
  EXPECT_EQ(s.trace_level, 0);
  TRACE_LOG* first = new TRACE_LOG(dir_.file("first.log").c_str());
  int first_fd = first->fd;
  s.set_trace(first);
  EXPECT_EQ(s.trace_level, 1);
  TRACE_LOG* second = new TRACE_LOG(dir_.file("second.log").c_str());
  s.set_trace(second, 0);  // the first logger is deleted, its file closed
  EXPECT_EQ(s.trace_level, 0);
  EXPECT_FALSE(probe::fd_is_open(first_fd));
  // Passing the logger already held does not delete it; it stays attached and keeps receiving
  // lines.
  s.set_trace(second, 0);  // the same logger again stays attached
  // Error and ret lines of open are written even at level 0.
  EXPECT_EQ(s.open(-1), -1);  // level 0 still writes the lines
  EXPECT_EQ(qxtest::trace_texts(dir_.read_file("second.log")),
            (std::vector<std::string>{"ERROR SRVSOCKET::open(): port number < 0",
                                      "SRVSOCKET::open() ret=-1"}));
}

TEST_F(SrvsocketSetup, AttachedObjectLeavesSocketsAndWinsockAlone) {
  ASSERT_EQ(socket_->open(0), 0);
  ASSERT_EQ(socket_->listen(), 0);
  int listening = socket_->listen_sockfd;
  qxtest::UniqueFd client(qxtest::connect_to(probe::local_port(listening)));
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(socket_->accept(), 0);
  int connection = socket_->newsockfd;

  int cleanups = platform_test::wsacleanup_calls();
  // Built around existing handles, this object does not own them: its destructor leaves both
  // sockets open and skips WSACleanup, but deletes its logger.
  SRVSOCKET* attached = new SRVSOCKET(listening, connection);
  TRACE_LOG* log = new TRACE_LOG(dir_.file("attached.log").c_str());
  int log_fd = log->fd;
  attached->set_trace(log, 1);
  delete attached;
  EXPECT_TRUE(probe::fd_is_open(listening));
  EXPECT_TRUE(probe::fd_is_open(connection));
  EXPECT_FALSE(probe::fd_is_open(log_fd));  // the logger went with the object
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups);
  EXPECT_EQ(qxtest::trace_texts(dir_.read_file("attached.log")),
            std::vector<std::string>{"SRVSOCKET Destructor called"});
}

TEST_F(SrvsocketSetup, ListeningObjectClosesBothAndCleansUpOnce) {
  int startups = platform_test::wsastartup_calls();
  int cleanups = platform_test::wsacleanup_calls();
  SRVSOCKET* own = new SRVSOCKET();
  // The default constructor starts WinSock once and records it in wsa_started; the destructor then
  // closes both sockets and calls WSACleanup once.
  EXPECT_EQ(own->wsa_started, 1);
  EXPECT_EQ(platform_test::wsastartup_calls(), startups + 1);
  ASSERT_EQ(own->open(0), 0);
  ASSERT_EQ(own->listen(), 0);
  int listening = own->listen_sockfd;
  qxtest::UniqueFd client(qxtest::connect_to(probe::local_port(listening)));
  ASSERT_EQ(own->accept(), 0);
  int connection = own->newsockfd;
  delete own;
  EXPECT_FALSE(probe::fd_is_open(listening));
  EXPECT_FALSE(probe::fd_is_open(connection));
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups + 1);
}

TEST_F(SrvsocketSetup, FailedWinsockStartupIsNotCleanedUp) {
  int cleanups = platform_test::wsacleanup_calls();
  // A forced WSAStartup failure, switched off again at once, leaves wsa_started at 0, so the
  // destructor makes no cleanup call.
  platform_test::fail_wsastartup(1);
  SRVSOCKET* own = new SRVSOCKET();
  platform_test::fail_wsastartup(0);
  EXPECT_EQ(own->wsa_started, 0);
  delete own;
  EXPECT_EQ(platform_test::wsacleanup_calls(), cleanups);
}

}  // namespace
