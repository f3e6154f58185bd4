#include "multiplayer/multiplayer_checkpoint_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "platform/durable_file.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace korvane {

namespace {

// One sequence for every staging name this process tries, so that two stores
// in one process never reach for the same name and a store after a crowded
// folder goes on past the names it found taken.
std::atomic<std::uint64_t> g_staging_sequence{0};

[[noreturn]] void io_error(const char* operation) {
  throw std::system_error(errno, std::generic_category(), operation);
}

// The staging file of one store: created exclusively, and removed again
// unless it was renamed over the target.
class StagingFile {
 public:
  explicit StagingFile(checkpoint_file_detail::FileOps& ops) : ops_(ops) {}
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    if (fd_ >= 0) ops_.close(fd_);
    if (!name_.empty()) ops_.remove(name_);
  }

  void create(const std::string& target) {
    const std::string pid = std::to_string(platform::process_id());
    for (int attempt = 0; attempt < checkpoint_file_detail::kStagingAttempts; ++attempt) {
      const std::uint64_t n = g_staging_sequence.fetch_add(1, std::memory_order_relaxed);
      const std::string name = target + ".tmp-" + pid + "-" + std::to_string(n);
      const int fd = ops_.create_new(name);
      if (fd >= 0) {
        fd_ = fd;
        name_ = name;
        return;
      }
      if (errno != EEXIST) io_error("create checkpoint staging file");
    }
    throw std::runtime_error("checkpoint staging names are occupied");
  }

  void write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t piece = std::min(bytes.size() - done, checkpoint_file_detail::kWriteChunkBytes);
      const std::int64_t n = ops_.write(fd_, bytes.data() + done, piece);
      if (n < 0) io_error("write checkpoint");
      // A write that takes nothing would never finish the file.
      if (n == 0) throw std::runtime_error("short checkpoint write");
      done += std::min(static_cast<std::size_t>(n), piece);
    }
    if (!ops_.sync(fd_)) io_error("flush checkpoint");
    const int fd = fd_;
    fd_ = -1;
    if (!ops_.close(fd)) io_error("close checkpoint");
  }

  void replace(const std::string& target, const std::string& folder) {
    if (!ops_.rename_replacing(name_, target)) io_error("replace paired checkpoint");
    // The staging name is gone now; nothing is left to remove, even when the
    // folder cannot be flushed.
    name_.clear();
    if (!ops_.sync_folder(folder)) io_error("replace paired checkpoint");
  }

 private:
  checkpoint_file_detail::FileOps& ops_;
  int fd_ = -1;
  std::string name_;
};

}  // namespace

namespace checkpoint_file_detail {

int FileOps::create_new(const std::string& path) { return platform::file_create_new(path); }
std::int64_t FileOps::write(int fd, const std::uint8_t* data, std::size_t size) {
  return platform::file_write(fd, data, size);
}
bool FileOps::sync(int fd) { return platform::file_sync(fd); }
bool FileOps::close(int fd) { return platform::file_close_checked(fd); }
bool FileOps::rename_replacing(const std::string& from, const std::string& to) {
  return platform::file_rename_replacing(from, to);
}
bool FileOps::sync_folder(const std::string& path) { return platform::flush_folder_to_disk(path); }
void FileOps::remove(const std::string& path) { platform::remove_file(path); }

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

bool store_checkpoint_bytes(std::span<const std::uint8_t> archive, const std::filesystem::path& target,
                            std::string* error, FileOps& ops) {
  try {
    if (target.empty() || !target.has_filename())
      throw std::invalid_argument("checkpoint path has no filename");
    const std::filesystem::path absolute = std::filesystem::absolute(target);
    const std::string name = absolute.string();
    {
      StagingFile staging(ops);
      staging.create(name);
      staging.write(archive);
      staging.replace(name, absolute.parent_path().string());
    }
    if (error != nullptr) error->clear();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace checkpoint_file_detail

bool gba_store_agreed_checkpoint(const GbaNetplayCheckpointAgreement& agreement,
                                 const std::filesystem::path& target, std::string* error) {
  std::vector<std::uint8_t> archive;
  try {
    archive = agreement.archive();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
  return checkpoint_file_detail::store_checkpoint_bytes(archive, target, error);
}

bool gba_load_checkpoint_archive(const std::filesystem::path& path, const std::string& identity,
                                 GbaConfirmedCheckpoint& checkpoint, std::string* error) {
  const auto fail = [&](const char* text) {
    if (error != nullptr) *error = text;
    return false;
  };
  try {
    // The reader opens only regular files, without waiting, and refuses one
    // over the limit before it reserves any memory for it.
    const base::WholeFile file = base::read_whole_file(path.string(), kGbaCheckpointArchiveMaxBytes);
    switch (file.failure) {
      case base::WholeFile::Failure::kNone:
        break;
      case base::WholeFile::Failure::kTooLarge:
        return fail("invalid paired checkpoint file size");
      case base::WholeFile::Failure::kRead:
        return fail("short checkpoint read");
      case base::WholeFile::Failure::kNotRegular:
      case base::WholeFile::Failure::kOpen:
        return fail("cannot open paired checkpoint");
    }
    if (file.bytes.empty()) return fail("invalid paired checkpoint file size");
    return gba_decode_checkpoint_archive(file.bytes, identity, checkpoint, error);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace korvane
