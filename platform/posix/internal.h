// Shared by the POSIX implementation files of the platform layer. Each of them
// includes this header before any system header, so that the layer's own
// declarations are seen before the C library's macros of the same names.
#ifndef QX_PLATFORM_POSIX_INTERNAL_H
#define QX_PLATFORM_POSIX_INTERNAL_H

#define QX_PLATFORM_IMPL
#include "platform/win32.h"

#include <atomic>
#include <mutex>
#include <type_traits>

namespace platform {
namespace posix {

// Takes one from a test seam's counter of calls still to fail (or to pass
// first) when it is above 0; true when it did.
bool take_failure(std::atomic<int>& counter);

// The Winsock error number for a POSIX errno value.
int winsock_error(int posix_errno);

// The layer's locks are plain std::mutex objects at namespace scope. This
// runtime builds one at compile time and has nothing to destroy in it, so it
// takes no heap, registers nothing at exit, and stays usable by threads still
// running while the process exits.
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "a mutex with a destructor would be destroyed at exit under running threads");

}  // namespace posix
}  // namespace platform

#endif  // QX_PLATFORM_POSIX_INTERNAL_H
