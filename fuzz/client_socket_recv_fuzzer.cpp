// CLIENT_SOCKET's receiving side fed any byte stream through a connected
// socket: the framed receive (called again after a failure, as framesend
// does for every line), the raw receive (as webgrab reads a reply) and the
// line reader, with the stream cut into pieces as the input's control bytes
// say (see feed_plan.h), with and without a logger attached. The stream ends
// with a closed peer, so the body wait of the framed receive ends at once.
#include <stddef.h>
#include <stdint.h>

#include "client_socket/client_socket.h"
#include "fuzz/support/check.h"
#include "fuzz/support/feed_plan.h"
#include "fuzz/support/piece_feeder.h"
#include "fuzz/support/scratch.h"
#include "shared/frame.h"
#include "shared/message.h"
#include "shared/trace_log.h"

namespace {

size_t call_bound(const FEED_PLAN& plan) { return plan.stream_bytes + 2; }

void framed(CLIENT_SOCKET* client, const FEED_PLAN& plan) {
  size_t frame_total = 0;
  int nothing_in_a_row = 0;
  for (size_t calls = 0; nothing_in_a_row < 2; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan) + 2, "framed receive never ends");
    MESSAGE* message = client->recv();
    if (message == 0) {
      nothing_in_a_row++;
      continue;
    }
    nothing_in_a_row = 0;
    QX_FUZZ_CHECK(message->length >= 0 && message->length < FRAME_MAX_BODY,
                  "message length outside the frame's range");
    QX_FUZZ_CHECK(message->data[message->length] == '\0', "payload without its zero byte");
    frame_total += (size_t)message->length + 1 + FRAME_HEADER_SIZE;
    QX_FUZZ_CHECK(frame_total <= plan.stream_bytes, "more frame bytes than were sent");
    delete message;
  }
}

void raw(CLIENT_SOCKET* client, const FEED_PLAN& plan) {
  int size = plan.buffer_size;
  char* buffer = new char[size > 0 ? size : 1];
  size_t total = 0;
  for (size_t calls = 0;; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan), "raw receive never ends");
    int n = client->basic_receive(buffer, size, 0);
    if (n <= 0) break;
    QX_FUZZ_CHECK(n <= size, "raw receive beyond its size");
    total += (size_t)n;
    QX_FUZZ_CHECK(total <= plan.stream_bytes, "more bytes than were sent");
  }
  delete[] buffer;
}

void lines(CLIENT_SOCKET* client, const FEED_PLAN& plan) {
  int size = plan.buffer_size;
  char* buffer = new char[size > 0 ? size : 1];
  size_t total = 0;
  for (size_t calls = 0;; calls++) {
    QX_FUZZ_CHECK(calls <= call_bound(plan), "line reader never ends");
    int n = client->receive_line(buffer, size);
    if (size >= 1 && n >= 0) QX_FUZZ_CHECK(buffer[n] == '\0', "line without its zero byte");
    if (n <= 0) break;
    QX_FUZZ_CHECK(n <= size - 1, "line beyond its buffer");
    total += (size_t)n;
    QX_FUZZ_CHECK(total <= plan.stream_bytes, "more bytes than were sent");
  }
  delete[] buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string trace_file = scratch_path("client_socket_trace.log");
  FEED_PLAN plan = read_feed_plan(data, size);
  PIECE_FEEDER feeder;
  QX_FUZZ_CHECK(feeder.ok(), "no socket pair");

  CLIENT_SOCKET* client = new CLIENT_SOCKET();
  // The object reads the feeder's end as if open() had connected it; it is
  // not marked connected, so its destructor leaves the end to the feeder.
  client->sockfd = feeder.reader();
  TRACE_LOG* logger = plan.trace_level != 0 ? new TRACE_LOG(trace_file.c_str()) : 0;
  client->set_trace(logger, plan.trace_level);
  feeder.start(plan.pieces);
  if (plan.operation == FEED_FRAMED) {
    framed(client, plan);
  } else if (plan.operation == FEED_RAW) {
    raw(client, plan);
  } else {
    lines(client, plan);
  }
  feeder.stop();
  delete client;  // may still write through the logger
  delete logger;
  return 0;
}
