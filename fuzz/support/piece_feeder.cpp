/*
 * Feeds pieces through a socket pair. start writes as much of the first piece as the nonblocking
 * writer takes at once, and only when anything remains does it spawn a thread running
 * deliver_from. That thread waits before each later piece until the reader's queue is empty or the
 * wait bound passes, writes the piece with short polls, and shuts the writing end when done,
 * failed or stopped. stop sets the shared flag and joins the thread.
 */
#include "fuzz/support/piece_feeder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long a piece waits for the reader to take the bytes before it.
const long TAKE_WAIT_NS = 50L * 1000 * 1000;
const int WRITABLE_POLL_MS = 1;

long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

}  // namespace

PIECE_FEEDER::PIECE_FEEDER() : reader_(-1), writer_(-1), stopping_(false) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  reader_ = ends[0];
  writer_ = ends[1];
  // Nonblocking, so send returns EAGAIN instead of blocking, which lets write_all check stopping_
  // between tries.
  fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) | O_NONBLOCK);
}

PIECE_FEEDER::~PIECE_FEEDER() {
  stop();
  if (reader_ != -1) close(reader_);
  if (writer_ != -1) close(writer_);
}

void PIECE_FEEDER::start(const std::vector<std::string>& pieces) {
  if (!ok()) return;
  pieces_ = pieces;
  // The first piece goes out before the reader starts, as far as the socket
  // takes it at once; when that is all, no thread is needed.
  size_t offset = 0;
  // A send failure on the first piece still shuts the writer, so the reader meets the end of the
  // stream instead of waiting.
  if (pieces_.empty() || !write_some(pieces_[0], &offset)) {
    shutdown(writer_, SHUT_WR);
    return;
  }
  if (pieces_.size() == 1 && offset == pieces_[0].size()) {
    shutdown(writer_, SHUT_WR);
    return;
  }
  thread_ = std::thread([this, offset] { deliver_from(0, offset); });
}

void PIECE_FEEDER::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PIECE_FEEDER::deliver_from(size_t first_piece, size_t first_offset) {
  for (size_t i = first_piece; i < pieces_.size() && !stopping_.load(); i++) {
    if (i > first_piece) wait_until_taken();
    if (!write_all(pieces_[i], i == first_piece ? first_offset : 0)) break;
  }
  shutdown(writer_, SHUT_WR);
}

bool PIECE_FEEDER::write_some(const std::string& piece, size_t* offset) {
  while (*offset < piece.size()) {
    ssize_t n = send(writer_, piece.data() + *offset, piece.size() - *offset, MSG_NOSIGNAL);
    if (n > 0) {
      *offset += (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool PIECE_FEEDER::write_all(const std::string& piece, size_t offset) {
  while (offset < piece.size()) {
    // Checked on each round, so stop() never waits on a reader that has quit reading.
    if (stopping_.load()) return false;
    if (!write_some(piece, &offset)) return false;
    if (offset < piece.size()) {
      pollfd p = {writer_, POLLOUT, 0};
      poll(&p, 1, WRITABLE_POLL_MS);
    }
  }
  return true;
}

void PIECE_FEEDER::wait_until_taken() {
  long deadline = now_ns() + TAKE_WAIT_NS;
  while (!stopping_.load() && now_ns() < deadline) {
    int waiting = 0;
    // FIONREAD counts the bytes still unread at the reader; zero, or an ioctl error, lets the next
    // piece go.
    if (ioctl(reader_, FIONREAD, &waiting) != 0 || waiting == 0) return;
    sched_yield();
  }
}
