#include "debug/replay_writer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/env_switch.h"
#include "platform/platform.h"

namespace korvane::debug {

namespace {

constexpr std::uint64_t kRingMask = ReplayWriter::kRingBytes - 1;
constexpr std::uint64_t kMaxRecordBytes = ReplayWriter::kRingBytes - 1;
constexpr std::size_t kFileBuffer = 65536;
constexpr std::size_t kCopyChunk = 8192;
constexpr std::uint64_t kIdleSleepNs = 2000000;
constexpr std::uint64_t kFlushIntervalNs = 99999999;

enum Kind : std::uint32_t { kBegin = 1, kSnapshot = 2, kLine = 3, kFrame = 4, kRemove = 5, kEnd = 6 };

// Offsets of the 136-byte record header.
constexpr std::size_t kOffKind = 0;
constexpr std::size_t kOffPartCount = 4;
constexpr std::size_t kOffPayloadBytes = 8;
constexpr std::size_t kOffFrame = 16;
constexpr std::size_t kOffSnapshotKind = 24;
constexpr std::size_t kOffPartBytes = 32;
constexpr std::size_t kOffUnchangedMask = 128;

std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

std::uint64_t read_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_string(std::vector<std::uint8_t>& out, const std::string& s) {
  std::uint8_t len[4];
  put_le32(len, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), s.begin(), s.end());
}

// A payload read in place: at most two pieces, where it wraps at the ring's
// end.
struct Span {
  const std::uint8_t* a = nullptr;
  std::uint64_t a_len = 0;
  const std::uint8_t* b = nullptr;
  std::uint64_t b_len = 0;

  std::uint64_t size() const { return a_len + b_len; }

  // The bytes [offset, offset + len), which the caller keeps inside.
  Span sub(std::uint64_t offset, std::uint64_t len) const {
    Span s;
    if (offset < a_len) {
      s.a = a + offset;
      s.a_len = std::min(len, a_len - offset);
      s.b = b;
      s.b_len = len - s.a_len;
    } else {
      s.a = b + (offset - a_len);
      s.a_len = len;
    }
    return s;
  }

  void copy_to(std::uint8_t* out) const {
    if (a_len) std::memcpy(out, a, a_len);
    if (b_len) std::memcpy(out + a_len, b, b_len);
  }

  std::uint64_t hash() const {
    ReplayHash h;
    h.update(a, a_len);
    h.update(b, b_len);
    return h.finish();
  }

  bool write_to(std::FILE* f) const {
    if (a_len && std::fwrite(a, 1, a_len, f) != a_len) return false;
    if (b_len && std::fwrite(b, 1, b_len, f) != b_len) return false;
    return true;
  }

  std::string text() const {
    std::string s(size(), '\0');
    copy_to(reinterpret_cast<std::uint8_t*>(s.data()));
    return s;
  }
};

// Reads the begin payload's length-prefixed fields, checking every length.
struct FieldReader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t pos = 0;
  bool ok = true;

  std::uint32_t u32() {
    if (bytes.size() - pos < 4) {
      ok = false;
      return 0;
    }
    const std::uint32_t v = read_le32(bytes.data() + pos);
    pos += 4;
    return v;
  }

  std::string str() {
    const std::uint32_t n = u32();
    if (!ok || bytes.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes.data()) + pos, n);
    pos += n;
    return s;
  }
};

env::Cached<std::int64_t> g_writer_delay_us{
    [] { return env::decimal_value("KORVANE_DIAGNOSTICS_TEST_WRITER_DELAY_US").value_or(0); }};

}  // namespace

void ReplayHash::update(const void* data, std::uint64_t size) {
  if (size == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  total += size;
  if (tail_len > 0) {
    while (tail_len < 8 && size > 0) {
      tail[tail_len++] = *p++;
      --size;
    }
    if (tail_len < 8) return;
    acc = rotl(acc + read_le64(tail) * P2, 31) * P1;
    tail_len = 0;
  }
  for (; size >= 8; p += 8, size -= 8) acc = rotl(acc + read_le64(p) * P2, 31) * P1;
  for (; size > 0; --size) tail[tail_len++] = *p++;
}

std::uint64_t ReplayHash::finish() const {
  std::uint64_t h = acc ^ (total * P1);
  for (std::uint32_t i = 0; i < tail_len; ++i)
    h = rotl(h ^ (static_cast<std::uint64_t>(tail[i]) * P3), 11) * P1;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

std::uint64_t replay_hash(const void* data, std::uint64_t size) {
  ReplayHash h;
  h.update(data, size);
  return h.finish();
}

struct ReplayWriter::Impl {
  std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(kRingBytes);
  std::atomic<std::uint64_t> read_index{0};
  std::atomic<std::uint64_t> published_write{0};
  std::atomic<std::int32_t> status{0};
  std::uint8_t queue_full = 0;
  std::atomic<std::uint8_t> stop{0};
  std::uint64_t write_index = 0;
  std::thread thread;
  std::uint8_t shut_down = 0;
  // Tests only: while set, the thread treats the ring as empty.
  std::atomic<bool> hold{false};

  // One payload piece handed to `push`.
  struct Piece {
    const void* data;
    std::uint64_t size;
  };

  void set_fatal(std::int32_t code) {
    std::int32_t expected = 0;
    status.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
  }

  std::uint64_t free_bytes() const {
    return (read_index.load(std::memory_order_acquire) - write_index - 1) & kRingMask;
  }

  void copy_in(std::uint64_t pos, const void* data, std::uint64_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint64_t first = std::min(size, kRingBytes - pos);
    std::memcpy(ring.data() + pos, p, first);
    if (size > first) std::memcpy(ring.data(), p + first, size - first);
  }

  bool push(const std::uint8_t* header, const Piece* pieces, std::size_t count, std::uint64_t payload) {
    if (stop.load(std::memory_order_acquire)) return false;
    if (status.load(std::memory_order_acquire) != 0) return false;
    if (payload > kMaxRecordBytes - kHeaderBytes) {
      set_fatal(2);
      return false;
    }
    if (free_bytes() < kHeaderBytes + payload) {
      queue_full = 1;
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size != 0 && pieces[i].data == nullptr) {
        set_fatal(2);
        return false;
      }
    }
    std::uint64_t pos = write_index;
    copy_in(pos, header, kHeaderBytes);
    pos = (pos + kHeaderBytes) & kRingMask;
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size == 0) continue;
      copy_in(pos, pieces[i].data, pieces[i].size);
      pos = (pos + pieces[i].size) & kRingMask;
    }
    write_index = pos;
    queue_full = 0;
    published_write.store(pos, std::memory_order_release);
    return true;
  }

  bool push_simple(std::uint32_t kind, const void* data, std::uint64_t size, char snapshot_kind = 0) {
    std::uint8_t header[kHeaderBytes] = {};
    put_le32(header + kOffKind, kind);
    put_le64(header + kOffPayloadBytes, size);
    header[kOffSnapshotKind] = static_cast<std::uint8_t>(snapshot_kind);
    const Piece piece{data, size};
    return push(header, &piece, 1, size);
  }

  void stop_and_join() {
    if (shut_down) return;
    hold.store(false, std::memory_order_release);
    stop.store(1, std::memory_order_release);
    if (thread.joinable()) thread.join();
    shut_down = 1;
  }

  static bool copy_optional(const std::string& source, const std::string& target);
  void run();
};

bool ReplayWriter::Impl::copy_optional(const std::string& source, const std::string& target) {
  // The sources are the player's files by fixed names; one that is not a
  // regular file fails the copy at once, as a folder always has: a FIFO
  // opened as a file would stall this thread and every record behind it.
  errno = 0;
  bool not_regular = false;
  std::FILE* in = platform::open_regular_file(source, &not_regular);
  if (!in) return !not_regular && errno == ENOENT;
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  std::uint8_t chunk[kCopyChunk];
  while (ok) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
    if (n > 0 && std::fwrite(chunk, 1, n, out) != n) ok = false;
    if (n < sizeof chunk) break;
  }
  if (std::ferror(in)) ok = false;
  if (std::fclose(in) != 0) ok = false;
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

void ReplayWriter::Impl::run() {
  std::vector<char> text_buffer(kFileBuffer);
  std::vector<char> state_buffer(kFileBuffer);
  std::FILE* text = nullptr;
  std::FILE* state = nullptr;
  std::uint64_t part_hashes[kMaxParts] = {};
  std::uint64_t checkpoint_offset = 0;
  bool dirty = false;
  std::uint64_t last_flush = platform::monotonic_ns();
  const std::int64_t delay_us = g_writer_delay_us.get();

  // Closes the checkpoint file, then the text file; false when either close
  // failed.
  const auto close_files = [&] {
    bool ok = true;
    if (state && std::fclose(state) != 0) ok = false;
    if (text && std::fclose(text) != 0) ok = false;
    state = nullptr;
    text = nullptr;
    return ok;
  };

  const auto process = [&](const std::uint8_t* header, const Span& payload) -> bool {
    switch (read_le32(header + kOffKind)) {
      case kBegin: {
        if (!close_files()) return false;
        std::fill(std::begin(part_hashes), std::end(part_hashes), 0);
        std::vector<std::uint8_t> bytes(payload.size());
        payload.copy_to(bytes.data());
        FieldReader r{bytes};
        const std::string segment = r.str();
        const std::string header_text = r.str();
        const std::uint32_t copies = r.u32();
        const std::uint32_t texts = r.u32();
        std::vector<ReplayWriter::Sidecar> sidecars;
        for (std::uint64_t i = 0; r.ok && i < static_cast<std::uint64_t>(copies) + texts; ++i) {
          ReplayWriter::Sidecar s;
          s.source = r.str();
          s.path = r.str();
          sidecars.push_back(std::move(s));
        }
        if (!r.ok) return false;
        text = std::fopen(segment.c_str(), "wb");
        state = std::fopen((segment + ".state").c_str(), "wb");
        if (!text || !state) return false;
        std::setvbuf(text, text_buffer.data(), _IOFBF, kFileBuffer);
        std::setvbuf(state, state_buffer.data(), _IOFBF, kFileBuffer);
        if (!header_text.empty() &&
            std::fwrite(header_text.data(), 1, header_text.size(), text) != header_text.size()) {
          return false;
        }
        for (std::uint32_t i = 0; i < copies; ++i) {
          if (!copy_optional(sidecars[i].source, sidecars[i].path)) return false;
        }
        for (std::uint64_t i = copies; i < sidecars.size(); ++i) {
          std::FILE* f = std::fopen(sidecars[i].path.c_str(), "wb");
          if (!f) return false;
          const std::string& body = sidecars[i].source;
          const bool wrote = body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size();
          if (std::fclose(f) != 0 || !wrote) return false;
        }
        checkpoint_offset = 0;
        dirty = true;
        return true;
      }
      case kSnapshot: {
        if (!text || !state) return false;
        if (!payload.write_to(state)) return false;
        const auto kind = static_cast<char>(header[kOffSnapshotKind]);
        if (std::fprintf(text, "S %llu %llu %016llx %c\n", static_cast<unsigned long long>(checkpoint_offset),
                         static_cast<unsigned long long>(payload.size()),
                         static_cast<unsigned long long>(payload.hash()), kind) < 0) {
          return false;
        }
        checkpoint_offset += payload.size();
        dirty = true;
        return true;
      }
      case kLine:
        if (!text || !payload.write_to(text)) return false;
        dirty = true;
        return true;
      case kFrame: {
        if (delay_us > 0) {
          platform::sleep_until_ns(platform::monotonic_ns() + static_cast<std::uint64_t>(delay_us) * 1000u);
        }
        if (!text) return false;
        const std::uint32_t count = read_le32(header + kOffPartCount);
        const std::uint32_t unchanged = read_le32(header + kOffUnchangedMask);
        if (count > kMaxParts) return false;
        if (std::fprintf(text, "H %llu", static_cast<unsigned long long>(read_le64(header + kOffFrame))) <
            0) {
          return false;
        }
        std::uint64_t offset = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
          if (!(unchanged & (1u << i))) {
            const std::uint64_t size = read_le64(header + kOffPartBytes + 8 * i);
            if (size > payload.size() - offset) return false;
            part_hashes[i] = payload.sub(offset, size).hash();
            offset += size;
          }
          if (std::fprintf(text, " %016llx", static_cast<unsigned long long>(part_hashes[i])) < 0)
            return false;
        }
        if (std::fputc('\n', text) == EOF) return false;
        dirty = true;
        return true;
      }
      case kRemove: {
        std::error_code ec;
        std::filesystem::remove(payload.text(), ec);
        return !ec;
      }
      case kEnd: {
        const bool ok = close_files();
        dirty = false;
        return ok;
      }
      default:
        return false;
    }
  };

  bool healthy = true;
  while (healthy) {
    const std::uint64_t r = read_index.load(std::memory_order_relaxed);
    bool empty = hold.load(std::memory_order_acquire) || r == published_write.load(std::memory_order_acquire);
    if (empty && stop.load(std::memory_order_acquire) && !hold.load(std::memory_order_acquire)) {
      // Every record published before `stop` must still be written.
      if (published_write.load(std::memory_order_acquire) == r) break;
      empty = false;
    }
    if (empty) {
      platform::sleep_until_ns(platform::monotonic_ns() + kIdleSleepNs);
    } else {
      std::uint8_t header[kHeaderBytes];
      const Span whole{ring.data(), kRingBytes, ring.data(), kRingBytes};
      whole.sub(r, kHeaderBytes).copy_to(header);
      const std::uint64_t payload_bytes = read_le64(header + kOffPayloadBytes);
      const std::uint64_t start = (r + kHeaderBytes) & kRingMask;
      Span payload;
      payload.a = ring.data() + start;
      payload.a_len = std::min(payload_bytes, kRingBytes - start);
      payload.b = ring.data();
      payload.b_len = payload_bytes - payload.a_len;
      if (payload_bytes > kMaxRecordBytes - kHeaderBytes || !process(header, payload)) {
        set_fatal(3);
        healthy = false;
        break;
      }
      read_index.store((start + payload_bytes) & kRingMask, std::memory_order_release);
    }
    const std::uint64_t now = platform::monotonic_ns();
    if (dirty && now - last_flush > kFlushIntervalNs) {
      if ((state && std::fflush(state) != 0) || (text && std::fflush(text) != 0)) {
        set_fatal(3);
        break;
      }
      last_flush = now;
      dirty = false;
    }
  }
  if (!close_files()) set_fatal(3);
}

ReplayWriter::ReplayWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplayWriter::~ReplayWriter() {
  if (impl_) impl_->stop_and_join();
}

std::unique_ptr<ReplayWriter> ReplayWriter::start(std::uint64_t start_position, bool hold) {
  auto impl = std::make_unique<Impl>();
  start_position &= kRingMask;
  impl->read_index.store(start_position);
  impl->published_write.store(start_position);
  impl->write_index = start_position;
  impl->hold.store(hold);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    impl->stop_and_join();
    return nullptr;
  }
  return std::unique_ptr<ReplayWriter>(new ReplayWriter(std::move(impl)));
}

std::unique_ptr<ReplayWriter> ReplayWriter::create() { return start(0, false); }

std::unique_ptr<ReplayWriter> ReplayWriter::create_for_tests(std::uint64_t start_position, bool hold) {
  return start(start_position, hold);
}

void ReplayWriter::release_for_tests() { impl_->hold.store(false, std::memory_order_release); }

bool ReplayWriter::begin(const std::string& segment_path, const std::string& header_text,
                         const std::vector<Sidecar>& copies, const std::vector<Sidecar>& texts) {
  std::vector<std::uint8_t> payload;
  append_string(payload, segment_path);
  append_string(payload, header_text);
  std::uint8_t counts[8];
  put_le32(counts, static_cast<std::uint32_t>(copies.size()));
  put_le32(counts + 4, static_cast<std::uint32_t>(texts.size()));
  payload.insert(payload.end(), counts, counts + 8);
  for (const Sidecar& s : copies) {
    append_string(payload, s.source);
    append_string(payload, s.path);
  }
  for (const Sidecar& s : texts) {
    append_string(payload, s.source);
    append_string(payload, s.path);
  }
  return impl_->push_simple(kBegin, payload.data(), payload.size());
}

bool ReplayWriter::snapshot(const void* data, std::uint64_t size, char kind) {
  return impl_->push_simple(kSnapshot, data, size, kind);
}

bool ReplayWriter::line(const std::string& text) {
  return impl_->push_simple(kLine, text.data(), text.size());
}

bool ReplayWriter::frame(std::uint64_t frame, const Part* parts, std::uint32_t count) {
  if (count > kMaxParts || (count > 0 && parts == nullptr)) {
    impl_->set_fatal(2);
    return false;
  }
  std::uint8_t header[kHeaderBytes] = {};
  put_le32(header + kOffKind, kFrame);
  put_le32(header + kOffPartCount, count);
  put_le64(header + kOffFrame, frame);
  Impl::Piece pieces[kMaxParts];
  std::uint64_t payload = 0;
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    pieces[i] = {parts[i].data, 0};
    if (parts[i].unchanged) {
      mask |= 1u << i;
      continue;
    }
    pieces[i].size = parts[i].size;
    put_le64(header + kOffPartBytes + 8 * i, parts[i].size);
    // Saturate, so a size sum past 2^64 still counts as oversized.
    payload = parts[i].size > ~payload ? ~0ull : payload + parts[i].size;
  }
  put_le64(header + kOffPayloadBytes, payload);
  put_le32(header + kOffUnchangedMask, mask);
  return impl_->push(header, pieces, count, payload);
}

bool ReplayWriter::remove(const std::string& path) {
  return impl_->push_simple(kRemove, path.data(), path.size());
}

bool ReplayWriter::end() { return impl_->push_simple(kEnd, nullptr, 0); }

int ReplayWriter::status() const {
  const std::int32_t s = impl_->status.load(std::memory_order_acquire);
  if (s == 2 || s == 3) return s;
  return impl_->queue_full ? 1 : 0;
}

const char* ReplayWriter::error() const {
  switch (status()) {
    case 2:
      return "invalid or oversized replay write";
    case 3:
      return "replay file write failed";
    case 1:
      return "replay disk writer fell behind; bounded queue full";
    default:
      return nullptr;
  }
}

std::uint64_t ReplayWriter::free_bytes() const { return impl_->free_bytes(); }

const char* ReplayWriter::shutdown() {
  impl_->stop_and_join();
  switch (impl_->status.load(std::memory_order_acquire)) {
    case 2:
      return "invalid or oversized replay write";
    case 3:
      return "replay file write failed";
    default:
      return nullptr;
  }
}

}  // namespace korvane::debug
