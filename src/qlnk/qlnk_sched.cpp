#include "qlnk/qlnk_sched.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/env_switch.h"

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

// The prediction-cap freeze of the remote-miss decision.
bool g_pcap_frozen = false;
std::uint32_t g_pcap_freeze_enters = 0;
std::uint32_t g_pcap_last_enter_ms = 0;
bool g_pcap_entered = false;

// Rate limits of the once-per-second lines.
std::uint32_t g_runway_line_ms = 0;
bool g_runway_line_have = false;
std::uint32_t g_phase_line_ms = 0;
bool g_phase_line_have = false;

// Counters of the statistics lines.
std::uint32_t g_invent_gap1 = 0;
std::uint32_t g_invent_tip_stale = 0;
std::uint32_t g_miss_at_need = 0;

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

int wait_with(const char* tag) {
  qlnk_sched_set_admit_stall(tag);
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
  g_runway_line_ms = g_phase_line_ms = 0;
  g_runway_line_have = g_phase_line_have = false;
  g_invent_gap1 = g_invent_tip_stale = g_miss_at_need = 0;
  g_sc_started = false;
  g_sc_have_sim = false;
  g_sc_last_sim = 0;
  np_scorecard_window_reset(0);
  g_sc_started = false;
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
      return wait_with(text != nullptr && text[0] != '\0' ? text : "pre_admit_hold");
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
        if (j < g_ts_stall_until_ms) return wait_with("timesync_pace");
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

  // 9. to 11.
  auto_delay_step(now);
  scorecard_step(now, sim, wire, stats);
  cushion_step(now, stats);
  return 0;
}

void qlnk_sched_post_admit(bool invented) {
  (void)invented;
  qlnk_sched_clear_admit_stall();
  if (g_pcap_frozen) {
    g_pcap_frozen = false;
    say("pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u", delay_raw(), g_pcap_freeze_enters);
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
