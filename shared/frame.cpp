/*
 * Formats and reads the six-digit length header of a frame: send checks the payload with
 * frame_payload_fits, then writes frame_format_header's text, and recv turns received header bytes
 * back into a body length.
 */
#include "shared/frame.h"

#include <string.h>

#include "platform/win32.h"
#include "shared/number.h"

bool frame_payload_fits(int payload_length) {
  return payload_length >= 0 && payload_length < FRAME_MAX_BODY;
}

int frame_format_header(int body_length, char* out, int out_size) {
  if (out == 0 || out_size < FRAME_HEADER_SIZE + 1) return -1;
  if (body_length < 1 || body_length > FRAME_MAX_BODY) return -1;
  // The format is built from the header width: "%06lu".
  char format[16];
  wsprintfA(format, "%c0%dlu", '%', FRAME_HEADER_SIZE);
  char text[16];
  wsprintfA(text, format, (unsigned long)body_length);
  // Because body_length is between 1 and 999999, the text is exactly six digits plus its zero, so
  // 42 gives "000042".
  memcpy(out, text, FRAME_HEADER_SIZE + 1);
  return FRAME_HEADER_SIZE;
}

int frame_parse_header(const char* header) {
  char text[FRAME_HEADER_SIZE + 1];
  memcpy(text, header, FRAME_HEADER_SIZE);
  text[FRAME_HEADER_SIZE] = '\0';
  return text_to_int(text);
}
