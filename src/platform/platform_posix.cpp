#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace korvane::platform {

namespace {
std::mutex g_argv0_mutex;
std::string g_argv0;

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

void set_argv0(const char* argv0) {
  std::lock_guard<std::mutex> lock(g_argv0_mutex);
  g_argv0 = argv0 ? argv0 : "";
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(g_argv0_mutex);
  if (g_argv0.empty()) return {};
  if (g_argv0.find('/') == std::string::npos) return g_argv0;
  char resolved[PATH_MAX];
  if (::realpath(g_argv0.c_str(), resolved)) return resolved;
  return g_argv0;
}

std::string executable_dir() {
  std::string path = executable_path();
  if (path.empty()) return ".";
  return dir_of(path);
}

int process_id() { return static_cast<int>(::getpid()); }

bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

std::size_t stack_bytes_left() {
  // This thread's stack bounds, asked once per thread.
  struct Bounds {
    const char* low = nullptr;
    const char* high = nullptr;
  };
  thread_local const Bounds bounds = [] {
    Bounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      b.low = static_cast<const char*>(address);
      b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
    return b;
  }();
  // The frame address, not a local's: a sanitizer may move locals off the
  // stack.
  const char* position = static_cast<const char*>(__builtin_frame_address(0));
  if (bounds.low == nullptr || position < bounds.low || position > bounds.high) return SIZE_MAX;
  return static_cast<std::size_t>(position - bounds.low);
}

uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ms(uint32_t ms) { sleep_until_ns(monotonic_ns() + static_cast<uint64_t>(ms) * 1000000ull); }

std::FILE* open_regular_file(const std::string& path, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  int fd;
  do {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer; no controlling terminal is taken from a terminal device.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (not_regular != nullptr) *not_regular = true;
    errno = EINVAL;
    return nullptr;
  }
  // Reads of a regular file never wait anyway; the flag goes so that the
  // stream behaves as any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool flush_file_to_disk(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return flushed && closed;
}

bool flush_folder_to_disk(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return flushed;
}

// No compositor timing service exists on Linux desktops; the statistics
// count every present as "not available".
bool compositor_refresh(uint64_t*, double*) { return false; }

}  // namespace korvane::platform
