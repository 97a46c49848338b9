// What webgrab reads from a reply: the status code and the "Location:" header
// of the first piece, and the host and port the next attempt goes to.
//
// Every function here works on bytes and a length, allocates nothing, and
// reads and writes nothing outside what it is given.
#ifndef QX_WEBGRAB_REPLY_SCAN_H
#define QX_WEBGRAB_REPLY_SCAN_H

#include <stddef.h>

// Bytes one read of the reply asks for; the transfer buffer holds one more
// for the zero byte behind the piece.
const int REPLY_PIECE_MAX = 1023;
// Characters the header line buffer holds (a zero byte follows them).
const int HEADER_LINE_MAX = 255;
// The header name that gives a redirection's target, matched case-sensitively
// in the first column of a line.
extern const char* const LOCATION_NAME;  // "Location:"
const int LOCATION_NAME_LENGTH = 9;
// Room for the longest location value and its zero byte.
const int LOCATION_SIZE = HEADER_LINE_MAX - LOCATION_NAME_LENGTH + 1;
// Offset in the first piece at which the status code is read.
const int STATUS_OFFSET = 8;

// The status code of a reply from its first piece of `count` bytes, which a
// zero byte must follow (piece[count] is read): the decimal number at offset 8
// (white space skipped, one optional sign, digits up to the first other byte,
// 32-bit wrapping). 0 when the piece has 8 bytes or fewer, or no digits stand
// there.
int reply_status(const char* piece, int count);

// Receives every header line that a carriage return ends: the collected line,
// zero-terminated, at most HEADER_LINE_MAX characters (a longer line arrives
// cut). The line is valid only during the call.
typedef void (*HEADER_LINE_SINK)(const char* line, void* context);

// Runs the header steps over the `count` bytes at `piece`, from an empty line
// buffer: a carriage return ends the line; other bytes below 0x20 are dropped;
// the rest are collected up to HEADER_LINE_MAX characters, and further bytes
// of that line are dropped, which marks the line cut. Each ended line goes to
// `sink` (when not null). A line that begins with "Location:" and was not cut
// replaces `location` (LOCATION_SIZE bytes, zero-terminated) with the text
// behind those 9 characters; the last such line wins. Bytes behind the last
// carriage return are never looked at. Returns the number of "Location:"
// lines taken (0 leaves `location` as it was).
int scan_header_lines(const char* piece, int count, char* location, HEADER_LINE_SINK sink,
                      void* context);

// Results of next_target.
const int TARGET_ERR_NO_HOST = -1;  // the location names no host
const int TARGET_ERR_PORT = -2;     // its port is not from 1 to 65535

// The target of the next attempt from a location value: the host is the text
// behind the first "//" up to the first '/', '?', '#', blank or ':' (or the
// end); a ':' followed by a digit gives the port, the decimal digits up to the
// first other byte, read without wrapping. `host` holds `host_size` bytes
// (LOCATION_SIZE holds the host of any location value). Returns 0 after
// setting `host`, zero-terminated (and `*port` when a port is given);
// TARGET_ERR_PORT after setting `host`, with `*port` unchanged, when that
// port is not from 1 to 65535; TARGET_ERR_NO_HOST, with `host` and `*port`
// unchanged, when the location holds no "//", the host text there is empty,
// or it does not fit in `host`. A null location is empty.
int next_target(const char* location, char* host, size_t host_size, int* port);

#endif  // QX_WEBGRAB_REPLY_SCAN_H
