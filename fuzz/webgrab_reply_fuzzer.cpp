// webgrab's handling of a reply on any first piece: the status code, the
// header line scan with its "Location:" search, and the host and port of the
// next attempt, as webgrab runs them on the first piece of at most 1023
// bytes with a zero byte behind it. The location and host buffers and the
// piece are allocated at their exact sizes, so a read or write outside them
// is caught.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz/support/check.h"
#include "webgrab/reply_scan.h"

namespace {

void check_line(const char* line, void*) {
  QX_FUZZ_CHECK(strlen(line) <= (size_t)HEADER_LINE_MAX, "a header line beyond its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int count = size > (size_t)REPLY_PIECE_MAX ? REPLY_PIECE_MAX : (int)size;
  char* piece = new char[count + 1];
  memcpy(piece, data, (size_t)count);
  piece[count] = '\0';
  char* location = new char[LOCATION_SIZE];
  location[0] = '\0';

  reply_status(piece, count);
  scan_header_lines(piece, count, location, check_line, 0);
  QX_FUZZ_CHECK(strlen(location) < (size_t)LOCATION_SIZE, "location beyond its buffer");

  char* host = new char[LOCATION_SIZE];
  strcpy(host, "start.example");
  int port = 80;
  if (next_target(location, host, LOCATION_SIZE, &port) == 0) {
    QX_FUZZ_CHECK(host[0] != '\0', "a next host that is empty");
    QX_FUZZ_CHECK(strcspn(host, "/?#: ") == strlen(host),
                  "a next host that holds a path, a port or a blank");
    QX_FUZZ_CHECK(strstr(location, host) != 0, "a next host not taken from the location");
  }
  delete[] host;
  delete[] location;
  delete[] piece;
  return 0;
}
