// Test-only controls of the POSIX platform layer: make a call fail on purpose,
// fix the resolver's answer, and count Winsock start-ups. Nothing in the
// programs includes this header.
#ifndef QX_PLATFORM_TEST_SEAMS_H
#define QX_PLATFORM_TEST_SEAMS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace platform_test {

// The next `count` calls of the named function fail (WSAStartup returns the
// Winsock "system not ready" number, socket gives INVALID_SOCKET, listen gives
// SOCKET_ERROR with the Winsock "no buffer space" number, CreateThread gives
// no thread).
void fail_wsastartup(int count);
void fail_socket(int count);
void fail_listen(int count);
// CreateThread: the `count` calls after the next `after` ones fail.
void fail_create_thread(int count, int after = 0);
// The next `count` starts of the thread on which SetConsoleCtrlHandler calls
// the handlers fail, as when no thread can be had.
void fail_signal_thread(int count);
// Reads of the streams opened with _fsopen meet a bad block at byte `offset`
// of their file: the read that reaches it stops before it, every read from
// there on fails with EIO. A negative offset turns it off.
void fail_stream_reads_at(long offset);

// gethostbyname(name) answers with these IPv4 addresses (network order), in
// this order, without asking the system; an empty list is an answer without
// addresses. answer_unknown(name) makes the name unresolvable.
void answer_host(const std::string& name, const std::vector<uint32_t>& addresses);
void answer_unknown(const std::string& name);
void clear_answers();

// Successful WSAStartup and WSACleanup calls since the process began.
int wsastartup_calls();
int wsacleanup_calls();

// Puts every seam back to its idle state.
void reset_all();

}  // namespace platform_test

#endif  // QX_PLATFORM_TEST_SEAMS_H
