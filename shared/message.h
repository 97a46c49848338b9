// MESSAGE: one message of the frame protocol, a tag byte and a payload.
#ifndef QX_SHARED_MESSAGE_H
#define QX_SHARED_MESSAGE_H

#include "shared/frame.h"

// A plain record, never copied. `data` always holds `length`+1 bytes and the
// byte at `length` is zero, so every payload can also be read as a text.
class MESSAGE {
 public:
  // Raw payload: copies `length` bytes from `bytes`, or gives `length` zero
  // bytes when `bytes` is null; `raw` becomes 1. When the payload buffer
  // cannot be had, the message is empty and valid() is false.
  MESSAGE(char tag, const void* bytes, int length);
  // Text payload: a copy of `text` up to its zero byte; `raw` becomes 0. A null
  // text is taken as the empty text. When the buffer cannot be had, the
  // message is empty and valid() is false.
  MESSAGE(char tag, const char* text);
  ~MESSAGE();
  MESSAGE(const MESSAGE&) = delete;
  MESSAGE& operator=(const MESSAGE&) = delete;

  // A new buffer of `length`+2 bytes that the caller frees with delete[]: the
  // tag, the payload copied as a text (zero-filled from its first zero byte on
  // up to `length`), and a zero byte. Null when it cannot be allocated.
  char* to_buffer() const;

  // Takes a frame body of `n` bytes (n at least 1): the tag from its first
  // byte, the rest copied as a text into a new buffer of `n` bytes; `length`
  // becomes n-1, so nothing reads past the buffer. Returns 0; -1 with the
  // message unchanged when n is below 1 or no buffer can be had.
  int set_from_body(const char* body, int n);

  // False when a constructor could not allocate the payload it was given.
  bool valid() const { return data != empty; }

  char tag;
  int length;
  int raw;
  char* data;

 private:
  char empty[1];  // the payload of a message whose buffer could not be had
};

// Copies field number `index` of `text` into `out` (at most `size`-1
// characters, always followed by a zero byte); fields end with `separator`.
// Returns the characters stored for that field, or 0 when the text ends
// before the separator that closes the field, or when `size` is below 1 (then
// nothing is written).
int get_field(const char* text, int index, char* out, int size, char separator);

#endif  // QX_SHARED_MESSAGE_H
