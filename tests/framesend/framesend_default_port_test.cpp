// framesend with its defaults: the local machine (the empty host name) on
// port 17777, against a listener that records and never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "framesend_run.h"

namespace {

using namespace fstest;

// The address framesend's default host reaches: the last address of the
// machine's own name in the name service's order, or 127.0.0.1 when the name
// resolves to none.
in_addr_t default_host_address() {
  char name[256] = "";
  if (gethostname(name, sizeof(name) - 1) != 0) return htonl(INADDR_LOOPBACK);
  hostent* host = ::gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    return htonl(INADDR_LOOPBACK);
  }
  int last = 0;
  while (host->h_addr_list[last + 1] != nullptr) last++;
  in_addr_t address;
  memcpy(&address, host->h_addr_list[last], sizeof(address));
  return address;
}

// A listener on the default host's address and `port` that records what one
// client sends and never answers.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = default_host_address();
    if (::bind(fd_, (sockaddr*)&a, sizeof(a)) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  // Accepts one client and reads until it hangs up, within `ms`.
  std::string record(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    qxtest::UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return "";
    return qxtest::recv_for(client.get(), ms);
  }

 private:
  int fd_ = -1;
};

TEST(FramesendDefaults, LocalMachinePort17777AndNoAnswersNeeded) {
  SilentListener listener(17777);
  ASSERT_TRUE(listener.valid()) << "port 17777 is taken";
  qxtest::TempDir dir;
  dir.write_file("in.txt", "a\nbc\n");
  auto p = start_framesend(dir, {"-inp", "in.txt"});
  // Every answer is waited for in vain, about half a second each.
  EXPECT_EQ(listener.record(15000), "000002Pa000003Pbc000001X");
  ASSERT_TRUE(p->wait_exit(15000)) << p->describe();
  EXPECT_EQ(p->exit_code(), 0);
  expect_sent_console(*p, "in.txt", 2);
}

}  // namespace
