#include "app/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace korvane::debug {

std::error_code FileOps::read(const std::string& path, std::string& out) {
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::error_code(errno, std::generic_category());
  char chunk[8192];
  std::error_code ec;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    out.append(chunk, n);
    if (n < sizeof chunk) {
      // A directory opens on Linux and fails only here, with EISDIR.
      if (std::ferror(f)) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
      break;
    }
  }
  std::fclose(f);
  if (ec) out.clear();
  return ec;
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

bool replace_file_preserving(const std::string& tmp, const std::string& target, std::string* error) {
  return replace_file_preserving(tmp, target, error, default_file_ops());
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

}  // namespace korvane::debug
