#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace korvane::platform {

struct Library {
  void* handle = nullptr;
  int fd = -1;
};

namespace {

// Every library that is loaded. Most are kept until the process ends, and
// this keeps their records reachable until then.
std::mutex g_libraries_mutex;
std::unordered_set<Library*>& loaded_libraries() {
  static auto* libraries = new std::unordered_set<Library*>();
  return *libraries;
}

// PATH for a program named with a directory: that directory first.
std::vector<std::string> child_environment(const std::string& program_dir) {
  std::vector<std::string> env;
  const char* old_path = std::getenv("PATH");
  env.push_back("PATH=" + program_dir + ":" + (old_path ? old_path : ""));
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  return env;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

bool spawn_process(const std::vector<std::string>& argv, const std::string& log_path, ChildProcess* child,
                   int* error_number) {
  if (argv.empty()) {
    if (error_number) *error_number = EINVAL;
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const std::string& program = argv[0];
  const size_t slash = program.rfind('/');
  std::vector<std::string> env_strings;
  std::vector<char*> env_pointers;
  char** envp = environ;
  if (slash != std::string::npos) {
    env_strings = child_environment(slash == 0 ? "/" : program.substr(0, slash));
    for (std::string& e : env_strings) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    envp = env_pointers.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  const int rc = slash != std::string::npos
                     ? posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp)
                     : posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error_number) *error_number = rc;
    return false;
  }
  child->pid = pid;
  return true;
}

int wait_process(ChildProcess* child, uint64_t timeout_ms, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (child->pid <= 0) return -1;
  const uint64_t deadline = monotonic_ns() + timeout_ms * 1000000ull;
  // Compilers run for a tenth of a second or more; polling with a short,
  // growing pause costs nothing next to that and needs no signal handling.
  uint32_t pause_ms = 1;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      child->pid = -1;
      return exit_code_of(status);
    }
    if (r < 0 && errno != EINTR) {
      child->pid = -1;
      return 1;
    }
    if (monotonic_ns() >= deadline) break;
    sleep_ms(pause_ms);
    if (pause_ms < 20) pause_ms *= 2;
  }
  kill(-child->pid, SIGKILL);
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  child->pid = -1;
  if (timed_out) *timed_out = true;
  return -1;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool start_program(const ProgramStart& start, int* pid, int* error_number) {
  if (start.argv.empty() || start.argv[0].empty()) {
    if (error_number) *error_number = EINVAL;
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : start.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : start.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  // The new program gets nothing of this one but its two output streams:
  // every other descriptor, sockets and files opened without close-on-exec
  // among them, is closed in the child before the program runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  if (!start.working_folder.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, start.working_folder.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The thread that asks may block signals of its own; the new program
  // starts as a program started from a shell does, with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, start.argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error_number) *error_number = rc;
    return false;
  }
  if (pid) *pid = child;
  return true;
}

Library* library_load_fd(int fd, std::string* error) {
  // The loader knows a library by the name it was opened under first, so
  // the descriptor stays open while the library is loaded: no later load
  // can reuse its number, and so its name.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    if (error) *error = text ? text : "unknown error";
    close(fd);
    return nullptr;
  }
  Library* library = new Library{handle, fd};
  std::lock_guard<std::mutex> lock(g_libraries_mutex);
  loaded_libraries().insert(library);
  return library;
}

void* library_symbol(Library* library, const char* name) {
  if (!library) return nullptr;
  return dlsym(library->handle, name);
}

void library_unload(Library* library) {
  if (!library) return;
  {
    std::lock_guard<std::mutex> lock(g_libraries_mutex);
    loaded_libraries().erase(library);
  }
  dlclose(library->handle);
  close(library->fd);
  delete library;
}

int file_open_read(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool file_read_all(int fd, std::vector<uint8_t>* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->clear();
  uint8_t buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->insert(out->end(), buffer, buffer + n);
    offset += n;
  }
}

void file_close(int fd) {
  if (fd >= 0) close(fd);
}

int file_lock_exclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  return fd;
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

}  // namespace korvane::platform
