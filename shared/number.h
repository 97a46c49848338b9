// The one rule by which the programs turn text into numbers.
#ifndef QX_SHARED_NUMBER_H
#define QX_SHARED_NUMBER_H

// Skips leading white space (the blank and 0x09 to 0x0D), takes one optional
// '+' or '-', then decimal digits up to the first other character. No digits
// give 0. Large values wrap as 32-bit numbers, without overflow. A null text
// gives 0.
int text_to_int(const char* text);

#endif  // QX_SHARED_NUMBER_H
