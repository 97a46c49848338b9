// How a fuzz input for the socket targets is read: a few control bytes that
// pick the receive operation under test, its buffer size and trace level, and
// the points at which the rest of the input is cut into separately delivered
// pieces (so that reads come short and headers arrive split).
//
//   byte 0   bits 0-1: the receive operation, 0 FEED_FRAMED, 1 FEED_RAW,
//            2 FEED_LINE (3 counts as 0); bits 2-3: the trace level, 0 (no
//            logger attached), 1 or 2 (3 counts as 0); other bits unused
//   byte 1   buffer size of the raw and line receives, 0 to 255
//   byte 2   number of cut points, byte % 8
//   then     one byte per cut point: the length of that piece less one
//   the rest the last piece (possibly empty)
//
// Missing bytes count as 0; a piece longer than what is left takes the rest.
#ifndef QX_FUZZ_SUPPORT_FEED_PLAN_H
#define QX_FUZZ_SUPPORT_FEED_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

const int FEED_FRAMED = 0;  // the framed receive, called until it yields nothing
const int FEED_RAW = 1;     // the raw receive, called until it brings nothing
const int FEED_LINE = 2;    // the line reader, called until it stores nothing

const int FEED_MAX_CUTS = 7;

struct FEED_PLAN {
  int operation;
  int trace_level;
  int buffer_size;
  std::vector<std::string> pieces;  // in the order they go to the reader
  size_t stream_bytes;              // the sum of the pieces' lengths
};

// Reads the control bytes of `data` and cuts the rest into pieces. Never
// fails: every input gives a plan.
FEED_PLAN read_feed_plan(const uint8_t* data, size_t size);

#endif  // QX_FUZZ_SUPPORT_FEED_PLAN_H
