// The starting-state agreement of a fresh netplay match: before the first
// tick every PC must hold bit-identical machines, each seat's machine with
// the battery save and real-time-clock start of the player who owns that
// seat.
//
// Seat 0 (the host) collects one "GBSV" owner record from every other seat
// over the peer session's state transfer, applies each to its copy of that
// seat's machine, broadcasts all records as one "GBSA" startup assembly and
// then probes every peer with the digest of its whole session state. Each
// peer checks that the host passed its own record on unchanged and applies
// every record. When the probe succeeds, every seat resets and primes the
// peer session's input rings and the match starts.
//
// Everything runs on the main thread inside the match's loop; poll never
// throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "multiplayer/gba_session.h"
#include "qlnk/qlnk.h"

namespace korvane {

// The text that names a set of seats: "player 1, player 3" for mask 5, "no
// player" for mask 0.
std::string gba_netplay_seat_names(std::uint32_t mask);

class GbaNetplayStartup {
 public:
  // What poll is doing (state()).
  enum State : std::uint32_t {
    kSendOwnRecord = 0,    // peer: upload the own owner record to the host
    kCollectRecords = 1,   // host: wait for every other seat's record
    kBroadcast = 2,        // host: send the startup assembly to every seat
    kAwaitAssembly = 3,    // peer: wait for the startup assembly
    kProbeBootState = 4,   // host: ask every peer whether its state digest matches
    kAnswerBootProbe = 5,  // peer: answer that question
    kDone = 6,
    kFailed = 7,
  };

  static constexpr std::uint64_t kTimeoutMs = 60000;
  // 2099-12-31 23:59:59 UTC.
  static constexpr std::uint64_t kLatestClock = 4102444799;
  static constexpr std::uint32_t kMaxSaveBytes = 0x20000;
  static constexpr std::uint32_t kMaxRecordBytes = 0x20800;
  static constexpr std::uint64_t kMaxAssemblyBytes = 0x82800;

  // Builds the local owner record and starts the local machine's clock at
  // `rtc_seed`; nothing is sent before the first poll. std::invalid_argument
  // "invalid multiplayer startup boundary" for a seat, peer session, seat
  // count, session clock or identity the agreement cannot start from; "RTC
  // seed outside 1970..2099"; "state vector exceeds bound" for a text or
  // save image the record cannot hold.
  GbaNetplayStartup(GbaMultiplayerSession& session, QLnkSession* peer, unsigned local_seat,
                    std::string identity, std::int64_t rtc_seed);
  GbaNetplayStartup(const GbaNetplayStartup&) = delete;
  GbaNetplayStartup& operator=(const GbaNetplayStartup&) = delete;

  // Advances by at most one step: 0 while running, 1 once done, 2 once
  // failed (error() says why). `now_ms` is any millisecond clock that does
  // not go back.
  int poll(std::uint64_t now_ms);
  // Ends the agreement without any exchange, for a caller that established
  // the starting state by other means.
  void finish();
  // A peer's check and application of the host's assembly; throws with the
  // reason and loads nothing when the assembly is refused.
  void apply_assembly(std::span<const std::uint8_t> bytes);

  std::uint32_t state() const { return state_; }
  const std::string& error() const { return error_; }
  std::uint32_t local_seat() const { return local_seat_; }
  std::uint32_t seat_count() const { return seat_count_; }
  // One per seat; empty for a record not received (yet).
  const std::vector<std::vector<std::uint8_t>>& owner_records() const { return owner_records_; }
  const std::vector<std::uint8_t>& assembly() const { return assembly_; }

 private:
  void step(std::uint64_t now_ms);
  void collect(bool ready, int slot, std::uint8_t op, std::uint8_t value, const std::uint8_t* data,
               std::uint64_t size);
  void take_broadcast(bool ready, int slot, std::uint8_t op, std::uint8_t value, const std::uint8_t* data,
                      std::uint64_t size);
  void complete();
  std::string timeout_text();

  GbaMultiplayerSession& session_;
  QLnkSession* peer_ = nullptr;
  std::uint32_t local_seat_ = 0;
  std::uint32_t seat_count_ = 0;
  std::string identity_;
  std::string error_;
  std::uint32_t state_ = 0;
  std::vector<std::vector<std::uint8_t>> owner_records_;
  std::vector<std::uint8_t> assembly_;
  std::uint8_t in_flight_ = 0;
  std::uint8_t timer_started_ = 0;
  std::uint64_t start_time_ = 0;
};

// The owner-record codec, on its own for the reader tests and the fuzz
// harness.
namespace startup_detail {

// The "GBSV" record of a machine as its owner builds it.
std::vector<std::uint8_t> owner_record(const GbaInstance& machine, const std::string& identity,
                                       std::int64_t rtc_seed);
// Checks an owner record against the machine it is meant for and loads its
// save image and clock; throws with the reason and changes nothing when the
// record is refused.
void apply_owner(GbaInstance& machine, const std::string& identity, std::span<const std::uint8_t> record);

}  // namespace startup_detail

}  // namespace korvane
