// The toy host of the rollback driver: a small deterministic simulation
// behind a QLnkRbHost table, for the test peer, the in-process driver tests
// and the session fuzz harness.
//
// The state is four 64-bit lanes that every tick mixes with every seat's
// row, plus filler bytes rewritten from the lanes, so that a state of any
// size can be snapshotted and compared. Snapshots live in an RbeSnapRing of
// 120 ticks. The digest is FNV-1a over the whole state; its three parts
// cover lane 0, lanes 1 to 3 and the filler. Rows keep pad bits 0 to 10.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/rbe_snap_ring.h"

namespace qlnk_toy {

// The build word the toy host announces in its identity.
inline constexpr std::uint32_t kToyBuildWord = 0x4B52B001u;

class RbToyHost {
 public:
  // `period` 0: a seat's pad never changes; K: it changes every K ticks.
  RbToyHost(std::uint32_t seat, std::uint32_t period, std::uint32_t state_bytes);
  ~RbToyHost();
  RbToyHost(const RbToyHost&) = delete;
  RbToyHost& operator=(const RbToyHost&) = delete;

  // The pad a seat samples for a tick.
  static std::uint16_t pad_of(std::uint32_t seat, std::uint32_t tick, std::uint32_t period);

  QLnkRbHost table();
  QLnkSessionHost session_table();

  // Runs the tick the driver published last; false when nothing was
  // published since the last run.
  bool run();
  std::uint32_t digest() const;

  // Replaces the clock (rbe_mono_ms by default).
  void set_clock(std::uint32_t (*clock)()) { clock_ = clock; }
  // Lines the driver logs are kept here instead of going to stderr.
  void capture_log(bool on) { capture_ = on; }
  const std::vector<std::string>& log() const { return log_; }
  bool logged(const std::string& text) const;

  std::uint32_t seat() const { return seat_; }
  std::uint32_t lobby_calls() const { return lobby_calls_; }
  std::uint32_t published_tick() const { return tick_; }
  const QLnkRbFrame* published_rows() const { return rows_; }
  std::uint32_t runs() const { return runs_; }
  RbeSnapRing* ring() const { return ring_; }

 private:
  std::vector<std::uint8_t> serialize() const;
  void deserialize(const std::uint8_t* data, std::uint64_t size);

  static RbToyHost* self(void* user) { return static_cast<RbToyHost*>(user); }
  static int snap_save(void* user, std::uint32_t tick);
  static int snap_load(void* user, std::uint32_t tick);
  static int snap_has(void* user, std::uint32_t tick);
  static int snap_oldest(void* user, std::uint32_t* oldest);
  static std::uint32_t snap_drop_after(void* user, std::uint32_t tick);
  static void publish(void* user, std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count,
                      std::int32_t replay);
  static int run_tick(void* user, std::uint32_t tick);
  static void resim_begin(void* user);
  static void resim_end(void* user);
  static std::uint32_t digest_master(void* user);
  static void digest_parts(void* user, QLnkRbDigestParts* out);
  static void decode_sample(void* user, std::int32_t slot, const QLnkInputSample* sample, QLnkRbFrame* row);
  static void filter_row(void* user, std::int32_t slot, QLnkRbFrame* row);
  static void neutral_row(void* user, std::int32_t slot, QLnkRbFrame* row);
  static void request_return_to_lobby(void* user);
  static int log_line(void* user, const char* line);
  static std::uint32_t now_ms(void* user);
  static void sample(std::uint32_t tick, QLnkInputSample* out, void* user);
  static void deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count, void* user);

  std::uint32_t seat_;
  std::uint32_t period_;
  std::uint64_t lanes_[4];
  std::vector<std::uint8_t> filler_;
  RbeSnapRing* ring_;
  std::uint32_t tick_ = 0;
  bool pending_ = false;
  QLnkRbFrame rows_[8] = {};
  std::int32_t seats_ = 0;
  std::uint32_t runs_ = 0;
  std::uint32_t lobby_calls_ = 0;
  std::uint32_t (*clock_)() = nullptr;
  bool capture_ = false;
  std::vector<std::string> log_;
};

}  // namespace qlnk_toy
