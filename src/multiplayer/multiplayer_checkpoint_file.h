// Checkpoint files: every player keeps its own copy of an agreed paired
// checkpoint in a file holding exactly one "GBCA" archive, and a resumed run
// reads it back.
//
// The archive is written to a fresh staging file beside the target,
// "<target>.tmp-<pid>-<n>", created exclusively so that no other writer's file
// is ever reused; it is flushed to the disk, closed, renamed over the target,
// and the folder's new entry is flushed too. The target therefore holds
// either its old contents or the whole new archive, never a torn file, and a
// failed store removes its staging file and leaves the target alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "multiplayer/multiplayer_checkpoint.h"

namespace korvane {

// Writes the archive of the agreed checkpoint of `agreement` to `target`:
// true when the file is in place (the error text, when given, is then
// cleared); false with the reason, among them "checkpoint is not agreed by
// both peers" (nothing is written), "checkpoint path has no filename" and
// "checkpoint staging names are occupied", or an operation text followed by
// the system's description. A failed store leaves the target as it was.
// Never throws.
bool gba_store_agreed_checkpoint(const GbaNetplayCheckpointAgreement& agreement,
                                 const std::filesystem::path& target, std::string* error = nullptr);

// Reads the checkpoint file at `path`, written for the run `identity`, into
// `checkpoint`: as gba_decode_checkpoint_archive gives it for the file's
// bytes, or false with the reason in `error` (when given) when the file
// cannot be read; `checkpoint` changes only on success. Never throws.
bool gba_load_checkpoint_archive(const std::filesystem::path& path, const std::string& identity,
                                 GbaConfirmedCheckpoint& checkpoint, std::string* error = nullptr);

namespace checkpoint_file_detail {

// The system operations a store makes, one virtual call each, so that a
// test can watch them or make one fail. The bodies call the platform layer;
// a failing operation leaves errno saying why.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // A descriptor of a new file open for writing; -1 on failure, with errno
  // EEXIST when the name is taken.
  virtual int create_new(const std::string& path);
  // The count written (at most `size`), or -1.
  virtual std::int64_t write(int fd, const std::uint8_t* data, std::size_t size);
  virtual bool sync(int fd);
  virtual bool close(int fd);
  virtual bool rename_replacing(const std::string& from, const std::string& to);
  virtual bool sync_folder(const std::string& path);
  // Failures are ignored: the store is failing already.
  virtual void remove(const std::string& path);
};

FileOps& system_file_ops();

// The largest piece handed to one write.
inline constexpr std::size_t kWriteChunkBytes = 1u << 20;
// How many staging names one store tries.
inline constexpr int kStagingAttempts = 16;

// Stores `archive` at `target` as gba_store_agreed_checkpoint does once it has
// the agreement's archive: true when the file is in place (the error text,
// when given, is then cleared), false with the reason. Never throws.
bool store_checkpoint_bytes(std::span<const std::uint8_t> archive, const std::filesystem::path& target,
                            std::string* error, FileOps& ops = system_file_ops());

}  // namespace checkpoint_file_detail

}  // namespace korvane
