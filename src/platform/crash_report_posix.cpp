// The POSIX form of the crash reporter. The handler runs inside a fault, so it
// touches only data prepared at installation and calls only open, fstat,
// write, close and clock_gettime.
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crash_report.h"

namespace korvane::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Room for the log path; longer paths are not reported (the fatal-stop
// writer refuses them long before this).
char g_log_path[4096];
long g_utc_offset_seconds = 0;
unsigned long long g_load_address = 0;
std::atomic<int> g_reported{0};

// The signal stack is allocated once and never freed: a fault can come at
// any time until the process ends.
constexpr std::size_t kAltStackSize = 64 * 1024;
char* g_alt_stack = nullptr;

int find_load_address(dl_phdr_info* info, std::size_t, void* data) {
  // The first object listed is the executable itself.
  *static_cast<unsigned long long*>(data) = info->dlpi_addr;
  return 1;
}

char* put_text(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

char* put_decimal(char* p, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_hex(char* p, unsigned long long value, int width, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = alphabet[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm), which
// needs no library call and so is safe inside the handler.
void civil_from_days(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t format_crash_line(const CrashFacts& f, char* out) {
  const long long days =
      f.local_seconds >= 0 ? f.local_seconds / 86400 : -((-f.local_seconds + 86399) / 86400);
  const long long secs = f.local_seconds - days * 86400;
  long long year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  char* p = out;
  p = put_decimal(p, static_cast<unsigned long long>(year), 4);
  *p++ = '-';
  p = put_decimal(p, month, 2);
  *p++ = '-';
  p = put_decimal(p, day, 2);
  *p++ = ' ';
  p = put_decimal(p, static_cast<unsigned long long>(secs / 3600), 2);
  *p++ = ':';
  p = put_decimal(p, static_cast<unsigned long long>(secs / 60 % 60), 2);
  *p++ = ':';
  p = put_decimal(p, static_cast<unsigned long long>(secs % 60), 2);
  p = put_text(p, " crash: exception 0x");
  p = put_hex(p, f.code, 8, true);
  p = put_text(p, " at 0x");
  p = put_hex(p, f.address, 1, false);
  p = put_text(p, " (exe+0x");
  p = put_hex(p, f.address - f.load_address, 1, true);
  *p++ = ')';
  if (f.access >= 0) {
    p = put_text(p, f.access ? ", writing 0x" : ", reading 0x");
    p = put_hex(p, f.fault_address, 1, true);
  }
  return static_cast<std::size_t>(p - out);
}

int open_crash_log(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void append_to_crash_log(const char* path, const char* text, std::size_t size) {
  const int fd = open_crash_log(path);
  if (fd < 0) return;
  write_all(fd, text, size);
  ::close(fd);
}

void write_crash_report(int signal_number, siginfo_t* info, void* context) {
  // Only the first fault of the process is reported. A thread that faults
  // while the report is being written returns at once and faults again on
  // the same instruction, until the reporting thread ends the process.
  if (g_reported.exchange(1) != 0) return;
  if (g_log_path[0] != '\0') {
    CrashFacts facts;
    facts.code = static_cast<unsigned long>(signal_number);
    facts.load_address = g_load_address;
    if (info) facts.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
    if (context) {
      const auto* uc = static_cast<const ucontext_t*>(context);
      facts.address = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
      // A page fault's error code tells a write (bit 1) from a read; the
      // other faults carry no access kind.
      if (signal_number == SIGSEGV && info) {
        facts.access = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
        facts.fault_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      }
    }
#elif defined(__aarch64__)
    if (context) facts.address = static_cast<const ucontext_t*>(context)->uc_mcontext.pc;
#endif
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    facts.local_seconds = static_cast<long long>(now.tv_sec) + g_utc_offset_seconds;
    const int fd = open_crash_log(g_log_path);
    if (fd >= 0) {
      char line[192];
      std::size_t n = format_crash_line(facts, line);
      line[n++] = '\n';
      line[n++] = '\n';
      write_all(fd, line, n);
      ::close(fd);
    }
  }
  // Back to the default action; the signal is blocked while this handler
  // runs, so the raised copy ends the process as soon as the handler
  // returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_number, &dfl, nullptr);
  raise(signal_number);
}

void install_crash_reporter(const std::string& crash_log_path) {
  if (crash_log_path.size() < sizeof(g_log_path)) {
    std::memcpy(g_log_path, crash_log_path.c_str(), crash_log_path.size() + 1);
  } else {
    g_log_path[0] = '\0';
  }
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) g_utc_offset_seconds = local.tm_gmtoff;
  dl_iterate_phdr(find_load_address, &g_load_address);

  if (!g_alt_stack) {
    g_alt_stack = static_cast<char*>(std::malloc(kAltStackSize));
    if (g_alt_stack) {
      stack_t ss{};
      ss.ss_sp = g_alt_stack;
      ss.ss_size = kAltStackSize;
      sigaltstack(&ss, nullptr);
    }
  }
  struct sigaction sa {};
  sa.sa_sigaction = write_crash_report;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace korvane::platform
