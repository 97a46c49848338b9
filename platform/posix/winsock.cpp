// Winsock 1.1 over POSIX sockets.
#include "platform/posix/internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/test_seams.h"

// The C library may define the byte-order functions as macros.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace {

thread_local int last_error = 0;

std::atomic<int> startups{0};
std::atomic<int> startup_calls{0};
std::atomic<int> cleanup_calls{0};
std::atomic<int> fail_startup_count{0};
std::atomic<int> fail_socket_count{0};
std::atomic<int> fail_listen_count{0};

struct FixedAnswer {
  bool known;
  std::vector<uint32_t> addresses;
};
// Looked up by a name's text as it stands, so a lookup copies no name. The
// table is made by the first fixed answer, under answers_mutex, and never
// deleted, so that threads still running while the process exits can use it;
// a program that fixes no answer never makes it.
typedef std::map<std::string, FixedAnswer, std::less<>> FixedAnswers;
std::mutex answers_mutex;
FixedAnswers* answers = nullptr;

int fail_with_errno() {
  last_error = platform::posix::winsock_error(errno);
  return -1;
}

int fail_with(int wsa_error) {
  last_error = wsa_error;
  return -1;
}

bool to_posix_address(const platform::sockaddr* name, int namelen, ::sockaddr_in* out) {
  if (name == nullptr || namelen < (int)sizeof(platform::sockaddr_in)) return false;
  const platform::sockaddr_in* in = reinterpret_cast<const platform::sockaddr_in*>(name);
  if (in->sin_family != platform::ws::af_inet) return false;
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = in->sin_port;
  out->sin_addr.s_addr = in->sin_addr.s_addr;
  return true;
}

void from_posix_address(const ::sockaddr_in& in, platform::sockaddr* name, int* namelen) {
  if (name == nullptr || namelen == nullptr || *namelen < (int)sizeof(platform::sockaddr_in)) {
    return;
  }
  platform::sockaddr_in* out = reinterpret_cast<platform::sockaddr_in*>(name);
  memset(out, 0, sizeof(*out));
  out->sin_family = platform::ws::af_inet;
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  *namelen = sizeof(platform::sockaddr_in);
}

// The per-thread record that gethostbyname hands out. It holds nothing that
// needs destroying, so a thread's first lookup registers no destructor (the C
// library's registration allocates, and ends the process where it cannot).
// Its name is cut to 255 characters; a list longer than MAX_HOST_ADDRESSES
// keeps its first ones and its last, so that the last address stays the
// list's last.
const int MAX_HOST_ADDRESSES = 64;
struct HostRecord {
  char name[256];
  uint32_t addresses[MAX_HOST_ADDRESSES];
  int count;
  char* address_pointers[MAX_HOST_ADDRESSES + 1];
  char* no_aliases[1];
  platform::hostent entry;
};
static_assert(std::is_trivially_destructible<HostRecord>::value,
              "a per-thread record with a destructor registers it at its first use");
thread_local HostRecord host_record;

// Appends an address to the record; a full record has its last one replaced.
void keep_address(HostRecord& r, uint32_t address) {
  if (r.count == MAX_HOST_ADDRESSES) r.count--;
  r.addresses[r.count++] = address;
}

platform::hostent* finish_host_record(HostRecord& r, const char* name) {
  strncpy(r.name, name, sizeof(r.name) - 1);
  r.name[sizeof(r.name) - 1] = '\0';
  for (int i = 0; i < r.count; i++) {
    r.address_pointers[i] = reinterpret_cast<char*>(&r.addresses[i]);
  }
  r.address_pointers[r.count] = nullptr;
  r.no_aliases[0] = nullptr;
  r.entry.h_name = r.name;
  r.entry.h_aliases = r.no_aliases;
  r.entry.h_addrtype = platform::ws::af_inet;
  r.entry.h_length = 4;
  r.entry.h_addr_list = r.address_pointers;
  return &r.entry;
}

const int RESOLVED = 0;
const int RESOLVE_NOT_FOUND = -1;
const int RESOLVE_NO_MEMORY = -2;

// Asks the system's name service for the IPv4 addresses of a name and adds
// them to the record, in the order it lists them (getaddrinfo would re-sort
// them by its address-selection rules), each address once, where it first
// appears. Dotted text is taken as it stands, without a lookup. Returns
// RESOLVED (also for an IPv4 answer without addresses), RESOLVE_NOT_FOUND,
// or RESOLVE_NO_MEMORY when the lookup's buffer cannot be had.
int resolve(const char* name, HostRecord& r) {
  struct in_addr numeric;
  if (inet_pton(AF_INET, name, &numeric) == 1) {
    keep_address(r, numeric.s_addr);
    return RESOLVED;
  }
  size_t size = 1024;
  char* buffer = nullptr;
  ::hostent entry;
  ::hostent* found = nullptr;
  for (;;) {
    buffer = new (std::nothrow) char[size];
    if (buffer == nullptr) return RESOLVE_NO_MEMORY;
    int h_error = 0;
    int result = gethostbyname_r(name, &entry, buffer, size, &found, &h_error);
    if (result == ERANGE && size < (1u << 24)) {  // the answer needs more room
      delete[] buffer;
      size *= 2;
      continue;
    }
    if (result != 0) found = nullptr;
    break;
  }
  bool ipv4 = found != nullptr && found->h_addrtype == AF_INET && found->h_length == 4;
  char** list = ipv4 ? found->h_addr_list : nullptr;
  for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
    bool seen = false;
    for (int j = 0; j < i && !seen; j++) seen = memcmp(list[j], list[i], 4) == 0;
    uint32_t a;
    memcpy(&a, list[i], sizeof(a));
    if (!seen) keep_address(r, a);
  }
  delete[] buffer;
  return ipv4 ? RESOLVED : RESOLVE_NOT_FOUND;
}

}  // namespace

namespace platform {

namespace posix {

bool take_failure(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

int winsock_error(int posix_errno) {
  switch (posix_errno) {
    case 0: return 0;
    case EINTR: return wsa::eintr;
    case EBADF: return wsa::enotsock;
    case ENOTSOCK: return wsa::enotsock;
    case EACCES: return wsa::eacces;
    case EPERM: return wsa::eacces;
    case EFAULT: return wsa::efault;
    case EINVAL: return wsa::einval;
    case EMFILE: return wsa::emfile;
    case ENFILE: return wsa::emfile;
    case EAGAIN: return wsa::etimedout;  // a receive time-out expired
    case EINPROGRESS: return wsa::einprogress;
    case EALREADY: return wsa::ealready;
    case EMSGSIZE: return wsa::emsgsize;
    case ENOPROTOOPT: return wsa::enoprotoopt;
    case EPROTONOSUPPORT: return wsa::eprotonosupport;
    case EOPNOTSUPP: return wsa::eopnotsupp;
    case EAFNOSUPPORT: return wsa::eafnosupport;
    case EADDRINUSE: return wsa::eaddrinuse;
    case EADDRNOTAVAIL: return wsa::eaddrnotavail;
    case ENETDOWN: return wsa::enetdown;
    case ENETUNREACH: return wsa::enetunreach;
    case ECONNABORTED: return wsa::econnaborted;
    case ECONNRESET: return wsa::econnreset;
    case EPIPE: return wsa::econnreset;  // the peer is gone
    case ENOBUFS: return wsa::enobufs;
    case ENOMEM: return wsa::enobufs;
    case EISCONN: return wsa::eisconn;
    case ENOTCONN: return wsa::enotconn;
    case ESHUTDOWN: return wsa::eshutdown;
    case ETIMEDOUT: return wsa::etimedout;
    case ECONNREFUSED: return wsa::econnrefused;
    case EHOSTUNREACH: return wsa::ehostunreach;
    default: return 10000 + posix_errno;
  }
}

}  // namespace posix

int WSAStartup(WORD version, LPWSADATA data) {
  if (posix::take_failure(fail_startup_count)) return 10091;  // WSASYSNOTREADY
  if (data != nullptr) {
    memset(data, 0, sizeof(*data));
    data->wVersion = version;
    data->wHighVersion = 0x0101;
    strcpy(data->szDescription, "WinSock 1.1 over POSIX sockets");
    strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
  }
  startups++;
  startup_calls++;
  return 0;
}

int WSACleanup() {
  int n = startups.load();
  while (n > 0) {
    if (startups.compare_exchange_weak(n, n - 1)) {
      cleanup_calls++;
      return 0;
    }
  }
  return fail_with(wsa::notinitialised);
}

int WSAGetLastError() { return last_error; }

void WSASetLastError(int error) { last_error = error; }

SOCKET socket(int af, int type, int protocol) {
  if (posix::take_failure(fail_socket_count)) return fail_with(wsa::enobufs);
  if (af != ws::af_inet) return fail_with(wsa::eafnosupport);
  int posix_type;
  if (type == ws::sock_stream) {
    posix_type = SOCK_STREAM;
  } else if (type == ws::sock_dgram) {
    posix_type = SOCK_DGRAM;
  } else {
    return fail_with(wsa::eprotonosupport);
  }
  int s = ::socket(AF_INET, posix_type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail_with_errno();
  return s;
}

int closesocket(SOCKET s) {
  if (s < 0) return fail_with(wsa::enotsock);
  if (::close(s) != 0) return fail_with_errno();
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (s < 0) return fail_with(wsa::enotsock);
  if (optval == nullptr || optlen < 4) return fail_with(wsa::efault);
  int value;
  memcpy(&value, optval, sizeof(value));
  int r;
  if (level == ws::sol_socket && optname == ws::so_reuseaddr) {
    r = ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
  } else if (level == ws::sol_socket && optname == ws::so_rcvtimeo) {
    // Windows takes the time-out as milliseconds; 0 means none.
    DWORD ms = (DWORD)value;
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    r = ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  } else if (level == ws::ipproto_tcp && optname == ws::tcp_nodelay) {
    r = ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
  } else {
    // Options this layer does not know are refused, never passed on under a
    // number that means something else here.
    return fail_with(wsa::enoprotoopt);
  }
  if (r != 0) return fail_with_errno();
  return 0;
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
  ::sockaddr_in address;
  if (!to_posix_address(name, namelen, &address)) return fail_with(wsa::efault);
  if (::bind(s, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) {
    return fail_with_errno();
  }
  return 0;
}

int listen(SOCKET s, int backlog) {
  if (posix::take_failure(fail_listen_count)) return fail_with(wsa::enobufs);
  if (::listen(s, backlog) != 0) return fail_with_errno();
  return 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
  ::sockaddr_in peer;
  socklen_t len = sizeof(peer);
  int r;
  do {
    r = ::accept4(s, reinterpret_cast<::sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_with_errno();
  from_posix_address(peer, addr, addrlen);
  return r;
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  ::sockaddr_in address;
  if (!to_posix_address(name, namelen, &address)) return fail_with(wsa::efault);
  if (::connect(s, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) {
    return fail_with_errno();
  }
  return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
  if (len < 0) return fail_with(wsa::einval);
  if (flags != 0) return fail_with(wsa::eopnotsupp);
  ssize_t r;
  do {
    r = ::recv(s, buf, (size_t)len, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_with_errno();
  return (int)r;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  if (len < 0) return fail_with(wsa::einval);
  if (flags != 0) return fail_with(wsa::eopnotsupp);
  ssize_t r;
  do {
    r = ::send(s, buf, (size_t)len, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_with_errno();
  return (int)r;
}

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  if (len < 0) return fail_with(wsa::einval);
  if (flags != 0) return fail_with(wsa::eopnotsupp);
  ::sockaddr_in address;
  if (!to_posix_address(to, tolen, &address)) return fail_with(wsa::efault);
  ssize_t r = ::sendto(s, buf, (size_t)len, MSG_NOSIGNAL, reinterpret_cast<::sockaddr*>(&address),
                       sizeof(address));
  if (r < 0) return fail_with_errno();
  return (int)r;
}

int select(int, qx_winsock_fd_set* readfds, qx_winsock_fd_set* writefds,
           qx_winsock_fd_set* exceptfds, const struct timeval* timeout) {
  qx_winsock_fd_set* sets[3] = {readfds, writefds, exceptfds};
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  // At most 64 handles in each of the three sets: no allocation on this path.
  pollfd fds[3 * ws::fd_setsize];
  size_t count = 0;
  for (int k = 0; k < 3; k++) {
    if (sets[k] == nullptr) continue;
    if (sets[k]->fd_count > (u_int)ws::fd_setsize) return fail_with(wsa::einval);
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      SOCKET s = sets[k]->fd_array[i];
      if (s < 0) return fail_with(wsa::enotsock);
      pollfd* entry = nullptr;
      for (size_t j = 0; j < count; j++) {
        if (fds[j].fd == s) entry = &fds[j];
      }
      if (entry == nullptr) {
        entry = &fds[count++];
        *entry = pollfd{s, 0, 0};
      }
      entry->events |= wanted[k];
    }
  }
  if (count == 0) return fail_with(wsa::einval);  // Winsock refuses empty sets

  timespec ts;
  timespec* tsp = nullptr;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail_with(wsa::einval);
    ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
    ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000;
    tsp = &ts;
  }
  int r;
  do {
    r = ::ppoll(fds, count, tsp, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_with_errno();
  for (size_t j = 0; j < count; j++) {
    if (fds[j].revents & POLLNVAL) return fail_with(wsa::enotsock);
  }

  // Keep in each set only the handles that are ready for it.
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    if (sets[k] == nullptr) continue;
    u_int kept = 0;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      SOCKET s = sets[k]->fd_array[i];
      short revents = 0;
      for (size_t j = 0; j < count; j++) {
        if (fds[j].fd == s) revents = fds[j].revents;
      }
      bool is_ready;
      if (k == 0) {
        is_ready = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      } else if (k == 1) {
        is_ready = (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
      } else {
        is_ready = (revents & POLLPRI) != 0;
      }
      if (is_ready) sets[k]->fd_array[kept++] = s;
    }
    sets[k]->fd_count = kept;
    ready += (int)kept;
  }
  return ready;
}

int __WSAFDIsSet(SOCKET s, qx_winsock_fd_set* set) {
  if (set == nullptr) return 0;
  for (u_int i = 0; i < set->fd_count && i < (u_int)ws::fd_setsize; i++) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

// The lookup's buffer is allocated; no room for it fails with WSAENOBUFS.
struct hostent* gethostbyname(const char* name) {
  if (name == nullptr) {
    fail_with(wsa::efault);
    return nullptr;
  }
  HostRecord& r = host_record;
  r.count = 0;
  {
    std::lock_guard<std::mutex> guard(answers_mutex);
    const FixedAnswer* fixed = nullptr;
    if (answers != nullptr) {
      auto it = answers->find(name);
      if (it != answers->end()) fixed = &it->second;
    }
    if (fixed != nullptr) {
      if (!fixed->known) {
        fail_with(wsa::host_not_found);
        return nullptr;
      }
      for (uint32_t a : fixed->addresses) keep_address(r, a);
      return finish_host_record(r, name);
    }
  }
  if (name[0] == '\0') {
    // The empty name is the local machine: its host name and the addresses
    // that name resolves to, or the loopback address when it resolves to none.
    char own[256] = "localhost";
    gethostname(own, sizeof(own) - 1);
    own[sizeof(own) - 1] = '\0';
    if (resolve(own, r) == RESOLVE_NO_MEMORY) {
      fail_with(wsa::enobufs);
      return nullptr;
    }
    if (r.count == 0) keep_address(r, ::htonl(INADDR_LOOPBACK));
    return finish_host_record(r, own);
  }
  int result = resolve(name, r);
  if (result != RESOLVED) {
    fail_with(result == RESOLVE_NO_MEMORY ? wsa::enobufs : wsa::host_not_found);
    return nullptr;
  }
  return finish_host_record(r, name);
}

unsigned long inet_addr(const char* text) {
  if (text == nullptr) return 0xffffffffUL;
  return (unsigned long)::inet_addr(text);
}

u_short htons(u_short value) { return ::htons(value); }
u_short ntohs(u_short value) { return ::ntohs(value); }
uint32_t htonl(uint32_t value) { return ::htonl(value); }
uint32_t ntohl(uint32_t value) { return ::ntohl(value); }

}  // namespace platform

namespace platform_test {

void fail_wsastartup(int count) { fail_startup_count = count; }
void fail_socket(int count) { fail_socket_count = count; }
void fail_listen(int count) { fail_listen_count = count; }

namespace {

void fix_answer(const std::string& name, const FixedAnswer& answer) {
  std::lock_guard<std::mutex> guard(answers_mutex);
  if (answers == nullptr) answers = new FixedAnswers;
  (*answers)[name] = answer;
}

}  // namespace

void answer_host(const std::string& name, const std::vector<uint32_t>& addresses) {
  fix_answer(name, FixedAnswer{true, addresses});
}

void answer_unknown(const std::string& name) { fix_answer(name, FixedAnswer{false, {}}); }

void clear_answers() {
  std::lock_guard<std::mutex> guard(answers_mutex);
  if (answers != nullptr) answers->clear();
}

void reset_all() {
  fail_wsastartup(0);
  fail_socket(0);
  fail_listen(0);
  fail_create_thread(0);
  fail_signal_thread(0);
  fail_stream_reads_at(-1);
  clear_answers();
}

int wsastartup_calls() { return startup_calls.load(); }
int wsacleanup_calls() { return cleanup_calls.load(); }

}  // namespace platform_test
