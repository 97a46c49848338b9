// Looks at sockets through the system's own calls, for what the Winsock-style
// interface cannot ask. Includes no system socket header.
#pragma once

#include <cstddef>

namespace probe {

// The local port a socket is bound to, or -1.
int local_port(int fd);
// True while `fd` is an open descriptor.
bool fd_is_open(int fd);
// The receive time-out of a socket in milliseconds, or -1 when it cannot be read.
long receive_timeout_ms(int fd);
// The TCP no-delay flag of a socket (0 or 1), or -1 when it cannot be read.
int no_delay(int fd);
// Makes the send buffer of a socket small, so that a large send must wait.
void shrink_send_buffer(int fd);

// The next nothrow allocation of exactly `size` bytes (new or new[]) fails;
// 0 disarms. Allocations of other sizes are untouched.
void fail_nothrow_allocation_of(size_t size);

}  // namespace probe
