/*
 * Holds one message: a tag and a heap copy of its data that always ends in a zero byte. The raw
 * constructor copies bytes as given, and the text constructor copies up to the first zero. If
 * allocation fails, data points at the inline empty buffer with length 0, and the destructor skips
 * freeing it.
 */
#include "shared/message.h"

#include <string.h>

#include <new>

// Copies `n` bytes of `from` as a text: up to its first zero byte, the rest of
// the `n` positions filled with zero bytes.
static void copy_as_text(char* to, const char* from, int n) {
  int i = 0;
  for (; i < n && from[i] != '\0'; i++) to[i] = from[i];
  for (; i < n; i++) to[i] = '\0';
}

MESSAGE::MESSAGE(char tag_, const void* bytes, int length_)
    : tag(tag_), length(length_ < 0 ? 0 : length_), raw(1), data(0) {
  empty[0] = '\0';
  // One extra byte, so even raw data ends in a zero byte.
  data = new (std::nothrow) char[length + 1];
  if (data == 0) {
    data = empty;
    length = 0;
    return;
  }
  if (bytes != 0) {
    memcpy(data, bytes, length);
  } else {
    memset(data, 0, length);
  }
  data[length] = '\0';
}

MESSAGE::MESSAGE(char tag_, const char* text) : tag(tag_), length(0), raw(0), data(0) {
  empty[0] = '\0';
  if (text == 0) text = "";
  int n = (int)strlen(text);
  data = new (std::nothrow) char[n + 1];
  if (data == 0) {
    data = empty;
    return;
  }
  memcpy(data, text, n + 1);
  length = n;
}

MESSAGE::~MESSAGE() {
  if (data != empty) delete[] data;
}

char* MESSAGE::to_buffer() const {
  char* buffer = new (std::nothrow) char[length + 2];
  if (buffer == 0) return 0;
  buffer[0] = tag;
  copy_as_text(buffer + 1, data, length);
  buffer[length + 1] = '\0';
  return buffer;
}

// The old data is freed only after the new buffer exists, so a failure leaves the message
// unchanged; n bytes hold n-1 payload bytes plus the zero.
int MESSAGE::set_from_body(const char* body, int n) {
  if (body == 0 || n < 1) return -1;
  char* buffer = new (std::nothrow) char[n];
  if (buffer == 0) return -1;
  tag = body[0];
  copy_as_text(buffer, body + 1, n - 1);
  buffer[n - 1] = '\0';
  if (data != empty) delete[] data;
  data = buffer;
  length = n - 1;
  return 0;
}

// Returns a field's length only when a separator follows it: for "a,bc,d" with ',', index 1 gives
// "bc" and returns 2, while index 2 leaves "d" in out and returns 0.
int get_field(const char* text, int index, char* out, int size, char separator) {
  if (text == 0 || out == 0 || size < 1) return 0;
  int stored = 0;
  int separators = 0;
  out[0] = '\0';
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == separator) {
      out[stored] = '\0';
      separators++;
      if (separators > index) return stored;
      stored = 0;
      out[0] = '\0';
    } else if (stored < size - 1) {
      out[stored++] = *p;
      out[stored] = '\0';
    }
  }
  return 0;
}
