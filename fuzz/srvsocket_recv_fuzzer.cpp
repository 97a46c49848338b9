// SRVSOCKET's receiving side fed any byte stream through a connected socket:
// the framed receive (as framehub's connection thread calls it, until it
// yields nothing), the raw receive and the line reader, with the stream cut
// into pieces as the input's control bytes say (see feed_plan.h), with and
// without a logger attached. The stream ends with a closed peer, so no call
// waits out its idle budget. However the stream is cut, the framed receive
// yields exactly the whole frames at its start, each as it was sent.
//
// A framed receive does wait out its budget when the feeder's thread is not
// run in time to send the next piece, and then yields nothing early: an
// input whose frames all come in no run of MAX_RUNS fails, while a message
// that differs from its frame fails at once.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/feed_plan.h"
#include "fuzz/support/piece_feeder.h"
#include "fuzz/support/scratch.h"
#include "server_socket/srvsocket.h"
#include "shared/frame.h"
#include "shared/message.h"
#include "shared/trace_log.h"

namespace {

const int MAX_RUNS = 3;

// More calls than this on one stream mean a receive that keeps reporting
// success without taking bytes.
size_t call_bound(const FEED_PLAN& plan) { return plan.stream_bytes + 2; }

// Where each whole frame at the start of `stream` begins, and its body
// length: frames follow one another up to the first header that gives a
// length below 1 or the first frame that the end of the stream cuts short.
std::vector<std::pair<size_t, int>> whole_frames(const std::string& stream) {
  std::vector<std::pair<size_t, int>> frames;
  for (size_t at = 0; at + FRAME_HEADER_SIZE <= stream.size();) {
    char header[FRAME_HEADER_SIZE + 1];
    memcpy(header, stream.data() + at, FRAME_HEADER_SIZE);
    header[FRAME_HEADER_SIZE] = '\0';
    int length = frame_parse_header(header);
    if (length < 1 || stream.size() - at - FRAME_HEADER_SIZE < (size_t)length) break;
    frames.push_back(std::make_pair(at, length));
    at += FRAME_HEADER_SIZE + (size_t)length;
  }
  return frames;
}

// False when the messages stopped before the last whole frame.
bool framed(SRVSOCKET* server, const FEED_PLAN& plan) {
  std::string stream;
  for (const std::string& piece : plan.pieces) stream += piece;
  const std::vector<std::pair<size_t, int>> frames = whole_frames(stream);
  size_t taken = 0;
  for (size_t calls = 0;; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan), "framed receive never ends");
    MESSAGE* message = server->recv();
    if (message == 0) break;
    QX_FUZZ_CHECK(taken < frames.size(), "a message where no whole frame was sent");
    const size_t body = frames[taken].first + FRAME_HEADER_SIZE;
    const size_t length = (size_t)frames[taken].second - 1;
    QX_FUZZ_CHECK(message->length >= 0 && (size_t)message->length == length &&
                      message->tag == stream[body] &&
                      stream.compare(body + 1, length, message->data, length) == 0,
                  "a message that differs from the frame sent");
    QX_FUZZ_CHECK(message->data[message->length] == '\0', "payload without its zero byte");
    taken++;
    delete message;
  }
  return taken == frames.size();
}

void raw(SRVSOCKET* server, const FEED_PLAN& plan) {
  int size = plan.buffer_size;
  char* buffer = new char[size > 0 ? size : 1];
  size_t total = 0;
  for (size_t calls = 0;; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan), "raw receive never ends");
    int n = server->basic_receive(buffer, size, 0);
    if (n <= 0) break;
    QX_FUZZ_CHECK(n <= size, "raw receive beyond its size");
    total += (size_t)n;
    QX_FUZZ_CHECK(total <= plan.stream_bytes, "more bytes than were sent");
  }
  delete[] buffer;
}

void lines(SRVSOCKET* server, const FEED_PLAN& plan) {
  int size = plan.buffer_size;
  char* buffer = new char[size > 0 ? size : 1];
  size_t total = 0;
  for (size_t calls = 0;; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan), "line reader never ends");
    int n = server->receive_line(buffer, size);
    if (n <= 0) break;
    QX_FUZZ_CHECK(n <= size - 1, "line beyond its buffer");
    QX_FUZZ_CHECK(buffer[n] == '\0', "line without its zero byte");
    total += (size_t)n;
    QX_FUZZ_CHECK(total <= plan.stream_bytes, "more bytes than were sent");
  }
  delete[] buffer;
}

// Feeds the plan's stream to a new receiving side once; false when the
// framed receive stopped before the last whole frame.
bool feed_once(const FEED_PLAN& plan) {
  static const std::string trace_file = scratch_path("srvsocket_trace.log");
  PIECE_FEEDER feeder;
  QX_FUZZ_CHECK(feeder.ok(), "no socket pair");

  // Wraps the reading end as framehub wraps an accepted connection; the
  // attached object closes neither socket.
  SRVSOCKET* server = new SRVSOCKET(-1, feeder.reader());
  if (plan.trace_level != 0) server->set_trace(new TRACE_LOG(trace_file.c_str()), plan.trace_level);
  feeder.start(plan.pieces);
  bool whole = true;
  if (plan.operation == FEED_FRAMED) {
    whole = framed(server, plan);
  } else if (plan.operation == FEED_RAW) {
    raw(server, plan);
  } else {
    lines(server, plan);
  }
  feeder.stop();
  delete server;
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FEED_PLAN plan = read_feed_plan(data, size);
  for (int run = 1; !feed_once(plan); run++) {
    QX_FUZZ_CHECK(run < MAX_RUNS, "a whole frame that yielded no message");
  }
  return 0;
}
