#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "platform/private_files.h"
#include "platform/system_random.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFolderMode = 0700;

std::string system_text(int error) { return std::strerror(error); }

// Why an open folder or file is not trusted, or empty.
std::string owner_problem(const struct stat& st) {
  if (st.st_uid != geteuid()) return "not owned by this user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

// Why the entry `name` of the open folder `dir` could not be opened as a
// folder or file without following a link.
std::string unopenable(int dir, const char* name, int error, bool want_folder) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (want_folder && !S_ISDIR(st.st_mode)) return "not a folder";
  }
  return system_text(error);
}

// Makes `path` and its missing parents as private folders.
void make_folders(const fs::path& path) {
  fs::path so_far;
  for (const fs::path& part : path) {
    so_far /= part;
    if (part == so_far.root_path() || part.empty()) continue;
    if (::mkdir(so_far.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string private_folder_problem(const std::string& root, const std::string& below, bool create,
                                   bool* missing) {
  if (missing != nullptr) *missing = false;
  const fs::path root_path = root.empty() ? fs::path(".") : fs::path(root);
  if (create) make_folders(root_path);
  int fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing != nullptr) *missing = true;
    return root_path.string() + ": " + (errno == ENOTDIR ? std::string("not a folder") : system_text(errno));
  }
  fs::path current = root_path;
  struct stat st {};
  std::string problem = fstat(fd, &st) != 0 ? system_text(errno) : owner_problem(st);
  for (const fs::path& part : fs::path(below)) {
    if (!problem.empty()) break;
    if (part.empty() || part == ".") continue;
    current /= part;
    if (part == ".." || part.has_root_path()) {
      problem = "not inside the folder";
      break;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && ::mkdirat(fd, part.c_str(), kPrivateFolderMode) == 0)
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT && missing != nullptr) *missing = true;
      problem = unopenable(fd, part.c_str(), errno, true);
      break;
    }
    ::close(fd);
    fd = next;
    problem = fstat(fd, &st) != 0 ? system_text(errno) : owner_problem(st);
  }
  ::close(fd);
  return problem.empty() ? std::string() : current.string() + ": " + problem;
}

bool write_new_private_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                            const std::string& contents, std::string* path, int* error_number) {
  static constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto failed = [&](int error) {
    if (error_number != nullptr) *error_number = error;
    return false;
  };
  const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
  std::string name;
  int fd = -1;
  // A name that is taken, by chance or by someone who guessed it, is never
  // opened: another random part is drawn instead.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string random_part;
    for (int i = 0; i < 6; ++i) {
      std::uint32_t r = 0;
      if (!system_random_u32(&r)) return failed(EIO);
      random_part += kNameChars[r % (sizeof kNameChars - 1)];
    }
    name = (dir / (prefix + random_part + suffix)).string();
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failed(errno);
  }
  if (fd < 0) return failed(EEXIST);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(name.c_str());
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    return failed(error);
  }
  if (path != nullptr) *path = name;
  return true;
}

int open_private_file(const std::string& path, std::string* problem, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && missing != nullptr) *missing = true;
    if (problem != nullptr) *problem = error == ELOOP ? "a symbolic link" : system_text(error);
    return -1;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0)
    why = system_text(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else
    why = owner_problem(st);
  if (!why.empty()) {
    ::close(fd);
    if (problem != nullptr) *problem = why;
    return -1;
  }
  // Reads of a regular file never block; the flag only kept the open
  // from waiting on a FIFO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool owned_by_this_user(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
}

bool make_writable_by_owner_only(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return ::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) == 0;
}

std::string user_config_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  if (const passwd* entry = getpwuid(geteuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
    return std::string(entry->pw_dir) + "/.config";
  return {};
}

bool load_or_create_secret(const std::string& path, std::size_t size, std::vector<std::uint8_t>* secret,
                           std::string* problem) {
  auto fail = [&](const std::string& why) {
    if (problem != nullptr) *problem = path + ": " + why;
    return false;
  };
  const fs::path file(path);
  const std::string folder_problem = private_folder_problem(file.parent_path().string(), {}, true);
  if (!folder_problem.empty()) {
    if (problem != nullptr) *problem = folder_problem;
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      std::string why;
      if (fstat(fd, &st) != 0)
        why = system_text(errno);
      else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
      else if (st.st_uid != geteuid())
        why = "not owned by this user";
      else if ((st.st_mode & 077) != 0)
        why = "readable or writable by group or others";
      else if (static_cast<std::size_t>(st.st_size) != size)
        why = "not a key of " + std::to_string(size) + " bytes";
      std::vector<std::uint8_t> bytes(size);
      if (why.empty() && ::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
        why = "cannot be read";
      ::close(fd);
      if (!why.empty()) return fail(why);
      *secret = std::move(bytes);
      return true;
    }
    if (errno != ENOENT) return fail(errno == ELOOP ? "a symbolic link" : system_text(errno));
    // First use: the key is written whole under a name of this process's
    // own and then linked into place, which fails when another process was
    // first; both then read the one that won.
    std::vector<std::uint8_t> fresh(size);
    for (std::size_t i = 0; i < size; i += 4) {
      std::uint32_t word = 0;
      if (!system_random_u32(&word)) return fail("the system's random source failed");
      for (std::size_t j = 0; j < 4 && i + j < size; ++j)
        fresh[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    static std::atomic<unsigned> sequence{0};
    const std::string temporary =
        path + "." + std::to_string(process_id()) + "." + std::to_string(sequence.fetch_add(1)) + ".tmp";
    ::unlink(temporary.c_str());
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return fail(system_text(errno));
    const bool written = ::write(out, fresh.data(), size) == static_cast<ssize_t>(size) && ::fsync(out) == 0;
    ::close(out);
    const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!written) return fail("cannot be written");
    if (!linked && link_error != EEXIST) return fail(system_text(link_error));
  }
  return fail("cannot be read");
}

}  // namespace korvane::platform
