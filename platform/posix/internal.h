// Shared by the POSIX implementation files of the platform layer. Each of them
// includes this header before any system header, so that the layer's own
// declarations are seen before the C library's macros of the same names.
#ifndef QX_PLATFORM_POSIX_INTERNAL_H
#define QX_PLATFORM_POSIX_INTERNAL_H

#define QX_PLATFORM_IMPL
#include "platform/win32.h"

#include <atomic>

namespace platform {
namespace posix {

// Takes one from a test seam's counter of calls still to fail (or to pass
// first) when it is above 0; true when it did.
bool take_failure(std::atomic<int>& counter);

// The Winsock error number for a POSIX errno value.
int winsock_error(int posix_errno);

// A T in static storage that is never destroyed, so that threads still running
// while the process exits can use it. Unlike `*new T` it takes no heap, so a
// program short of memory gets through its static initialisers.
template <typename T>
union Permanent {
  constexpr Permanent() : value() {}
  ~Permanent() {}
  T value;
};

}  // namespace posix
}  // namespace platform

#endif  // QX_PLATFORM_POSIX_INTERNAL_H
