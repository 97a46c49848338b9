// The C runtime's text-mode files and its millisecond clock, over POSIX.
#include "platform/posix/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/test_seams.h"

namespace {

constexpr char ctrl_z = 0x1a;

std::mutex modes_mutex;

// The mode of each descriptor, indexed by descriptor, under modes_mutex: 0
// binary (or not opened here), or MODE_TEXT, with MODE_ENDED once a read met
// a Ctrl-Z. The table grows with the descriptors, by an allocation that
// cannot throw, and is never freed.
const unsigned char MODE_TEXT = 1;
const unsigned char MODE_ENDED = 2;
unsigned char* fd_modes = nullptr;
size_t fd_modes_size = 0;

unsigned char mode_of(int fd) {
  return fd >= 0 && (size_t)fd < fd_modes_size ? fd_modes[fd] : 0;
}

// Sets a descriptor's mode; false when the table has no room for it and no
// memory to grow.
bool set_mode(int fd, unsigned char mode) {
  if (fd < 0) return mode == 0;
  if ((size_t)fd >= fd_modes_size) {
    if (mode == 0) return true;
    size_t size = fd_modes_size * 2 > (size_t)fd ? fd_modes_size * 2 : (size_t)fd + 64;
    unsigned char* grown = new (std::nothrow) unsigned char[size];
    if (grown == nullptr) return false;
    memset(grown, 0, size);
    if (fd_modes_size > 0) memcpy(grown, fd_modes, fd_modes_size);
    delete[] fd_modes;
    fd_modes = grown;
    fd_modes_size = size;
  }
  fd_modes[fd] = mode;
  return true;
}

bool is_text(int fd) {
  std::lock_guard<std::mutex> guard(modes_mutex);
  return (mode_of(fd) & MODE_TEXT) != 0;
}

ssize_t text_read(int fd, char* out, size_t count) {
  {
    std::lock_guard<std::mutex> guard(modes_mutex);
    if ((mode_of(fd) & MODE_ENDED) != 0) return 0;
  }
  for (;;) {
    ssize_t n = ::read(fd, out, count);
    if (n <= 0) return n;
    size_t kept = 0;
    for (ssize_t i = 0; i < n; i++) {
      if (out[i] == ctrl_z) {
        std::lock_guard<std::mutex> guard(modes_mutex);
        set_mode(fd, MODE_TEXT | MODE_ENDED);  // cannot fail: a text descriptor has its entry
        return (ssize_t)kept;
      }
      if (out[i] != '\r') out[kept++] = out[i];
    }
    if (kept > 0) return (ssize_t)kept;
    // Only carriage returns came: read on, so that 0 still means the end.
  }
}

// The test seam's bad block in the files of _fsopen streams; -1: none.
std::atomic<long> bad_block_offset{-1};

// Streams opened with _fsopen read through their descriptor, in the mode it
// was opened in.
ssize_t cookie_read(void* cookie, char* buf, size_t size) {
  int fd = (int)(intptr_t)cookie;
  long bad = bad_block_offset.load();
  if (bad >= 0) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= bad) {
      errno = EIO;
      return -1;
    }
    if ((off_t)size > bad - at) size = (size_t)(bad - at);
  }
  ssize_t n = is_text(fd) ? text_read(fd, buf, size) : ::read(fd, buf, size);
  return n < 0 ? -1 : n;
}

int cookie_close(void* cookie) { return platform::_close((int)(intptr_t)cookie); }

}  // namespace

namespace platform {

int _sopen(const char* name, int oflag, int, int pmode) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int flags = O_CLOEXEC;
  switch (oflag & (crt::o_wronly | crt::o_rdwr)) {
    case crt::o_wronly: flags |= O_WRONLY; break;
    case crt::o_rdwr: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (oflag & crt::o_append) flags |= O_APPEND;
  if (oflag & crt::o_creat) flags |= O_CREAT;
  if (oflag & crt::o_trunc) flags |= O_TRUNC;
  if (oflag & crt::o_excl) flags |= O_EXCL;
  // Windows knows only "read-only" or not; an ordinary file is never executable.
  mode_t mode = (pmode & crt::s_iwrite) ? 0666 : 0444;
  int fd = ::open(name, flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);  // the runtime opens files only, never a folder
    errno = EACCES;
    return -1;
  }
  std::lock_guard<std::mutex> guard(modes_mutex);
  // Text is the runtime's default mode.
  if (!set_mode(fd, (oflag & crt::o_binary) ? 0 : MODE_TEXT)) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int _write(int fd, const void* buf, unsigned int count) {
  const char* bytes = static_cast<const char*>(buf);
  if (!is_text(fd)) return (int)::write(fd, bytes, count);
  size_t line_feeds = 0;
  for (unsigned int i = 0; i < count; i++) line_feeds += bytes[i] == '\n';
  if (line_feeds == 0) return (int)::write(fd, bytes, count);
  char* converted = new (std::nothrow) char[count + line_feeds];
  if (converted == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  size_t n = 0;
  for (unsigned int i = 0; i < count; i++) {
    if (bytes[i] == '\n') converted[n++] = '\r';
    converted[n++] = bytes[i];
  }
  ssize_t written = ::write(fd, converted, n);
  delete[] converted;
  if (written < 0) return -1;
  // Report how many of the caller's bytes went out, as the runtime does.
  int taken = 0;
  for (ssize_t out = 0; out < written && taken < (int)count; taken++) {
    out += bytes[taken] == '\n' ? 2 : 1;
  }
  return taken;
}

int _read(int fd, void* buf, unsigned int count) {
  if (!is_text(fd)) return (int)::read(fd, buf, count);
  return (int)text_read(fd, static_cast<char*>(buf), count);
}

int _close(int fd) {
  {
    std::lock_guard<std::mutex> guard(modes_mutex);
    set_mode(fd, 0);
  }
  return ::close(fd);
}

FILE* _fsopen(const char* name, const char* mode, int shflag) {
  if (name == nullptr || mode == nullptr || mode[0] != 'r' || strchr(mode, '+') != nullptr) {
    errno = EINVAL;
    return nullptr;  // the layer reads files only
  }
  bool binary = strchr(mode, 'b') != nullptr;
  int fd = _sopen(name, crt::o_rdonly | (binary ? crt::o_binary : crt::o_text), shflag, 0);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io;
  memset(&io, 0, sizeof(io));
  io.read = cookie_read;
  io.close = cookie_close;
  FILE* stream = fopencookie((void*)(intptr_t)fd, "r", io);
  if (stream == nullptr) _close(fd);
  return stream;
}

void _ftime(struct _timeb* now) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  now->time = ts.tv_sec;
  now->millitm = (unsigned short)(ts.tv_nsec / 1000000);
  struct tm local;
  localtime_r(&now->time, &local);
  now->timezone = (short)(-local.tm_gmtoff / 60);
  now->dstflag = (short)(local.tm_isdst > 0);
}

}  // namespace platform

namespace platform_test {

void fail_stream_reads_at(long offset) { bad_block_offset = offset < 0 ? -1 : offset; }

}  // namespace platform_test
