#include "fuzz/support/ack_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int ACCEPT_POLL_MS = 50;
// A client that stays silent this long inside a frame or between frames is
// dropped; the client under test never does while the server is reading.
const int IDLE_LIMIT_MS = 5000;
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

ACK_SERVER::ACK_SERVER() : listener_(-1), port_(0), stopping_(false), broken_(0) {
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

void ACK_SERVER::serve() {
  while (!stopping_.load()) {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, ACCEPT_POLL_MS) <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    serve_connection(connection);
    close(connection);
  }
}

void ACK_SERVER::serve_connection(int connection) {
  for (;;) {
    char header[7] = {0};
    bool clean_end = false;
    if (!read_exactly(connection, header, 6, &clean_end)) {
      if (!clean_end) {
        std::lock_guard<std::mutex> guard(mutex_);
        broken_++;
      }
      return;
    }
    size_t body_length = 0;
    for (int i = 0; i < 6; i++) {
      if (header[i] < '0' || header[i] > '9') {
        std::lock_guard<std::mutex> guard(mutex_);
        broken_++;
        return;
      }
      body_length = body_length * 10 + (size_t)(header[i] - '0');
    }
    if (body_length == 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      broken_++;
      return;
    }
    std::string body(body_length, '\0');
    bool ignored = false;
    if (!read_exactly(connection, &body[0], body_length, &ignored)) {
      std::lock_guard<std::mutex> guard(mutex_);
      broken_++;
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      frames_.push_back(RECEIVED_FRAME{body[0], body.substr(1)});
    }
    if (!send_all(connection, ACK_FRAME, ACK_FRAME_SIZE)) return;
    if (body[0] == CLOSING_TAG) return;
  }
}

bool ACK_SERVER::read_exactly(int connection, char* out, size_t n, bool* clean_end) {
  size_t got = 0;
  while (got < n) {
    pollfd p = {connection, POLLIN, 0};
    int ready = poll(&p, 1, IDLE_LIMIT_MS);
    if (ready <= 0 || stopping_.load()) return false;
    ssize_t r = recv(connection, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *clean_end = r == 0 && got == 0;
      return false;
    }
    got += (size_t)r;
  }
  return true;
}
