/*
 * Turns any fuzz input into a FEED_PLAN: control bytes come through byte_at, which gives 0 past
 * the end, and the bytes after the cut lengths are sliced into pieces.
 */
#include "fuzz/support/feed_plan.h"

namespace {

uint8_t byte_at(const uint8_t* data, size_t size, size_t index) {
  return index < size ? data[index] : 0;
}

}  // namespace

FEED_PLAN read_feed_plan(const uint8_t* data, size_t size) {
  FEED_PLAN plan;
  uint8_t control = byte_at(data, size, 0);
  plan.operation = (control & 0x03) % 3;
  plan.trace_level = ((control >> 2) & 0x03) % 3;
  plan.buffer_size = byte_at(data, size, 1);
  int cuts = byte_at(data, size, 2) % (FEED_MAX_CUTS + 1);
  size_t at = 3 + (size_t)cuts;
  if (at > size) at = size;
  for (int i = 0; i < cuts && at < size; i++) {
    size_t length = (size_t)byte_at(data, size, 3 + (size_t)i) + 1;
    if (length > size - at) length = size - at;
    plan.pieces.push_back(std::string((const char*)data + at, length));
    at += length;
  }
  // The tail is added when bytes remain or when no cut made a piece, so a plan always holds at
  // least one piece, possibly empty.
  if (at < size || plan.pieces.empty()) {
    plan.pieces.push_back(std::string((const char*)data + at, size - at));
  }
  plan.stream_bytes = 0;
  for (const std::string& piece : plan.pieces) plan.stream_bytes += piece.size();
  return plan;
}
