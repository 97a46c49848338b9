// A property that a fuzz target asserts about the code under test. A broken
// one prints what broke and aborts, which libFuzzer reports as a crash and
// saves the input for.
#ifndef QX_FUZZ_SUPPORT_CHECK_H
#define QX_FUZZ_SUPPORT_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define QX_FUZZ_CHECK(condition, what)                                          \
  do {                                                                          \
    if (!(condition)) {                                                         \
      fprintf(stderr, "qx fuzz: %s:%d: %s (%s)\n", __FILE__, __LINE__, (what), \
              #condition);                                                      \
      abort();                                                                  \
    }                                                                           \
  } while (0)

#endif  // QX_FUZZ_SUPPORT_CHECK_H
