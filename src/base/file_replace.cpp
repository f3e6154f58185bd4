#include "base/file_replace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace korvane::base {

namespace {

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvane.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_file_error() {
  static const NotRegularCategory category;
  return std::error_code(1, category);
}

std::error_code FileOps::read(const std::string& path, std::string& out) {
  out.clear();
  // Opened as every outside file is: a FIFO would block the reader.
  bool not_regular = false;
  errno = 0;
  std::FILE* f = platform::open_regular_file(path, &not_regular);
  if (f == nullptr) {
    if (not_regular) return not_regular_file_error();
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  char chunk[8192];
  std::error_code ec;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    out.append(chunk, n);
    if (n < sizeof chunk) {
      // A read can still fail part-way.
      if (std::ferror(f)) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
      break;
    }
  }
  std::fclose(f);
  if (ec) out.clear();
  return ec;
}

std::error_code FileOps::copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  const bool copied = std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (!ec && !copied) ec = std::make_error_code(std::errc::file_exists);
  return ec;
}

std::error_code FileOps::flush_file(const std::string& path) {
  if (platform::flush_file_to_disk(path)) return {};
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

std::error_code FileOps::flush_folder(const std::string& path) {
  if (platform::flush_folder_to_disk(path)) return {};
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

namespace {

class StdFileOps final : public FileOps {
 public:
  std::error_code rename(const std::string& from, const std::string& to) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  }
  std::error_code remove(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
  }
  bool exists(const std::string& path) override {
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec) return false;
    return std::filesystem::exists(st);
  }
};

void report(std::string* error, const std::string& target, const std::error_code& ec, const std::string& tmp,
            const std::string* backup_left) {
  if (error == nullptr) return;
  std::string msg = "cannot replace " + target + " (" + ec.message() + "); new data kept in " + tmp;
  if (backup_left != nullptr) msg += ", previous copy in " + *backup_left;
  *error = std::move(msg);
}

}  // namespace

FileOps& default_file_ops() {
  static StdFileOps ops;
  return ops;
}

bool replace_target(const std::string& path, std::string* resolved, std::string* error) {
  namespace fs = std::filesystem;
  // Links are followed one at a time, relative to the folder of the link,
  // with a bound so that a loop of links ends.
  constexpr int kMaxLinks = 40;
  fs::path current(path);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(current, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st)) break;
    if (!fs::is_symlink(st) || hops == kMaxLinks) {
      if (error != nullptr) *error = path + ": not a regular file";
      return false;
    }
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) {
      if (error != nullptr) *error = path + ": not a regular file";
      return false;
    }
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  if (resolved != nullptr) *resolved = current.string();
  return true;
}

void remove_stale_temporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".";
  if (prefix.size() == 1) return;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    // Between the prefix and ".tmp": the writer's id, then perhaps a dot
    // and a sequence number, all digits.
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const std::size_t dot = middle.find('.');
    const std::string pid_text = middle.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : middle.substr(dot + 1);
    const auto digits = [](const std::string& t) {
      return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(pid_text) || (dot != std::string::npos && !digits(rest))) continue;
    const int pid = std::stoi(pid_text);
    if (pid == platform::process_id() || platform::process_exists(pid)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::FILE* open_input_file(const std::string& path, std::string* error, bool* missing) {
  bool not_regular = false;
  errno = 0;
  std::FILE* f = platform::open_regular_file(path, &not_regular);
  const int open_errno = errno;
  if (missing != nullptr) *missing = f == nullptr && !not_regular && open_errno == ENOENT;
  if (f == nullptr && error != nullptr) {
    *error = path + (not_regular ? std::string(": not a regular file")
                                 : ": " + std::string(std::strerror(open_errno != 0 ? open_errno : EIO)));
  }
  errno = open_errno;
  return f;
}

bool check_input_file(const std::string& path, std::uint64_t max_bytes, std::string* error) {
  namespace fs = std::filesystem;
  // The type is checked on the file opened without waiting, as every reader
  // opens it; what cannot be opened at all is left to the reader's own open.
  bool not_regular = false;
  std::FILE* f = platform::open_regular_file(path, &not_regular);
  if (f != nullptr) std::fclose(f);
  if (not_regular) {
    if (error != nullptr) *error = path + ": not a regular file";
    return false;
  }
  if (f == nullptr) return true;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > max_bytes) {
    if (error != nullptr) {
      *error = path + ": too large (" + std::to_string(size) + " bytes, at most " +
               std::to_string(max_bytes) + ")";
    }
    return false;
  }
  return true;
}

bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error) {
  std::string resolved;
  std::string message;
  if (!replace_target(target, &resolved, &message)) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    if (error != nullptr) *error = std::move(message);
    return false;
  }
  return replace_file_preserving(tmp, resolved, error, default_file_ops());
}

bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error,
                             FileOps& ops) {
  // The common case: one replacing rename, and an old backup from an earlier
  // run is none of our business.
  const std::error_code first = ops.rename(tmp, target);
  if (!first) return true;

  const std::string backup = target + ".bak";
  // A stale backup would stand in the way of moving the target aside on
  // platforms whose rename does not replace.
  (void)ops.remove(backup);

  bool moved_aside = false;
  if (ops.exists(target)) {
    if (ops.rename(target, backup)) {
      // The target cannot be moved; report why the replacing rename failed,
      // which is the error the caller can act on.
      report(error, target, first, tmp, nullptr);
      return false;
    }
    moved_aside = true;
  }

  const std::error_code second = ops.rename(tmp, target);
  if (!second) {
    (void)ops.remove(backup);
    return true;
  }

  bool backup_stranded = false;
  if (moved_aside) backup_stranded = static_cast<bool>(ops.rename(backup, target));
  report(error, target, second, tmp, backup_stranded ? &backup : nullptr);
  return false;
}

std::string temporary_name(const std::string& path) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::uint64_t n = sequence.fetch_add(1);
  return path + "." + std::to_string(platform::process_id()) + "." + std::to_string(n) + ".tmp";
}

ReplaceWrite write_file_replacing(const std::string& path, std::string_view bytes,
                                  std::string_view temporary_suffix, FileOps& ops) {
  ReplaceWrite result;
  std::string target;
  if (!replace_target(path, &target, &result.error)) {
    result.step = ReplaceWrite::Step::kRefused;
    return result;
  }
  result.temporary =
      temporary_suffix.empty() ? temporary_name(target) : target + std::string(temporary_suffix);

  // stdio rather than a stream, so that a failure carries the system's
  // reason (a full disk says so).
  std::FILE* f = std::fopen(result.temporary.c_str(), "wb");
  if (f == nullptr) {
    result.step = ReplaceWrite::Step::kOpen;
    result.error = std::strerror(errno);
    return result;
  }
  int write_errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    write_errno = errno ? errno : EIO;
  if (std::fflush(f) != 0 && write_errno == 0) write_errno = errno ? errno : EIO;
  if (std::fclose(f) != 0 && write_errno == 0) write_errno = errno ? errno : EIO;
  // The data reach the device before the rename that makes them the file:
  // otherwise a power loss just after the rename can leave an empty target.
  if (write_errno == 0) {
    const std::error_code flushed = ops.flush_file(result.temporary);
    if (flushed) write_errno = flushed.value();
  }
  if (write_errno != 0) {
    std::remove(result.temporary.c_str());
    result.step = ReplaceWrite::Step::kWrite;
    result.error = std::strerror(write_errno);
    return result;
  }
  if (!replace_file_preserving(result.temporary, target, &result.error, ops)) {
    result.step = ReplaceWrite::Step::kReplace;
    return result;
  }
  // And the new entry reaches the device after it. A folder that cannot be
  // flushed (some file systems refuse) changes nothing the caller could act
  // on: the new bytes are in place either way.
  std::string folder = std::filesystem::path(target).parent_path().string();
  if (folder.empty()) folder = ".";
  (void)ops.flush_folder(folder);
  return result;
}

WholeFile read_whole_file(const std::string& path, std::uint64_t limit) {
  WholeFile result;
  namespace fs = std::filesystem;
  std::error_code ec;
  bool not_regular = false;
  std::FILE* f = platform::open_regular_file(path, &not_regular);
  if (f == nullptr) {
    if (not_regular) {
      result.failure = WholeFile::Failure::kNotRegular;
      result.error = path + ": not a regular file";
    } else {
      result.failure = WholeFile::Failure::kOpen;
      result.error = std::strerror(errno);
    }
    return result;
  }
  const auto too_large = [&](std::uint64_t size) {
    result.failure = WholeFile::Failure::kTooLarge;
    result.size = size;
    result.bytes.clear();
    result.bytes.shrink_to_fit();
    result.error =
        path + ": too large (" + std::to_string(size) + " bytes, at most " + std::to_string(limit) + ")";
    return result;
  };
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > limit) {
    std::fclose(f);
    return too_large(size);
  }
  try {
    // The size found above is only a hint: the file may change while it is
    // read, so the loop reads until the end and stops one byte past the limit.
    if (!ec) result.bytes.reserve(static_cast<std::size_t>(size));
    char chunk[1 << 16];
    for (;;) {
      const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
      if (n > 0 && result.bytes.size() + n > limit) {
        const std::uint64_t seen = result.bytes.size() + n;
        std::fclose(f);
        return too_large(seen);
      }
      result.bytes.insert(result.bytes.end(), chunk, chunk + n);
      if (n < sizeof chunk) break;
    }
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return too_large(size);
  } catch (const std::length_error&) {
    std::fclose(f);
    return too_large(size);
  }
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (failed) {
    result.failure = WholeFile::Failure::kRead;
    result.error = std::strerror(read_errno != 0 ? read_errno : EIO);
    result.bytes.clear();
    return result;
  }
  result.size = result.bytes.size();
  return result;
}

}  // namespace korvane::base
