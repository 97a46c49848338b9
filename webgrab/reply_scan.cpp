/*
 * Implements the reply scanning declared in the header: the status number at a fixed offset, a
 * walk over the carriage-return-ended header lines that keeps the last uncut "Location:" value,
 * and the split of a location into host and optional port.
 */
#include "webgrab/reply_scan.h"

#include <string.h>

#include "shared/number.h"

const char* const LOCATION_NAME = "Location:";

namespace {

const int PORT_MAX = 65535;

// The value of the decimal digits at `digits`, or 0 as soon as it exceeds
// PORT_MAX, so that no run of digits wraps onto a port.
int read_port(const char* digits) {
  int value = 0;
  for (; *digits >= '0' && *digits <= '9'; digits++) {
    value = value * 10 + (*digits - '0');
    // Stopping at the first excess keeps the value from overflowing: "70000" reaches 70000 at its
    // fifth digit and gives 0, as does "0", and next_target reports both as TARGET_ERR_PORT.
    if (value > PORT_MAX) return 0;
  }
  return value;
}

}  // namespace

int reply_status(const char* piece, int count) {
  if (piece == 0 || count <= STATUS_OFFSET) return 0;
  return text_to_int(piece + STATUS_OFFSET);
}

int scan_header_lines(const char* piece, int count, char* location, HEADER_LINE_SINK sink,
                      void* context) {
  char line[HEADER_LINE_MAX + 1];
  int length = 0;
  bool cut = false;
  int taken = 0;
  for (int i = 0; piece != 0 && i < count; i++) {
    unsigned char c = (unsigned char)piece[i];
    if (c == '\r') {
      line[length] = '\0';
      if (!cut && strncmp(line, LOCATION_NAME, LOCATION_NAME_LENGTH) == 0) {
        // The leading blank stays, so "Location: /a" (12 characters) copies " /a" and its zero
        // byte, 4 bytes; 255 characters at most keep it within LOCATION_SIZE.
        memcpy(location, line + LOCATION_NAME_LENGTH, length - LOCATION_NAME_LENGTH + 1);
        taken++;
      }
      if (sink != 0) sink(line, context);
      length = 0;
      cut = false;
    } else if (c < 0x20) {
      continue;
    } else if (length < HEADER_LINE_MAX) {
      line[length++] = (char)c;
    } else {
      cut = true;
    }
  }
  return taken;
}

int next_target(const char* location, char* host, size_t host_size, int* port) {
  if (location == 0) return TARGET_ERR_NO_HOST;
  const char* start = strstr(location, "//");
  if (start == 0) return TARGET_ERR_NO_HOST;
  start += 2;
  size_t length = strcspn(start, "/?#: ");
  if (length == 0 || length >= host_size) return TARGET_ERR_NO_HOST;
  memcpy(host, start, length);
  host[length] = '\0';
  const char* rest = start + length;
  // A ':' without a digit behind it leaves `*port` as the caller set it.
  if (rest[0] == ':' && rest[1] >= '0' && rest[1] <= '9') {
    int value = read_port(rest + 1);
    if (value == 0) return TARGET_ERR_PORT;
    *port = value;
  }
  return 0;
}
