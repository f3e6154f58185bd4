#include "qlnk/qlnk_sched.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/env_switch.h"
#include "qlnk/qlnk_session_internal.h"

namespace {

// ---- Settings, read once per process --------------------------------------

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("rbe: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
}

// "Set" means present and non-empty.
bool env_set(const char* name) {
  const char* v = korvane::env::raw(name);
  return v != nullptr && v[0] != '\0';
}

// A decimal integer as atoi reads it: no leading digit reads as 0.
int env_number(const char* name) {
  const std::optional<std::int64_t> v = korvane::env::decimal_value(name);
  if (!v) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(*v, INT_MIN, INT_MAX));
}

// On unless set to a value that reads as 0.
int env_default_on(const char* name) { return env_set(name) && env_number(name) == 0 ? 0 : 1; }

// 0: real-delay mode, 1: zero-delay mode.
korvane::env::Cached<int> s_mode{[] {
  const int zero = env_set("RBE_RB_ZERO_DELAY") && env_number("RBE_RB_ZERO_DELAY") != 0 ? 1 : 0;
  if (zero) {
    say("consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no cushion, "
        "permanent pred_depth 1)");
  } else {
    say("consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D — D is a real "
        "cushion; RBE_RB_ZERO_DELAY=1 restores legacy)");
  }
  return zero;
}};
korvane::env::Cached<int> g_ts_enabled{[] { return env_default_on("RBE_RB_TIMESYNC"); }};
korvane::env::Cached<int> s_enabled{[] {
  const int on = env_default_on("RBE_RB_AUTO_DELAY");
  if (on)
    say("auto delay ON (§57: D provisioned from arrival misses/lateness, host-proposed; RBE_RB_AUTO_DELAY=0 "
        "off)");
  return on;
}};

korvane::env::Cached<int> g_adapt_delay_enabled{[] { return env_default_on("RBE_RB_ADAPT_DELAY"); }};
// 1: gap-1 invention is off and a peer one tick behind waits for its tip to
// go stale.
korvane::env::Cached<int> s_gap1_legacy{[] {
  const int on = env_default_on("RBE_RB_GAP1_INVENT");
  say("gap1 invent %s (short grace then invent while remote_lead healthy%s)", on ? "ON" : "OFF",
      on ? "" : "; RBE_RB_GAP1_INVENT=0");
  return on ? 0 : 1;
}};
// -1: the adaptive gap-1 cap; else a flat cap in ms.
korvane::env::Cached<int> s_cap{[] {
  if (!env_set("RBE_RB_GAP1_GRACE_MS")) {
    say("gap1 invent grace: adaptive §28 split (healthy/advancing tip waits a few ms; stale tip invents now; "
        "RBE_RB_GAP1_GRACE_MS forces a flat cap)");
    return -1;
  }
  const int cap = std::clamp(env_number("RBE_RB_GAP1_GRACE_MS"), 0, 40);
  say("gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; §28 adaptive split disabled)", cap);
  return cap;
}};
korvane::env::Cached<int> s_grace_ms{[] {
  const int floor =
      env_set("RBE_RB_INVENT_GRACE_MS") ? std::clamp(env_number("RBE_RB_INVENT_GRACE_MS"), 0, 200) : 8;
  say("invent grace floor=%d ms (minimum stall before hold-last invent; RBE_RB_INVENT_GRACE_MS — actual "
      "per-stall budget scales up from measured/synth RTT, see 'rb invent grace budget' lines; gap=1 uses a "
      "short cap, see §23)",
      floor);
  return floor;
}};
korvane::env::Cached<int> g_cross_os_diag{[] {
  const char* v = korvane::env::raw("RBE_CROSS_OS_PACING_DIAG");
  return v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
}};

// The system this build runs on, as the cross-OS pacing line names it.
#if defined(_WIN32)
constexpr const char* kPlatformName = "windows";
#elif defined(__APPLE__)
constexpr const char* kPlatformName = "macos";
#else
constexpr const char* kPlatformName = "linux";
#endif

// ---- Process state ---------------------------------------------------------

QLnkSchedBinding g_sb{};
bool s_floor_log = false;
char g_admit_stall_tag[80] = {};

// Remote-tip tracking.
bool g_tip_seen = false;
bool g_tip_have_advance = false;
std::uint32_t g_tip_last_highest = 0;
std::uint32_t g_tip_last_advance_ms = 0;
std::uint32_t g_tip_arrival_ema_ms = 0;

// Time sync.
std::uint32_t g_ts_tick_ema_ms = 0;
std::uint32_t g_ts_last_wire = 0;
std::uint32_t g_ts_last_wire_ms = 0;
std::uint32_t g_ts_debt_ms = 0;
std::uint32_t g_ts_stall_until_ms = 0;
bool g_ts_pace_printed = false;
std::uint32_t g_ts_ahead_streak = 0;
std::uint32_t g_ts_pegged_streak = 0;
std::uint32_t g_ts_off_until_ms = 0;
std::int64_t g_ts_lead_sum = 0;
std::uint32_t g_ts_lead_count = 0;
std::int32_t g_ts_lead_min = 0;
std::int32_t g_ts_lead_max = 0;
bool g_ts_lead_have = false;
std::uint32_t g_ts_mispredict = 0;
std::uint64_t g_ts_mispredict_age_sum = 0;
std::uint32_t g_ts_mispredict_age_max = 0;
std::uint32_t g_ts_notes_applied = 0;
std::uint32_t g_ts_suppressed_rb = 0;
std::uint32_t g_ts_suppressed_off = 0;
std::uint32_t g_ts_debt_added = 0;

// Automatic delay.
std::uint32_t g_ad_ticks = 0;
std::int64_t g_ad_lead_sum = 0;
std::int32_t g_ad_lead_min = INT32_MAX;
std::uint32_t g_ad_miss = 0;
std::uint32_t g_ad_late_n = 0;
std::uint64_t g_ad_late_sum = 0;
std::uint32_t g_ad_late_max = 0;
bool g_ad_pending = false;
std::uint32_t g_ad_pending_ms = 0;
std::int32_t g_transit_x16 = 0;
bool g_transit_have = false;
std::uint32_t g_ad_last_eval_ms = 0;
std::uint32_t g_ad_last_change_ms = 0;
bool g_ad_changed = false;
std::int32_t g_ad_last_target = -1;
std::uint32_t g_ad_streak = 0;

// Cushion rebuild.
bool g_cushion_rebuild = false;
std::uint32_t g_cushion_rebuild_since_ms = 0;
std::uint32_t g_absurd_catchup_until_ms = 0;
std::uint32_t g_absurd_line_ms = 0;
bool g_absurd_line_have = false;

// The prediction-cap freeze of the remote-miss decision and its adaptive
// delay bump.
bool g_pcap_frozen = false;
std::uint32_t g_pcap_freeze_enters = 0;
std::uint32_t g_pcap_last_enter_ms = 0;
bool g_pcap_entered = false;
std::uint32_t g_pcap_stalls = 0;
std::uint32_t g_pcap_freeze_enters_window = 0;
std::uint32_t g_pcap_window_t0_ms = 0;
std::uint32_t g_adapt_last_bump_ms = 0;
bool g_adapt_bumped = false;

// Per-seat invent graces; process-wide, they survive a new binding.
std::uint32_t s_wire[8] = {};
std::uint32_t s_t0[8] = {};
bool s_expired[8] = {};
bool s_budget_logged[8] = {};
bool s_waited[8] = {};
std::uint32_t s_tick_ema_ms = 0;
std::uint32_t s_expire_streak = 0;
std::uint32_t s_off_until = 0;

// Miss state. The counted-wire markers are process-wide.
bool s_counted_have = false;
std::uint32_t s_counted_wire = 0;
bool s_cushion_wait_have = false;
std::uint32_t s_cushion_wait_wire = 0;
bool s_gap1_stall_have = false;
std::uint32_t s_gap1_stall_wire = 0;
bool s_miss_have = false;
std::uint32_t s_miss_wire = 0;
std::uint32_t s_miss_t0 = 0;
std::uint32_t g_gap1_expire_invent_streak = 0;
std::uint32_t g_gap1_shrink_until_ms = 0;
bool g_boot_tip_logged = false;
bool g_invent_line_have = false;
std::uint32_t g_invent_line_ms = 0;
std::uint32_t g_invent_burst = 0;
bool g_hole_line_have = false;
std::uint32_t g_hole_line_ms = 0;
std::uint32_t g_hole_need = 0;
std::uint32_t g_hole_tip = 0;
bool g_admit_line_have = false;
std::uint32_t g_admit_line_ms = 0;
bool g_cross_line_have = false;
std::uint32_t g_cross_line_ms = 0;

// Rate limits of the once-per-second lines.
std::uint32_t g_runway_line_ms = 0;
bool g_runway_line_have = false;
std::uint32_t g_phase_line_ms = 0;
bool g_phase_line_have = false;

// Counters of the statistics lines.
std::uint32_t g_invent_gap1 = 0;
std::uint32_t g_invent_gap2 = 0;
std::uint32_t g_invent_gap3 = 0;
std::uint32_t g_gap1_grace_stalls = 0;
std::uint32_t g_gap1_case_a = 0;
std::uint32_t g_gap1_case_b = 0;
std::uint32_t g_invent_runway_empty = 0;
std::uint32_t g_invent_tip_stale = 0;
std::uint32_t g_invent_gap1_legacy = 0;
std::uint32_t g_cushion_waits = 0;
std::uint32_t g_miss_at_need = 0;
// What the previous cross-OS line showed.
std::uint32_t g_cross_prev[8] = {};

// The scorecard window.
bool g_sc_started = false;
std::uint32_t g_sc_start_ms = 0;
std::uint32_t g_sc_episodes0 = 0;
std::uint64_t g_sc_replay0 = 0;
std::uint32_t g_sc_gap1_0 = 0;
std::uint32_t g_sc_tip_stale0 = 0;
std::uint32_t g_sc_miss_need = 0;
std::int64_t g_sc_lead_sum = 0;
std::uint32_t g_sc_lead_n = 0;
std::int32_t g_sc_lead_min = 0;
std::int32_t g_sc_lead_max = 0;
std::uint64_t g_sc_slack_sum = 0;
std::uint32_t g_sc_slack_n = 0;
std::uint32_t g_sc_slack_min = 0;
std::uint32_t g_sc_slack_max = 0;
bool g_sc_have_sim = false;
std::uint32_t g_sc_last_sim = 0;

// ---- Gates -----------------------------------------------------------------

std::uint32_t now_ms() { return g_sb.now_ms ? g_sb.now_ms(g_sb.driver) : 0; }
std::uint32_t rtt_ms() { return g_sb.rtt_ms ? g_sb.rtt_ms(g_sb.driver) : 0; }
bool episode_active() { return g_sb.episode_active && g_sb.episode_active(g_sb.driver); }
bool tip_holding() { return g_sb.tip_holding && g_sb.tip_holding(g_sb.driver); }
bool no_invent() { return g_sb.no_invent && g_sb.no_invent(g_sb.driver); }
bool media_hold() { return g_sb.media_hold && g_sb.media_hold(g_sb.driver); }
std::uint32_t episode_count() { return g_sb.episode_count ? g_sb.episode_count(g_sb.driver) : 0; }
std::uint64_t replay_ticks() { return g_sb.replay_ticks ? g_sb.replay_ticks(g_sb.driver) : 0; }

QLnkSession* session() { return g_sb.session ? *g_sb.session : nullptr; }
std::int32_t delay_or0() { return g_sb.delay && *g_sb.delay >= 0 ? *g_sb.delay : 0; }
std::int32_t delay_raw() { return g_sb.delay ? *g_sb.delay : 0; }
std::int32_t pred() { return g_sb.pred ? *g_sb.pred : 0; }
std::int32_t local_slot() { return g_sb.local_slot ? *g_sb.local_slot : -1; }

// The round trip a delay of D implies at the least.
std::uint32_t rtt_floor() {
  if (g_sb.delay == nullptr || *g_sb.delay < 1) return 17;
  const std::int32_t x = 17 * *g_sb.delay;
  if (x < 32) return 8;
  if (x > 99) return 24;
  return static_cast<std::uint32_t>(x / 4);
}

bool timesync_on() { return g_ts_enabled.get() != 0; }

bool desync_hold() { return g_sb.desync_hold && g_sb.desync_hold(g_sb.driver); }

void np_admit_maybe_log_stats(std::uint32_t now) {
  if (g_admit_line_have && now - g_admit_line_ms < 5000) return;
  g_admit_line_have = true;
  g_admit_line_ms = now;
  say("admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u gap1_case_b=%u tip_ema=%u "
      "invent_runway_empty=%u invent_tip_stale=%u invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u "
      "pcap_enters=%u freeze=%d D=%d P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u "
      "suppressed_off=%u debt_ms=%u debt_added=%u",
      g_invent_gap1, g_invent_gap2, g_invent_gap3, g_gap1_grace_stalls, g_gap1_case_a, g_gap1_case_b,
      g_tip_arrival_ema_ms, g_invent_runway_empty, g_invent_tip_stale, g_invent_gap1_legacy, g_cushion_waits,
      g_pcap_stalls, g_pcap_freeze_enters, g_pcap_frozen ? 1 : 0, delay_raw(), pred(),
      g_cushion_rebuild ? 1 : 0, g_ts_mispredict, g_ts_notes_applied, g_ts_suppressed_rb, g_ts_suppressed_off,
      g_ts_debt_ms, g_ts_debt_added);
}

void np_cross_os_maybe_log(std::uint32_t now, std::uint32_t sim, const QLnkStats* stats) {
  if (stats == nullptr || g_cross_os_diag.get() != 1) return;
  if (g_cross_line_have && now - g_cross_line_ms < 1000) return;
  g_cross_line_have = true;
  g_cross_line_ms = now;
  const std::uint32_t cur[8] = {g_ts_debt_added,       g_invent_gap1,       g_invent_gap2,
                                g_invent_gap3,         g_gap1_grace_stalls, g_invent_tip_stale,
                                g_invent_runway_empty, g_cushion_waits};
  std::uint32_t delta[8];
  for (int i = 0; i < 8; ++i) delta[i] = cur[i] - g_cross_prev[i];
  say("cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d tip_ema=%u tip_age=%u "
      "debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u grace=%u tip_stale=%u runway=%u "
      "cushion_wait=%u stall=%s freeze=%d cushion=%d",
      kPlatformName, local_slot(), sim, stats->highest_remote_tip, stats->remote_lead, delay_raw(), pred(),
      g_tip_arrival_ema_ms, g_tip_have_advance ? now - g_tip_last_advance_ms : 0u, g_ts_debt_ms, delta[0],
      delta[1], delta[2], delta[3], delta[4], delta[5], delta[6], delta[7],
      g_admit_stall_tag[0] ? g_admit_stall_tag : "-", g_pcap_frozen ? 1 : 0, g_cushion_rebuild ? 1 : 0);
  for (int i = 0; i < 8; ++i) g_cross_prev[i] = cur[i];
}

// The lead the peers should be ahead by once the cushion is back.
std::int32_t cushion_target() {
  const std::int32_t p = pred();
  const std::int32_t extra = g_sb.pred == nullptr || p < 1 ? 4 : p == 1 ? 2 : p;
  return g_sb.delay ? delay_or0() + extra : extra;
}

double transit_ticks() { return g_transit_x16 / 16.0; }

void np_scorecard_window_reset(std::uint32_t now) {
  g_sc_started = true;
  g_sc_start_ms = now == 0 ? 1 : now;
  g_sc_episodes0 = episode_count();
  g_sc_replay0 = replay_ticks();
  g_sc_gap1_0 = g_invent_gap1;
  g_sc_tip_stale0 = g_invent_tip_stale;
  g_sc_miss_need = 0;
  g_sc_lead_sum = 0;
  g_sc_lead_n = 0;
  g_sc_lead_min = 0;
  g_sc_lead_max = 0;
  g_sc_slack_sum = 0;
  g_sc_slack_n = 0;
  g_sc_slack_min = 0;
  g_sc_slack_max = 0;
}

int wait_with(const char* tag, std::uint32_t now, std::uint32_t sim, const QLnkStats* stats) {
  qlnk_sched_set_admit_stall(tag);
  np_cross_os_maybe_log(now, sim, stats);
  return 1;
}

void auto_delay_step(std::uint32_t now) {
  if (!s_enabled.get() || session() == nullptr || s_mode.get() != 0) return;
  if (now - g_ad_last_eval_ms <= 4999) return;
  g_ad_last_eval_ms = now;
  const std::uint32_t r = g_ad_ticks;
  const std::int64_t lead_sum = g_ad_lead_sum;
  const std::int32_t lead_min = r == 0 ? 0 : g_ad_lead_min;
  const std::uint32_t misses = g_ad_miss;
  const std::uint32_t late_n = g_ad_late_n;
  const std::uint64_t late_sum = g_ad_late_sum;
  const std::uint32_t late_max = g_ad_late_max;
  g_ad_ticks = 0;
  g_ad_lead_sum = 0;
  g_ad_lead_min = INT32_MAX;
  g_ad_miss = 0;
  g_ad_late_n = 0;
  g_ad_late_sum = 0;
  g_ad_late_max = 0;
  if (media_hold()) return;
  if (r < 120) {
    g_ad_streak = 0;
    return;
  }
  const std::int32_t d = delay_raw();
  std::int64_t x = 16 * static_cast<std::int64_t>(d - 1) - lead_sum * 16 / r;
  x = std::clamp<std::int64_t>(x, 0, 192);
  g_transit_x16 =
      g_transit_have ? static_cast<std::int32_t>((x + 7 * g_transit_x16) / 8) : static_cast<std::int32_t>(x);
  g_transit_have = true;
  if (local_slot() != 0) return;

  const std::uint32_t m = static_cast<std::uint32_t>(static_cast<std::uint64_t>(misses) * 1000 / r);
  const std::uint32_t t = g_ts_tick_ema_ms != 0 ? g_ts_tick_ema_ms : 17;
  const std::uint32_t late_avg = late_n ? static_cast<std::uint32_t>(late_sum / late_n) : 0;
  std::int32_t target = d;
  if (m > 20) {
    // Misses above 2 % raise D even when no lateness was measured (every
    // late row was invented before it came): the lead then says how much.
    std::int32_t k =
        late_n ? std::min<std::int32_t>(2, static_cast<std::int32_t>((late_avg + t - 1) / t)) : 0;
    k = std::max(k, std::max(1, 1 - lead_min));
    target = d + std::min(k, 4);
  } else if (m == 0 && lead_min >= 3) {
    target = d - (lead_min - 2);
  }
  const std::int32_t floor = g_sb.sched_flag ? 6 : 3;
  target = std::clamp(target, floor, 16);

  bool apply = false;
  if (target == d) {
    g_ad_streak = 0;
    g_ad_last_target = d;
  } else if (target > d) {
    if (!g_ad_changed) {
      apply = true;
    } else if (target != g_ad_last_target) {
      g_ad_last_target = target;
      g_ad_streak = 1;
    } else if (++g_ad_streak >= 2) {
      apply = true;
    }
  } else {
    bool eligible;
    if (g_ad_last_target >= 0 && g_ad_last_target < d) {
      if (g_ad_last_target > target) target = g_ad_last_target;
      g_ad_last_target = target;
      ++g_ad_streak;
      eligible = true;
    } else {
      g_ad_last_target = target;
      g_ad_streak = 1;
      eligible = !g_ad_changed;
    }
    const bool change_old = !g_ad_changed || now - g_ad_last_change_ms > 29999;
    const bool freeze_old = !g_pcap_entered || now - g_pcap_last_enter_ms > 29999;
    apply = eligible && change_old && freeze_old;
  }
  if (!apply) return;
  if (!qlnk_session_request_delay_change(session(), static_cast<std::uint32_t>(target))) return;
  g_ad_changed = true;
  g_ad_last_change_ms = now;
  g_ad_streak = 0;
  say("auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u lead_avg=%.2f lead_min=%d "
      "transit_est=%.2f ticks)",
      d, target, misses, r, m, late_avg, late_max, late_n, static_cast<double>(lead_sum) / r, lead_min,
      transit_ticks());
}

void scorecard_step(std::uint32_t now, std::uint32_t sim, std::uint32_t wire, const QLnkStats* stats) {
  if (!g_sc_started) np_scorecard_window_reset(now);
  if (!g_sc_have_sim || sim != g_sc_last_sim) {
    g_sc_have_sim = true;
    g_sc_last_sim = sim;
    const std::int32_t lead = stats->remote_lead;
    if (g_sc_lead_n == 0 || lead < g_sc_lead_min) g_sc_lead_min = lead;
    if (g_sc_lead_n == 0 || lead > g_sc_lead_max) g_sc_lead_max = lead;
    g_sc_lead_sum += lead;
    ++g_sc_lead_n;
    if (!episode_active() && !tip_holding() && lead >= -31 && lead <= 31) {
      g_ad_lead_sum += lead;
      g_ad_lead_min = std::min(g_ad_lead_min, lead);
      ++g_ad_ticks;
    }
    if (QLnkSession* s = session()) {
      for (int seat = 0; seat < 8; ++seat) {
        const std::int64_t age = qlnk_session_remote_arrival_age_ms(s, seat, wire);
        if (age < 0) continue;
        const std::uint32_t a = static_cast<std::uint32_t>(std::min<std::int64_t>(age, UINT32_MAX));
        if (g_sc_slack_n == 0 || a < g_sc_slack_min) g_sc_slack_min = a;
        if (g_sc_slack_n == 0 || a > g_sc_slack_max) g_sc_slack_max = a;
        g_sc_slack_sum += a;
        ++g_sc_slack_n;
      }
    }
  }
  if (now - g_sc_start_ms > 29999) {
    const std::uint32_t ep = episode_count() - g_sc_episodes0;
    const std::uint64_t replayed = replay_ticks() - g_sc_replay0;
    say("scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u lead avg=%.2f min=%d "
        "max=%d slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d cushion=%d",
        (now - g_sc_start_ms) / 1000.0, ep, ep ? static_cast<double>(replayed) / ep : 0.0,
        g_invent_gap1 - g_sc_gap1_0, g_invent_tip_stale - g_sc_tip_stale0, g_sc_miss_need,
        g_sc_lead_n ? static_cast<double>(g_sc_lead_sum) / g_sc_lead_n : 0.0, g_sc_lead_min, g_sc_lead_max,
        g_sc_slack_n ? static_cast<double>(g_sc_slack_sum) / g_sc_slack_n : 0.0, g_sc_slack_min,
        g_sc_slack_max, g_sc_slack_n, g_transit_have ? transit_ticks() : -1.0, delay_raw(),
        g_cushion_rebuild ? 1 : 0);
    np_scorecard_window_reset(now);
  }
}

void cushion_step(std::uint32_t now, const QLnkStats* stats) {
  if (!g_cushion_rebuild || episode_active()) return;
  const std::int32_t d = delay_or0();
  const std::int32_t h = cushion_target();
  std::int32_t achievable = d - 1;
  if (g_transit_have) achievable = std::min(d - 1, std::max(1, d - (g_transit_x16 + 8) / 16 - 1));
  const std::int32_t lead = stats->remote_lead;
  if (lead < d) {
    if (lead >= achievable && now - g_cushion_rebuild_since_ms > 399) {
      const std::uint32_t held = now - g_cushion_rebuild_since_ms;
      g_cushion_rebuild = false;
      g_absurd_catchup_until_ms = 0;
      say("cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums", lead,
          achievable, d, transit_ticks(), held);
    }
  } else if (lead <= h) {
    g_cushion_rebuild = false;
    g_absurd_catchup_until_ms = 0;
    say("cushion rebuilt FULL remote_lead=%d D=%d", lead, d);
  } else {
    const bool due = !g_absurd_line_have || now - g_absurd_line_ms >= 1000;
    if (g_absurd_catchup_until_ms != 0 && now < g_absurd_catchup_until_ms) {
      if (due) {
        g_absurd_line_have = true;
        g_absurd_line_ms = now;
        say("cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)", lead, h);
      }
    } else {
      g_absurd_catchup_until_ms = 0;
      if (due) {
        g_absurd_line_have = true;
        g_absurd_line_ms = now;
        say("cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)", lead, h);
      }
    }
  }
}

}  // namespace

// ---- Binding and small entry points ----------------------------------------

void qlnk_sched_bind(const QLnkSchedBinding* binding) {
  qlnk_sched_reset_session();
  if (binding != nullptr) {
    g_sb = *binding;
  } else {
    g_sb = QLnkSchedBinding{};
  }
}

void qlnk_sched_reset_session() {
  s_floor_log = false;
  g_admit_stall_tag[0] = '\0';
  g_tip_seen = g_tip_have_advance = false;
  g_tip_last_highest = g_tip_last_advance_ms = g_tip_arrival_ema_ms = 0;
  g_ts_tick_ema_ms = g_ts_last_wire = g_ts_last_wire_ms = g_ts_debt_ms = g_ts_stall_until_ms = 0;
  g_ts_pace_printed = false;
  g_ts_ahead_streak = g_ts_pegged_streak = g_ts_off_until_ms = 0;
  g_ts_lead_sum = 0;
  g_ts_lead_count = 0;
  g_ts_lead_min = g_ts_lead_max = 0;
  g_ts_lead_have = false;
  g_ts_mispredict = 0;
  g_ts_mispredict_age_sum = 0;
  g_ts_mispredict_age_max = g_ts_notes_applied = g_ts_suppressed_rb = g_ts_suppressed_off = 0;
  g_ts_debt_added = 0;
  g_ad_ticks = 0;
  g_ad_lead_sum = 0;
  g_ad_lead_min = INT32_MAX;
  g_ad_miss = g_ad_late_n = g_ad_late_max = 0;
  g_ad_late_sum = 0;
  g_ad_pending = false;
  g_ad_pending_ms = 0;
  g_transit_x16 = 0;
  g_transit_have = false;
  g_ad_last_eval_ms = g_ad_last_change_ms = 0;
  g_ad_changed = false;
  g_ad_last_target = -1;
  g_ad_streak = 0;
  g_cushion_rebuild = false;
  g_cushion_rebuild_since_ms = g_absurd_catchup_until_ms = g_absurd_line_ms = 0;
  g_absurd_line_have = false;
  g_pcap_frozen = false;
  g_pcap_freeze_enters = g_pcap_last_enter_ms = 0;
  g_pcap_entered = false;
  g_pcap_stalls = g_pcap_freeze_enters_window = g_pcap_window_t0_ms = g_adapt_last_bump_ms = 0;
  g_adapt_bumped = false;
  s_miss_have = false;
  s_miss_wire = s_miss_t0 = 0;
  g_gap1_expire_invent_streak = g_gap1_shrink_until_ms = 0;
  g_boot_tip_logged = false;
  g_invent_line_have = g_hole_line_have = g_admit_line_have = g_cross_line_have = false;
  g_invent_line_ms = g_invent_burst = g_hole_line_ms = g_hole_need = g_hole_tip = 0;
  g_admit_line_ms = g_cross_line_ms = 0;
  g_invent_gap2 = g_invent_gap3 = g_gap1_grace_stalls = g_gap1_case_a = g_gap1_case_b = 0;
  g_invent_runway_empty = g_invent_gap1_legacy = g_cushion_waits = 0;
  std::memset(g_cross_prev, 0, sizeof g_cross_prev);
  g_runway_line_ms = g_phase_line_ms = 0;
  g_runway_line_have = g_phase_line_have = false;
  g_invent_gap1 = g_invent_tip_stale = g_miss_at_need = 0;
  // The window restarts at the first pre-admission of the new binding; the
  // gates of the old one are not asked, its driver may be gone.
  g_sc_started = false;
  g_sc_have_sim = false;
  g_sc_last_sim = g_sc_start_ms = g_sc_episodes0 = g_sc_gap1_0 = g_sc_tip_stale0 = g_sc_miss_need = 0;
  g_sc_replay0 = 0;
  g_sc_lead_sum = 0;
  g_sc_lead_n = 0;
  g_sc_lead_min = g_sc_lead_max = 0;
  g_sc_slack_sum = 0;
  g_sc_slack_n = g_sc_slack_min = g_sc_slack_max = 0;
}

int qlnk_sched_real_delay_enabled() { return s_mode.get() == 0 ? 1 : 0; }

std::uint32_t qlnk_sched_wire_for_sim(std::uint32_t sim) {
  if (qlnk_sched_real_delay_enabled()) return sim;
  if (g_sb.delay == nullptr || *g_sb.delay < 0) return sim;
  return sim + static_cast<std::uint32_t>(std::min(*g_sb.delay, 255));
}

void qlnk_sched_sync_delay_from_session() {
  QLnkSession* s = session();
  if (s == nullptr || g_sb.delay == nullptr) return;
  std::uint32_t k = qlnk_session_committed_delay(s);
  if (k < 2) return;
  if (k == 2 && g_sb.enable != nullptr && *g_sb.enable != 0 && qlnk_sched_real_delay_enabled()) {
    k = 3;
    if (!s_floor_log) {
      s_floor_log = true;
      say("delay floor %u → %u (rollback min D; lobby seed was undersized)", 2u, 3u);
    }
  }
  if (static_cast<std::int32_t>(k) != *g_sb.delay) {
    say("delay committed %d → %u (session)", *g_sb.delay, k);
    *g_sb.delay = static_cast<std::int32_t>(k);
  }
}

void qlnk_sched_set_admit_stall(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    g_admit_stall_tag[0] = '\0';
    return;
  }
  std::strncpy(g_admit_stall_tag, text, sizeof g_admit_stall_tag - 1);
  g_admit_stall_tag[sizeof g_admit_stall_tag - 1] = '\0';
}

void qlnk_sched_clear_admit_stall() { g_admit_stall_tag[0] = '\0'; }

const char* qlnk_sched_admit_stall_tag() { return g_admit_stall_tag; }

// ---- Pre-admission -----------------------------------------------------------

int qlnk_sched_pre_admit(std::uint32_t sim, std::uint32_t wire, const QLnkStats* stats) {
  if (stats == nullptr) return 0;
  const std::uint32_t now = now_ms();

  // 1. How often the peers' tip advances.
  if (!g_tip_seen) {
    g_tip_seen = true;
    g_tip_last_highest = stats->highest_remote_tip;
    g_tip_last_advance_ms = now;
  } else if (stats->highest_remote_tip != g_tip_last_highest) {
    const std::uint32_t d = now - g_tip_last_advance_ms;
    if (d >= 1 && d <= 250)
      g_tip_arrival_ema_ms = g_tip_arrival_ema_ms == 0 ? d : (d + 3 * g_tip_arrival_ema_ms) / 4;
    g_tip_last_highest = stats->highest_remote_tip;
    g_tip_last_advance_ms = now;
    g_tip_have_advance = true;
  }

  // 2. The boot identity gate.
  if (g_sb.pre_admit_hold) {
    const char* text = nullptr;
    if (g_sb.pre_admit_hold(g_sb.driver, sim, wire, &text))
      return wait_with(text != nullptr && text[0] != '\0' ? text : "pre_admit_hold", now, sim, stats);
  }

  // 3. Time-sync pacing: pay the debt a few milliseconds per new wire tick.
  // While it has switched itself off nothing is paced and no debt grows.
  const bool ts_on = timesync_on() && !(g_ts_off_until_ms != 0 && now < g_ts_off_until_ms);
  if (ts_on && !episode_active()) {
    if (media_hold()) {
      g_ts_debt_ms = 0;
      g_ts_stall_until_ms = 0;
    } else {
      const std::uint32_t j = now;
      if (wire != g_ts_last_wire) {
        const std::uint32_t dt = j - g_ts_last_wire_ms;
        if (wire == g_ts_last_wire + 1 && dt >= 1 && dt <= 250)
          g_ts_tick_ema_ms = g_ts_tick_ema_ms == 0 ? dt : (dt + 7 * g_ts_tick_ema_ms) / 8;
        g_ts_last_wire = wire;
        g_ts_last_wire_ms = j;
        if (g_ts_debt_ms != 0) {
          const std::uint32_t before = g_ts_debt_ms;
          const std::uint32_t shave = std::min<std::uint32_t>(g_ts_debt_ms, 6);
          g_ts_debt_ms -= shave;
          g_ts_stall_until_ms = j + shave;
          if (!g_ts_pace_printed) {
            g_ts_pace_printed = true;
            say("timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)", before, g_ts_tick_ema_ms);
          }
          if (g_ts_debt_ms == 0) g_ts_pace_printed = false;
        }
      }
      if (g_ts_stall_until_ms != 0) {
        if (j < g_ts_stall_until_ms) return wait_with("timesync_pace", now, sim, stats);
        g_ts_stall_until_ms = 0;
      }
    }
  }

  // 4. Lead statistics.
  const std::int32_t lead = stats->remote_lead;
  if (!g_ts_lead_have || lead < g_ts_lead_min) g_ts_lead_min = lead;
  if (!g_ts_lead_have || lead > g_ts_lead_max) g_ts_lead_max = lead;
  g_ts_lead_have = true;
  g_ts_lead_sum += lead;
  ++g_ts_lead_count;

  // 5. Running ahead of the peers builds debt in steps.
  if (ts_on) {
    if (media_hold() || episode_active() || tip_holding() || no_invent() || lead >= 0) {
      g_ts_ahead_streak = 0;
    } else {
      const std::uint32_t prev = g_ts_ahead_streak++;
      if (g_ts_ahead_streak >= 8 && prev % 4 == 3) {
        const std::uint32_t t = g_ts_tick_ema_ms;
        const std::uint32_t step = t ? std::max<std::uint32_t>(4, std::min<std::uint32_t>(12, t / 2)) : 8;
        const std::uint32_t cap = t ? 3 * t : 50;
        g_ts_debt_ms = std::min(cap, g_ts_debt_ms + step);
        g_ts_debt_added += step;
      }
    }
  }

  // 6. and 7. The once-per-second lines.
  if (!g_runway_line_have || now - g_runway_line_ms >= 1000) {
    g_runway_line_have = true;
    g_runway_line_ms = now;
    const std::uint32_t tip = stats->highest_remote_tip;
    const std::uint32_t rtt = rtt_ms();
    say("runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d runway_rem=%d cushion=%d "
        "rtt=%u rtt_raw=%u",
        sim, wire, tip, delay_or0(), pred(), tip < wire ? wire - tip : 0, lead, lead,
        g_cushion_rebuild ? 1 : 0, std::max(rtt, rtt_floor()), rtt);
  }
  if (!g_phase_line_have || now - g_phase_line_ms >= 1000) {
    g_phase_line_have = true;
    g_phase_line_ms = now;
    say("phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u debt_added=%u "
        "mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u suppressed_rb=%u "
        "suppressed_off=%u D=%d",
        local_slot(), sim, lead, static_cast<int>(g_ts_lead_sum / g_ts_lead_count), g_ts_lead_min,
        g_ts_lead_max, g_ts_debt_ms, g_ts_debt_added, g_ts_mispredict,
        g_ts_mispredict ? static_cast<std::uint32_t>(g_ts_mispredict_age_sum / g_ts_mispredict) : 0u,
        g_ts_mispredict_age_max, g_ts_notes_applied, g_ts_suppressed_rb, g_ts_suppressed_off, delay_raw());
    g_ts_lead_sum = 0;
    g_ts_lead_count = 0;
    g_ts_lead_have = false;
  }

  // 8. to 11.
  np_cross_os_maybe_log(now, sim, stats);
  auto_delay_step(now);
  scorecard_step(now, sim, wire, stats);
  cushion_step(now, stats);
  return 0;
}

void qlnk_sched_post_admit(bool invented) {
  qlnk_sched_clear_admit_stall();
  if (g_pcap_frozen) {
    g_pcap_frozen = false;
    say("pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u", delay_raw(), g_pcap_freeze_enters);
  }
  const std::uint32_t now = now_ms();
  if (invented) np_admit_maybe_log_stats(now);
  if (QLnkSession* s = session()) {
    QLnkStats stats{};
    qlnk_session_get_stats(s, &stats);
    np_cross_os_maybe_log(now, stats.sim_tick, &stats);
  }
}

// ---- Notes from the driver -------------------------------------------------

void qlnk_sched_note_mispredict(std::uint32_t age) {
  ++g_ts_mispredict;
  g_ts_mispredict_age_sum += age;
  g_ts_mispredict_age_max = std::max(g_ts_mispredict_age_max, age);
  if (!timesync_on()) return;
  if (episode_active() || tip_holding() || media_hold()) {
    ++g_ts_suppressed_rb;
    return;
  }
  const std::uint32_t now = now_ms();
  if (g_ts_off_until_ms != 0 && now < g_ts_off_until_ms) {
    ++g_ts_suppressed_off;
    return;
  }
  g_ts_off_until_ms = 0;
  const std::uint32_t t = g_ts_tick_ema_ms;
  std::uint32_t step = t ? t * 5 / 4 : 20;
  const std::uint32_t cap = t ? 3 * t : 50;
  const std::uint32_t g = g_sb.delay && *g_sb.delay >= 1 ? static_cast<std::uint32_t>(*g_sb.delay) : 2;
  if (age > g) step += step * (age - g) / 4;
  if (g_ts_debt_ms >= cap) {
    ++g_ts_pegged_streak;
  } else {
    g_ts_pegged_streak = 0;
  }
  if (g_ts_pegged_streak > 17) {
    g_ts_debt_ms = 0;
    g_ts_pegged_streak = 0;
    g_ts_stall_until_ms = 0;
    g_ts_off_until_ms = now + 10000 == 0 ? 1 : now + 10000;
    say("timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not phase skew)");
    return;
  }
  ++g_ts_notes_applied;
  g_ts_debt_added += step;
  g_ts_debt_ms = std::min(cap, g_ts_debt_ms + step);
}

void qlnk_sched_note_episode_boundary() {
  g_ts_pegged_streak = 0;
  if (!g_cushion_rebuild) {
    g_cushion_rebuild = true;
    const std::uint32_t now = now_ms();
    g_cushion_rebuild_since_ms = now == 0 ? 1 : now;
  }
}

void qlnk_sched_timesync_on_episode_boundary() { qlnk_sched_note_episode_boundary(); }

void qlnk_sched_arm_absurd_invent_catchup() {
  const std::uint32_t until = now_ms() + 2500;
  g_absurd_catchup_until_ms = until == 0 ? 1 : until;
  say("absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite absurd lead)",
      2500u);
}

// ---- Remote misses and invention -------------------------------------------

namespace {

// The grace a seat gets before its row is invented: 1 to keep waiting.
bool np_invent_grace_stall_ex(std::int32_t seat, std::uint32_t wire, std::uint32_t cap_ms,
                              bool count_expiry) {
  const int floor = s_grace_ms.get();
  // A negative seat has no grace state to index; it invents as a seat above 7.
  if (floor == 0 || seat < 0 || seat > 7) return false;
  const std::uint32_t now = now_ms();
  if (s_off_until != 0 && now < s_off_until) return false;
  s_off_until = 0;
  if (!s_waited[seat] || s_wire[seat] != wire) {
    if (s_waited[seat] && !s_expired[seat]) s_expire_streak = 0;
    if (s_waited[seat] && wire == s_wire[seat] + 1) {
      const std::uint32_t d = now - s_t0[seat];
      if (d >= 1 && d <= 250) s_tick_ema_ms = s_tick_ema_ms == 0 ? d : (d + 3 * s_tick_ema_ms) / 4;
    }
    s_waited[seat] = true;
    s_wire[seat] = wire;
    s_t0[seat] = now;
    s_expired[seat] = false;
    s_budget_logged[seat] = false;
    return true;
  }
  const std::uint32_t r = rtt_ms();
  const std::int32_t d = delay_raw();
  std::uint32_t delay_ms = 0;
  std::uint32_t rr = std::max<std::uint32_t>(r, 17);
  std::uint32_t g = 20;
  if (g_sb.delay != nullptr && d > 0) {
    delay_ms = static_cast<std::uint32_t>(d) * (s_tick_ema_ms ? s_tick_ema_ms : 17);
    rr = std::max(r, rtt_floor());
    g = delay_ms < 40 ? 20 : delay_ms < 162 ? delay_ms / 2 : 80;
  }
  const std::uint32_t budget =
      std::min({cap_ms, g, std::max(rr + rr / 2, static_cast<std::uint32_t>(floor))});
  if (!s_budget_logged[seat]) {
    s_budget_logged[seat] = true;
    say("invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u cap=%u) slot=%d "
        "wire=%u",
        budget, floor, rr, r, s_tick_ema_ms, delay_ms, cap_ms, seat, wire);
  }
  if (now - s_t0[seat] < budget) return true;
  if (!s_expired[seat]) {
    s_expired[seat] = true;
    if (count_expiry && ++s_expire_streak == 15) {
      s_expire_streak = 0;
      s_off_until = now + 5000 == 0 ? 1 : now + 5000;
      say("invent grace OFF 5s (remote input consistently later than %u ms)", budget);
    }
  }
  return false;
}

// Names a hole in the received stream below the peers' tip; true when it set
// the stall tag.
bool np_diag_wire_hole(std::int32_t seat, std::uint32_t sim, std::uint32_t need, const QLnkStats* stats,
                       const char* stall) {
  QLnkSession* s = session();
  const std::uint32_t tip = stats->highest_remote_tip;
  if (s == nullptr || need >= tip) return false;
  const std::uint32_t now = now_ms();
  if (g_hole_line_have && need == g_hole_need && tip == g_hole_tip && now - g_hole_line_ms <= 1000) {
    qlnk_sched_set_admit_stall("wire_hole");
    return true;
  }
  // The session holds no more than its ring of ticks, so the search stops
  // there however far a peer's claimed tip lies ahead.
  std::int64_t first_present = -1;
  const std::uint32_t last =
      tip - need > static_cast<std::uint32_t>(kQLnkRingSize) ? need + kQLnkRingSize : tip;
  for (std::uint32_t t = need + 1; t <= last; ++t) {
    QLnkInputSample sample{};
    if (qlnk_session_peek_remote_input(s, seat, t, &sample)) {
      first_present = t;
      break;
    }
  }
  const std::uint32_t hole_end = first_present >= 0 ? static_cast<std::uint32_t>(first_present) - 1 : tip;
  const std::uint32_t window =
      g_sb.delay != nullptr ? static_cast<std::uint32_t>(std::max<std::int32_t>(3, *g_sb.delay + 1)) : 3u;
  const std::uint32_t lo = tip + 1 >= window ? tip + 1 - window : 0;
  g_hole_line_have = true;
  g_hole_line_ms = now;
  g_hole_need = need;
  g_hole_tip = tip;
  say("WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u first_present=%d lead=%d "
      "red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window retransmit may no longer cover need)",
      seat, sim, need, tip, hole_end, hole_end >= need ? hole_end - need + 1 : 1u,
      static_cast<int>(first_present), stats->remote_lead, lo, need >= lo ? 1 : 0, stall);
  qlnk_sched_set_admit_stall("wire_hole");
  return true;
}

void adaptive_bump(std::uint32_t now) {
  if (!g_adapt_delay_enabled.get() || session() == nullptr || local_slot() != 0 || media_hold()) return;
  if (g_pcap_freeze_enters_window == 0 || now - g_pcap_window_t0_ms >= 5000) {
    g_pcap_window_t0_ms = now;
    g_pcap_freeze_enters_window = 1;
  } else {
    ++g_pcap_freeze_enters_window;
  }
  if (g_pcap_freeze_enters_window < 3) return;
  if (g_adapt_bumped && now - g_adapt_last_bump_ms <= 9999) return;
  const std::int32_t d = delay_raw();
  if (d > 15) return;
  if (!qlnk_session_request_delay_change(session(), static_cast<std::uint32_t>(d + 1))) return;
  g_adapt_bumped = true;
  g_adapt_last_bump_ms = now;
  g_pcap_freeze_enters_window = 0;
  say("adaptive delay bump %d → %d (pcap freezes in window; P stays %d)", d, d + 1, pred());
}

void count_gap1_stall(std::uint32_t wire, std::uint32_t now) {
  if (s_gap1_stall_have && s_gap1_stall_wire == wire) return;
  s_gap1_stall_have = true;
  s_gap1_stall_wire = wire;
  ++g_gap1_grace_stalls;
  np_admit_maybe_log_stats(now);
}

}  // namespace

int qlnk_sched_on_remote_miss(std::int32_t seat, std::uint32_t sim, std::uint32_t wire,
                              const QLnkStats* stats, std::uint32_t P, const char** reason_out) {
  if (reason_out != nullptr) *reason_out = nullptr;
  if (stats == nullptr) return 1;
  const std::uint32_t now = now_ms();
  const std::uint32_t tip = stats->highest_remote_tip;
  const std::int32_t lead = stats->remote_lead;
  auto answer = [&](const char* text) {
    if (reason_out != nullptr) *reason_out = text;
  };
  auto wait = [&](const char* text) {
    if (wire >= tip || !np_diag_wire_hole(seat, sim, wire, stats, text)) qlnk_sched_set_admit_stall(text);
    answer(text);
    return 1;
  };
  auto hold = [&](const char* text) {
    qlnk_sched_set_admit_stall(text);
    answer(text);
    return 1;
  };
  const std::uint32_t gap = tip < wire ? wire - tip : 0;
  auto invent = [&](const char* reason) {
    if (gap <= 1) {
      ++g_invent_gap1;
    } else if (gap == 2) {
      ++g_invent_gap2;
    } else {
      ++g_invent_gap3;
    }
    if (std::strcmp(reason, "TIP_STALE") == 0) ++g_invent_tip_stale;
    if (std::strcmp(reason, "RUNWAY_EMPTY") == 0) ++g_invent_runway_empty;
    if (std::strcmp(reason, "GAP1_LEGACY") == 0) ++g_invent_gap1_legacy;
    const bool burst = g_invent_line_have && now - g_invent_line_ms < 50;
    g_invent_line_have = true;
    g_invent_line_ms = now;
    if (!burst) g_invent_burst = 0;
    if (!burst || ++g_invent_burst % 16 == 0) {
      say("invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s", sim, wire, tip,
          delay_raw(), gap, lead, reason, burst ? " (burst)" : "");
    }
    if (g_ad_pending) {
      g_ad_pending = false;
      if (g_ad_miss > 0) --g_ad_miss;
    }
    answer(reason);
    qlnk_sched_clear_admit_stall();
    return 0;
  };

  // 1. A miss is counted once per wire tick.
  if (!s_counted_have || s_counted_wire != wire) {
    s_counted_have = true;
    s_counted_wire = wire;
    ++g_miss_at_need;
    ++g_sc_miss_need;
    ++g_ad_miss;
    g_ad_pending = true;
    g_ad_pending_ms = now;
  }

  // 2. Lockstep forbids predicted rows.
  if (no_invent()) {
    const char* text;
    if (g_sb.stall_tag != nullptr) {
      text = g_sb.stall_tag(g_sb.driver);
      if (text == nullptr || text[0] == '\0') text = "lockstep_no_invent";
    } else {
      text = media_hold() ? "media" : desync_hold() ? "desync_hold" : "lockstep_no_invent";
    }
    return wait(text);
  }

  // 3. The peer has not sent past its delay prefix.
  const std::int32_t dd = g_sb.delay != nullptr ? std::max(2, *g_sb.delay) : 2;
  if (static_cast<std::int64_t>(dd) >= static_cast<std::int64_t>(tip)) {
    if (!g_boot_tip_logged) {
      g_boot_tip_logged = true;
      say("boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix — rematch "
          "dig "
          "asymmetry)",
          sim, wire, tip, delay_raw());
    }
    return hold("boot_tip_wait");
  }

  // 4. The prediction would run deeper than P.
  if (static_cast<std::uint64_t>(P) + tip < wire) {
    ++g_pcap_stalls;
    g_pcap_entered = true;
    g_pcap_last_enter_ms = now;
    if (!g_pcap_frozen) {
      ++g_pcap_freeze_enters;
      g_pcap_frozen = true;
      say("pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d", wire, tip, static_cast<int>(P), wire - tip,
          delay_raw());
      adaptive_bump(now);
    }
    np_admit_maybe_log_stats(now);
    return hold("pcap_freeze");
  }

  // 5. After an episode only real inputs rebuild the cushion.
  if (g_cushion_rebuild && !episode_active()) {
    if (g_absurd_catchup_until_ms != 0 && now >= g_absurd_catchup_until_ms) g_absurd_catchup_until_ms = 0;
    if (g_absurd_catchup_until_ms != 0 && lead > cushion_target()) {
      qlnk_sched_set_admit_stall("absurd_catchup");
    } else {
      return wait("cushion_rebuild");
    }
  }

  // 6. The current miss and how long it has waited.
  const bool gap1_on = s_gap1_legacy.get() == 0;
  if (!s_miss_have || s_miss_wire != wire) {
    s_miss_have = true;
    s_miss_wire = wire;
    s_miss_t0 = now;
  }
  const std::uint32_t waited = now - s_miss_t0;
  const std::uint32_t rtt = rtt_ms();

  // 7. Gap-1 invention off: wait until the peers' tip is stale.
  if (!gap1_on && lead > 0) {
    const std::uint32_t limit =
        std::max<std::uint32_t>(150, std::min<std::uint32_t>(400, 4 * std::max(rtt, rtt_floor())));
    if (waited >= limit) return invent("TIP_STALE");
    if (!s_cushion_wait_have || s_cushion_wait_wire != wire) {
      s_cushion_wait_have = true;
      s_cushion_wait_wire = wire;
      ++g_cushion_waits;
    }
    if (gap == 1) count_gap1_stall(wire, now);
    return wait("tip_stale_wait");
  }

  // 8. A peer one tick behind gets a short grace.
  if (gap1_on && gap == 1) {
    const int flat = s_cap.get();
    std::uint32_t cap;
    const char* reason = "GAP1_LEGACY";
    bool case_a = false;
    if (flat < 0) {
      const std::uint32_t ema = g_tip_arrival_ema_ms ? g_tip_arrival_ema_ms : 17;
      case_a = g_tip_have_advance && lead > 0 && 2 * (now - g_tip_last_advance_ms) < 3 * ema;
      ++(case_a ? g_gap1_case_a : g_gap1_case_b);
      reason = case_a ? "GAP1_PHASE" : "GAP1_LEGACY";
      if (media_hold()) return invent(reason);
      cap = g_sb.rtt_ms ? std::min<std::uint32_t>(20, rtt / 2 + 4) : 4;
    } else {
      if (flat == 0) return invent("GAP1_LEGACY");
      cap = static_cast<std::uint32_t>(flat);
      if (g_gap1_shrink_until_ms != 0 && now < g_gap1_shrink_until_ms && rtt > 3) {
        cap = std::min<std::uint32_t>(cap, 6);
      } else {
        g_gap1_shrink_until_ms = 0;
      }
    }
    if (np_invent_grace_stall_ex(seat, wire, cap, false)) {
      count_gap1_stall(wire, now);
      return hold("gap1_grace");
    }
    if (rtt > 3) {
      if (++g_gap1_expire_invent_streak == 10) {
        g_gap1_expire_invent_streak = 0;
        g_gap1_shrink_until_ms = now + 1000;
        say("gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; trusted RTT only)",
            6u, 1000u);
      }
    } else {
      g_gap1_expire_invent_streak = 0;
    }
    return invent(reason);
  }

  // 9. The runway is empty: a deeper gap first waits for its freshness limit.
  const std::uint32_t w = g_sb.rtt_ms ? std::max<std::uint32_t>(40, rtt) : 40;
  if (gap <= 1 || waited >= w) {
    if (np_invent_grace_stall_ex(seat, wire, 12, true)) return wait("runway_grace");
    return invent("RUNWAY_EMPTY");
  }
  return hold("depth_stale_wait");
}

void qlnk_sched_note_remote_hit() {
  g_gap1_expire_invent_streak = 0;
  if (!g_ad_pending) return;
  g_ad_pending = false;
  const std::uint32_t late = now_ms() - g_ad_pending_ms;
  if (late > 1999) return;
  g_ad_late_sum += late;
  ++g_ad_late_n;
  g_ad_late_max = std::max(g_ad_late_max, late);
}
