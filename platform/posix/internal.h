// Shared by the POSIX implementation files of the platform layer. Each of them
// includes this header before any system header, so that the layer's own
// declarations are seen before the C library's macros of the same names.
#ifndef QX_PLATFORM_POSIX_INTERNAL_H
#define QX_PLATFORM_POSIX_INTERNAL_H

#define QX_PLATFORM_IMPL
#include "platform/win32.h"

namespace platform {
namespace posix {

// The Winsock error number for a POSIX errno value.
int winsock_error(int posix_errno);

}  // namespace posix
}  // namespace platform

#endif  // QX_PLATFORM_POSIX_INTERNAL_H
