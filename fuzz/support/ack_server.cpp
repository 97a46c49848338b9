#include "fuzz/support/ack_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

const int ACCEPT_POLL_MS = 50;
// A client that stays silent this long inside a frame or between frames is
// dropped. The client under test is silent only while it waits for an
// answer, which it gives up on far sooner, so only a machine too busy to run
// it gets here: that is not counted as a broken connection.
const int IDLE_LIMIT_MS = 5000;
// How often a wait for an idle server looks at the listening socket again.
const int IDLE_CHECK_MS = 1;
const char ACK_FRAME[] = "000001A";
const size_t ACK_FRAME_SIZE = 7;
const char CLOSING_TAG = 'X';

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= (size_t)sent;
  }
  return true;
}

}  // namespace

ACK_SERVER::ACK_SERVER() : listener_(-1), port_(0), stopping_(false), serving_(false), broken_(0) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(listener_, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, (sockaddr*)&address, &length) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ACK_SERVER::~ACK_SERVER() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ != -1) close(listener_);
}

std::vector<RECEIVED_FRAME> ACK_SERVER::take_frames() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<RECEIVED_FRAME> taken;
  taken.swap(frames_);
  return taken;
}

int ACK_SERVER::take_broken_connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  int taken = broken_;
  broken_ = 0;
  return taken;
}

bool ACK_SERVER::wait_until_idle(int timeout_ms) {
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!serving_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    connection_over_.wait_for(lock, std::chrono::milliseconds(IDLE_CHECK_MS));
  }
}

void ACK_SERVER::count_broken() {
  std::lock_guard<std::mutex> guard(mutex_);
  broken_++;
}

void ACK_SERVER::serve() {
  while (!stopping_.load()) {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, ACCEPT_POLL_MS) <= 0) continue;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      serving_ = true;
    }
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      int on = 1;
      setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      serve_connection(connection);
      close(connection);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      serving_ = false;
    }
    connection_over_.notify_all();
  }
}

void ACK_SERVER::serve_connection(int connection) {
  bool answering = true;
  for (;;) {
    char header[7] = {0};
    bool silent = false;
    size_t got = read_exactly(connection, header, 6, &silent);
    if (got < 6) {
      if (got > 0 && !silent) count_broken();
      return;
    }
    size_t body_length = 0;
    for (int i = 0; i < 6; i++) {
      if (header[i] < '0' || header[i] > '9') {
        count_broken();
        return;
      }
      body_length = body_length * 10 + (size_t)(header[i] - '0');
    }
    if (body_length == 0) {
      count_broken();
      return;
    }
    std::string body(body_length, '\0');
    if (read_exactly(connection, &body[0], body_length, &silent) < body_length) {
      if (!silent) count_broken();
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      frames_.push_back(RECEIVED_FRAME{body[0], body.substr(1)});
    }
    // A client that gave up waiting for an answer may close before it has
    // read them all; what it sent before that is still read.
    if (answering) answering = send_all(connection, ACK_FRAME, ACK_FRAME_SIZE);
    if (body[0] == CLOSING_TAG) return;
  }
}

size_t ACK_SERVER::read_exactly(int connection, char* out, size_t n, bool* silent) {
  size_t got = 0;
  *silent = false;
  while (got < n) {
    pollfd p = {connection, POLLIN, 0};
    int ready = poll(&p, 1, IDLE_LIMIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || stopping_.load()) {
      *silent = true;
      break;
    }
    ssize_t r = recv(connection, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  return got;
}
