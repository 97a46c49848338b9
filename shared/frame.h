// The frame in which a MESSAGE travels over TCP, in both directions:
//
//   offset 0, 6 bytes   the body length N as ASCII decimal digits, zero-padded
//   offset 6, 1 byte    the message's tag
//   offset 7, N-1 bytes the payload, byte for byte; nothing is escaped
//
// N counts the tag and the payload, so it is at least 1, and it must fit the
// six digits. There is no trailer; an answer belongs to the frame before it by
// order alone. Writers send the header with a send of its own, then the body.
#ifndef QX_SHARED_FRAME_H
#define QX_SHARED_FRAME_H

// Bytes of the header.
const int FRAME_HEADER_SIZE = 6;
// The largest body the six digits can announce.
const int FRAME_MAX_BODY = 999999;
// The largest payload: one byte of the body is the tag.
const int FRAME_MAX_PAYLOAD = FRAME_MAX_BODY - 1;

// The three tags the programs use.
const char TAG_LINE = 'P';  // a line of framesend's input file
const char TAG_END = 'X';   // framesend's closing message
const char TAG_ACK = 'A';   // framehub's answer to every frame

// True when a payload of this many bytes gives a body the header can announce;
// a negative length never fits.
bool frame_payload_fits(int payload_length);

// Writes the header of a body of `body_length` bytes into `out` (six digits and
// a terminating zero, so `out_size` must be at least 7). Returns
// FRAME_HEADER_SIZE, or -1 with nothing written when the length is below 1 or
// above FRAME_MAX_BODY or the room is too small.
int frame_format_header(int body_length, char* out, int out_size);

// The body length that six received header bytes announce, converted as every
// number the programs read (leading white space, one sign, digits up to the
// first other byte, no digits give 0). Readers refuse a value below 1.
int frame_parse_header(const char* header);

#endif  // QX_SHARED_FRAME_H
