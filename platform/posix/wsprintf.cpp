// wsprintfA as Windows has it: long is 32 bits, no floating point, and at
// most 1024 characters of output including the terminating zero.
#include "platform/posix/internal.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int max_output = 1024;

struct Output {
  char* out;
  int length = 0;
  void put(const char* text, int n) {
    for (int i = 0; i < n && length < max_output - 1; i++) out[length++] = text[i];
  }
};

}  // namespace

namespace platform {

int wsprintfA(LPSTR out, LPCSTR format, ...) {
  if (out == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  Output o{out};
  const char* p = format;
  while (*p != '\0' && o.length < max_output - 1) {
    if (*p != '%') {
      o.put(p++, 1);
      continue;
    }
    // Collect one conversion: flags, width and precision as digits, then an
    // optional size letter and the type.
    const char* start = p++;
    char spec[32];
    int n = 0;
    spec[n++] = '%';
    while (*p != '\0' && strchr("-#0 +", *p) != nullptr && n < 8) spec[n++] = *p++;
    while (*p >= '0' && *p <= '9' && n < 16) spec[n++] = *p++;
    if (*p == '.') {
      spec[n++] = *p++;
      while (*p >= '0' && *p <= '9' && n < 24) spec[n++] = *p++;
    }
    bool is_long = false;
    if (*p == 'l' || *p == 'h') is_long = *p++ == 'l';
    char type = *p;
    if (type == '\0') {
      o.put(start, (int)(p - start));
      break;
    }
    p++;
    char piece[max_output + 64];
    int len = 0;
    spec[n++] = type;
    spec[n] = '\0';
    switch (type) {
      case 'd':
      case 'i': {
        int32_t v = is_long ? (int32_t)va_arg(args, long) : (int32_t)va_arg(args, int);
        len = snprintf(piece, sizeof(piece), spec, (int)v);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint32_t v = is_long ? (uint32_t)va_arg(args, unsigned long)
                             : (uint32_t)va_arg(args, unsigned int);
        len = snprintf(piece, sizeof(piece), spec, (unsigned int)v);
        break;
      }
      case 'c':
        len = snprintf(piece, sizeof(piece), spec, va_arg(args, int));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        len = snprintf(piece, sizeof(piece), spec, text != nullptr ? text : "(null)");
        break;
      }
      case '%':
        piece[0] = '%';
        len = 1;
        break;
      default:
        // Not a conversion wsprintfA knows: the characters stand as they are.
        o.put(start, (int)(p - start));
        continue;
    }
    if (len > (int)sizeof(piece) - 1) len = (int)sizeof(piece) - 1;
    if (len > 0) o.put(piece, len);
  }
  va_end(args);
  out[o.length] = '\0';
  return o.length;
}

}  // namespace platform
