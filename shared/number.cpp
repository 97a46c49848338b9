/*
 * Converts text to int in unsigned 32-bit arithmetic, so long digit runs and the negation wrap
 * instead of overflowing.
 */
#include "shared/number.h"

#include <stdint.h>

int text_to_int(const char* text) {
  if (text == 0) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= 0x09 && *p <= 0x0d)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + (uint32_t)(*p++ - '0');
  if (negative) value = 0u - value;
  return (int)value;
}
