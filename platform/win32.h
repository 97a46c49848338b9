// The Windows and Winsock 1.1 interface that the programs call.
//
// On Windows this header includes the system's own headers. Elsewhere it
// declares, under the Windows names, the subset the programs use, with the
// same types and constant values as far as the programs can observe them;
// platform/posix/*.cpp implements it over POSIX. On both it declares the
// reading of text files, which is the same code everywhere.
#ifndef QX_PLATFORM_WIN32_H
#define QX_PLATFORM_WIN32_H

#ifdef _WIN32

#include <winsock.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/timeb.h>

#else  // POSIX

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>  // pulled in by <stdlib.h> anyway; replaced below
#include <sys/time.h>    // struct timeval, the same two fields as Winsock's
#include <sys/types.h>   // u_short, u_int and u_long
#include <time.h>

// The C library's bit-mask fd_set cannot hold handles above 1023; Winsock's
// fd_set is an array of handles instead. The names are taken over here.
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ZERO
#undef FD_ISSET
#define fd_set qx_winsock_fd_set

namespace platform {

// ---- basic Windows types -------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef void* HANDLE;
typedef size_t SIZE_T;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef int SOCKET;  // a descriptor; -1 is INVALID_SOCKET as on Windows

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
typedef BOOL (*PHANDLER_ROUTINE)(DWORD);

// ---- constants, with the values Windows gives them -----------------------
namespace ws {
constexpr int af_inet = 2;
constexpr int sock_stream = 1;
constexpr int sock_dgram = 2;
constexpr int ipproto_tcp = 6;
constexpr int ipproto_udp = 17;
constexpr int tcp_nodelay = 1;
constexpr int sol_socket = 0xffff;
constexpr int so_reuseaddr = 0x0004;
constexpr int so_rcvtimeo = 0x1006;
constexpr int fd_setsize = 64;
}  // namespace ws

// Winsock error numbers that WSAGetLastError reports.
namespace wsa {
constexpr int eintr = 10004;
constexpr int ebadf = 10009;
constexpr int eacces = 10013;
constexpr int efault = 10014;
constexpr int einval = 10022;
constexpr int emfile = 10024;
constexpr int ewouldblock = 10035;
constexpr int einprogress = 10036;
constexpr int ealready = 10037;
constexpr int enotsock = 10038;
constexpr int emsgsize = 10040;
constexpr int enoprotoopt = 10042;
constexpr int eprotonosupport = 10043;
constexpr int eopnotsupp = 10045;
constexpr int eafnosupport = 10047;
constexpr int eaddrinuse = 10048;
constexpr int eaddrnotavail = 10049;
constexpr int enetdown = 10050;
constexpr int enetunreach = 10051;
constexpr int econnaborted = 10053;
constexpr int econnreset = 10054;
constexpr int enobufs = 10055;
constexpr int eisconn = 10056;
constexpr int enotconn = 10057;
constexpr int eshutdown = 10058;
constexpr int etimedout = 10060;
constexpr int econnrefused = 10061;
constexpr int ehostunreach = 10065;
constexpr int notinitialised = 10093;
constexpr int host_not_found = 11001;
}  // namespace wsa

// ---- Winsock records -----------------------------------------------------
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

struct in_addr {
  uint32_t s_addr;  // network byte order
};

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  short sin_family;
  u_short sin_port;  // network byte order
  struct in_addr sin_addr;
  char sin_zero[8];
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;  // entries of h_length bytes, network order, null-ended
};

// Winsock's socket set: up to 64 handles in an array.
struct qx_winsock_fd_set {
  u_int fd_count;
  SOCKET fd_array[ws::fd_setsize];
};

// ---- Winsock functions ---------------------------------------------------
// Each failing call records its Winsock error number for WSAGetLastError,
// per thread, as Winsock does.
int WSAStartup(WORD version, LPWSADATA data);  // 0, or an error number
int WSACleanup();                              // 0, or -1 when not started
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);  // INVALID_SOCKET on failure
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);  // never raises SIGPIPE
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to,
           int tolen);
// The first argument is ignored, as on Windows. A closed or reset peer reads as
// readable; a handle that is not an open socket fails the call at once.
int select(int nfds, qx_winsock_fd_set* readfds, qx_winsock_fd_set* writefds,
           qx_winsock_fd_set* exceptfds, const struct timeval* timeout);
int __WSAFDIsSet(SOCKET s, qx_winsock_fd_set* set);
// Returns a per-thread record, valid until the thread's next call; null when
// the name cannot be resolved. The empty name is the local machine. The
// record's name is cut to 255 characters, and a list of more than 64
// addresses keeps its first 63 and its last.
struct hostent* gethostbyname(const char* name);
unsigned long inet_addr(const char* text);  // INADDR_NONE when the text is no address
u_short htons(u_short value);
u_short ntohs(u_short value);
uint32_t htonl(uint32_t value);
uint32_t ntohl(uint32_t value);

// ---- critical sections (recursive) ---------------------------------------
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- threads --------------------------------------------------------------
// Returns once the new thread's id is known; null when no thread can be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id);
BOOL CloseHandle(HANDLE handle);  // a thread handle: the thread runs on, detached
[[noreturn]] void ExitThread(DWORD exit_code);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
BOOL SetThreadPriority(HANDLE thread, int priority);
void Sleep(DWORD milliseconds);

// ---- console control and process end --------------------------------------
// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread, and so in
// every thread it starts later, and calls the handler on a thread of its own
// with the Windows event number. A signal the process was started with
// ignored stays ignored. FALSE, with the mask as it was, when that thread
// cannot be started.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Ends the process at once, every thread wherever it is; no stream is
// flushed, so output still buffered is lost.
[[noreturn]] void ExitProcess(unsigned int exit_code);
// The pseudo handle of the calling process.
HANDLE GetCurrentProcess();
// Given the calling process, ends it as ExitProcess does; FALSE for any other
// handle. On Windows it ends the process without its libraries' clean-up,
// which may wait on a lock of a thread that was stopped in a write.
BOOL TerminateProcess(HANDLE process, unsigned int exit_code);

// ---- formatting -----------------------------------------------------------
// Formats as Windows does: long is 32 bits, no floating point, and the output
// is bounded to 1024 characters including the terminating zero.
int wsprintfA(LPSTR out, LPCSTR format, ...);

// ---- C runtime: text-mode files and the clock -----------------------------
namespace crt {
constexpr int o_rdonly = 0x0000;
constexpr int o_wronly = 0x0001;
constexpr int o_rdwr = 0x0002;
constexpr int o_append = 0x0008;
constexpr int o_creat = 0x0100;
constexpr int o_trunc = 0x0200;
constexpr int o_excl = 0x0400;
constexpr int o_text = 0x4000;
constexpr int o_binary = 0x8000;
constexpr int sh_denyrw = 0x10;
constexpr int sh_denywr = 0x20;
constexpr int sh_denyrd = 0x30;
constexpr int sh_denyno = 0x40;
constexpr int s_iread = 0x0100;
constexpr int s_iwrite = 0x0080;
}  // namespace crt

// Opens a file descriptor. In text mode every write turns LF into CR LF, and
// reads drop every CR and end at a Ctrl-Z byte. Windows' read and write bits
// give an ordinary file (mode 0666 less the umask). -1 on failure.
int _sopen(const char* name, int oflag, int shflag, int pmode);
int _write(int fd, const void* buf, unsigned int count);  // one write() call
int _read(int fd, void* buf, unsigned int count);
int _close(int fd);
// Opens a file as a C stream; mode "r" or "rt" reads as text (as _read does).
FILE* _fsopen(const char* name, const char* mode, int shflag);

struct _timeb {
  time_t time;
  unsigned short millitm;
  short timezone;
  short dstflag;
};
void _ftime(struct _timeb* now);  // seconds and milliseconds from one reading

}  // namespace platform

#ifndef QX_PLATFORM_IMPL
// The programs see the Windows names at global scope.
using namespace platform;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define INADDR_ANY 0x00000000UL
#define INADDR_NONE 0xffffffffUL
#define AF_INET (platform::ws::af_inet)
#define PF_INET (platform::ws::af_inet)
#define SOCK_STREAM (platform::ws::sock_stream)
#define SOCK_DGRAM (platform::ws::sock_dgram)
#define IPPROTO_TCP (platform::ws::ipproto_tcp)
#define IPPROTO_UDP (platform::ws::ipproto_udp)
#define TCP_NODELAY (platform::ws::tcp_nodelay)
#define SOL_SOCKET (platform::ws::sol_socket)
#define SO_REUSEADDR (platform::ws::so_reuseaddr)
#define SO_RCVTIMEO (platform::ws::so_rcvtimeo)
#define FD_SETSIZE (platform::ws::fd_setsize)
#define WSAETIMEDOUT (platform::wsa::etimedout)
#define WSAECONNRESET (platform::wsa::econnreset)
#define WSAECONNREFUSED (platform::wsa::econnrefused)
#define WSAENOTSOCK (platform::wsa::enotsock)
#define h_addr h_addr_list[0]

#define FD_ZERO(set) (((qx_winsock_fd_set*)(set))->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet((SOCKET)(s), (qx_winsock_fd_set*)(set))
#define FD_SET(s, set)                                                            \
  do {                                                                            \
    qx_winsock_fd_set* qx_set_ = (qx_winsock_fd_set*)(set);                       \
    if (!__WSAFDIsSet((SOCKET)(s), qx_set_) && qx_set_->fd_count < FD_SETSIZE) { \
      qx_set_->fd_array[qx_set_->fd_count++] = (SOCKET)(s);                      \
    }                                                                             \
  } while (0)

#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

#define _O_RDONLY (platform::crt::o_rdonly)
#define _O_WRONLY (platform::crt::o_wronly)
#define _O_RDWR (platform::crt::o_rdwr)
#define _O_APPEND (platform::crt::o_append)
#define _O_CREAT (platform::crt::o_creat)
#define _O_TRUNC (platform::crt::o_trunc)
#define _O_EXCL (platform::crt::o_excl)
#define _O_TEXT (platform::crt::o_text)
#define _O_BINARY (platform::crt::o_binary)
#define _SH_DENYRW (platform::crt::sh_denyrw)
#define _SH_DENYWR (platform::crt::sh_denywr)
#define _SH_DENYRD (platform::crt::sh_denyrd)
#define _SH_DENYNO (platform::crt::sh_denyno)
#define _S_IREAD (platform::crt::s_iread)
#define _S_IWRITE (platform::crt::s_iwrite)
#endif  // QX_PLATFORM_IMPL

#endif  // _WIN32

// ---- text files, read alike on every system ------------------------------
// The programs read their text files through these, never through the
// runtime's own text mode, whose Windows form keeps a carriage return that
// is not followed by a line feed: here every carriage return (0x0D) is
// dropped wherever it occurs, and a Ctrl-Z byte (0x1A) ends the file as if
// it ended there. The same code runs on every system (platform/text_file.cpp).

// Opens the file `name` for reading, shared with other openers; null when it
// cannot be opened. The caller closes the stream with fclose.
FILE* open_text_file(const char* name);
// Reads the bytes up to and including the next line feed, at most size-1 of
// them, and puts a zero byte behind them. Returns their count (they may hold
// zero bytes), 0 at the end of the text, -1 on a read error or when `size`
// is below 1.
int read_text_line(FILE* file, char* buffer, int size);
// True when no byte of the text is left to read.
bool text_file_at_end(FILE* file);

#endif  // QX_PLATFORM_WIN32_H
