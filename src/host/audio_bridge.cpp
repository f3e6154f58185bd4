#include "host/audio_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <numbers>

namespace {

// The rate control runs once per pull; its constants assume the 12 ms
// period of a 1,024-frame device buffer whatever the device really uses, so
// its behaviour does not depend on the driver's choice of period.
constexpr double kControlPeriodMs = 12.0;
constexpr double kControlPeriodS = 0.012;
// Fade in and out over 3 ms.
constexpr double kRampSeconds = 0.003;
// Larger tables or rings than this (in floats, 1 GiB) count as a failed
// allocation instead of asking the allocator for them.
constexpr double kMaxFloats = double{1u << 28};

float* alloc_floats(double count) {
  if (!(count >= 1.0) || count > kMaxFloats) return nullptr;
  return new (std::nothrow) float[static_cast<std::size_t>(count)]();
}

// Fills phases rows of taps windowed-sinc coefficients, each row normalised
// so a constant input comes out unchanged.
void build_table(float* table, int32_t taps, int32_t phases, int32_t half, double cutoff) {
  const double pi = std::numbers::pi;
  for (int32_t j = 0; j < phases; ++j) {
    const double f = static_cast<double>(j) / phases;
    float* row = table + static_cast<std::size_t>(j) * taps;
    double sum = 0.0;
    for (int32_t k = 0; k < taps; ++k) {
      const double x = static_cast<double>(1 - half + k) - f;
      const double u = x / half;
      double w = 0.0;
      if (u > -1.0 && u < 1.0)
        w = 0.42 - 0.5 * std::cos(pi * (u + 1.0)) + 0.08 * std::cos(2.0 * pi * (u + 1.0));
      const double xg = x * cutoff;
      const double s = std::fabs(xg) < 1e-9 ? cutoff : cutoff * std::sin(pi * xg) / (pi * xg);
      const double c = w * s;
      row[k] = static_cast<float>(c);
      sum += c;
    }
    if (sum > 1e-12) {
      const float scale = static_cast<float>(1.0 / sum);
      for (int32_t k = 0; k < taps; ++k) row[k] *= scale;
    }
  }
}

inline const float* frame_at(const rab_bridge* b, int64_t index) {
  const int64_t slot = index < 0 ? 0 : index % b->capacity;
  return b->ring + slot * b->config.channels;
}

// One output frame from the taps input frames starting at `start`.
void filter_window(const rab_bridge* b, int64_t start, const float* row, float out[2]) {
  float left = 0.0f;
  float right = 0.0f;
  const int32_t taps = b->config.taps;
  const int64_t first = start < 0 ? -1 : start % b->capacity;
  if (first >= 0 && first + taps <= b->capacity) {
    // The usual case: the window neither starts before the first frame nor
    // wraps around the ring, so it is one straight run of frames.
    const float* frame = b->ring + first * b->config.channels;
    if (b->config.channels == 2) {
      for (int32_t k = 0; k < taps; ++k) {
        left += row[k] * frame[2 * k];
        right += row[k] * frame[2 * k + 1];
      }
    } else {
      for (int32_t k = 0; k < taps; ++k) left += row[k] * frame[k];
    }
  } else if (b->config.channels == 2) {
    for (int32_t k = 0; k < taps; ++k) {
      const float* frame = frame_at(b, start + k);
      left += row[k] * frame[0];
      right += row[k] * frame[1];
    }
  } else {
    for (int32_t k = 0; k < taps; ++k) left += row[k] * frame_at(b, start + k)[0];
  }
  out[0] = left;
  out[1] = right;
}

const float* phase_row(const rab_bridge* b, double position, int64_t whole) {
  const int32_t phases = b->config.phases;
  const int32_t phase =
      std::min(static_cast<int32_t>((position - static_cast<double>(whole)) * phases), phases - 1);
  return b->table + static_cast<std::size_t>(phase) * b->config.taps;
}

// The output frame centred on the fractional input position.
void interpolate(const rab_bridge* b, double position, float out[2]) {
  const int64_t whole = static_cast<int64_t>(std::floor(position));
  filter_window(b, whole - b->half + 1, phase_row(b, position, whole), out);
}

// Picks the repeat period for a stretch that starts now: the lag between
// the minimum and maximum period whose copy best matches the newest minP
// frames. Positions are signed: early in a run "write position - capacity"
// is negative and must stay so.
double find_period(const rab_bridge* b) {
  const rab_config& c = b->config;
  const int64_t min_p =
      std::max<int64_t>(1, static_cast<int64_t>(c.stretch_min_period_ms * c.in_rate / 1000.0));
  int64_t max_p =
      std::max<int64_t>(min_p, static_cast<int64_t>(c.stretch_max_period_ms * c.in_rate / 1000.0));
  const int64_t write = static_cast<int64_t>(b->write_pos);
  const int64_t half = b->half;
  int64_t end = write - half - 1;
  if (half + 1 >= end) end = half + 2;
  const int64_t lo = std::max(half, write - b->capacity + half + 2);
  while (end - max_p - min_p < lo && max_p > min_p) --max_p;
  if (end - max_p - min_p < lo) return static_cast<double>(min_p);

  const int32_t channels = c.channels;
  double best = -1e30;
  int64_t best_p = min_p;
  for (int64_t p = min_p; p <= max_p; ++p) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (int64_t i = end; i > end - min_p; --i) {
      const double a = b->ring[(i % b->capacity) * channels];
      const double v = b->ring[((i - p) % b->capacity) * channels];
      ab += a * v;
      aa += a * a;
      bb += v * v;
    }
    const double score = ab / (std::sqrt(aa * bb) + 1e-9);
    if (score > best) {
      best = score;
      best_p = p;
    }
  }
  return static_cast<double>(best_p);
}

// One stretched output frame: loops the last period of input, crossfading
// into the copy one period back over the last xf frames of each loop.
void stretch_frame(rab_bridge* b, double xf, float out[2]) {
  if (!b->stretching) {
    const double period = find_period(b);
    int64_t end = static_cast<int64_t>(b->write_pos) - b->half - 1;
    if (b->half + 1 >= end) end = b->half + 2;
    b->period = period;
    b->loop_start = std::max(static_cast<double>(b->half), static_cast<double>(end) - period);
    b->stretch_pos = b->loop_start;
    b->stretching = 1;
    ++b->stats.stretch_events;
  }
  const double x = b->stretch_pos;
  interpolate(b, x, out);
  const double loop_end = b->loop_start + b->period;
  if (x > loop_end - xf && b->period > xf) {
    float second[2];
    interpolate(b, x - b->period, second);
    const double w = std::min(1.0, (x - (loop_end - xf)) / xf);
    for (int ch = 0; ch < 2; ++ch) out[ch] = static_cast<float>(second[ch] * w + out[ch] * (1.0 - w));
  }
  b->stretch_pos += b->step;
  if (b->stretch_pos >= loop_end) b->stretch_pos -= b->period;
  ++b->stats.stretch_frames;
  ++b->stretch_count;
}

int16_t to_s16(float sample, double gain) {
  const double v = static_cast<double>(sample) * gain * 32768.0;
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::lrint(v));
}

}  // namespace

extern "C" {

void rab_config_defaults(rab_config* config) {
  if (!config) return;
  *config = rab_config{};
  config->channels = 2;
  config->in_rate = 48000.0;
  config->out_rate = 48000.0;
  config->taps = 32;
  config->phases = 512;
  config->target_ms = 50.0;
  config->capacity_ms = 150.0;
  config->rate_gain = 0.02;
  config->max_correction = 0.005;
  config->smoothing_ms = 75.0;
  config->slew_percent_per_s = 0.75;
  config->deadband_ms = 1.0;
  config->spare_a = 12.0;
  config->spare_b = 105.0;
  config->prime_ms = 0.0;
  config->stretch_enabled = 1;
  config->stretch_min_period_ms = 5.0;
  config->stretch_max_period_ms = 25.0;
  config->crossfade_ms = 4.0;
  config->stretch_max_ms = 80.0;
}

int rab_init(rab_bridge* bridge, const rab_config* config) {
  if (!bridge || !config) return RAB_ERR_NULL;
  const rab_config c = *config;
  if (c.channels != 1 && c.channels != 2) return RAB_ERR_CHANNELS;
  if (c.taps < 4 || c.taps % 2 != 0) return RAB_ERR_TAPS;
  if (c.phases < 16) return RAB_ERR_PHASES;
  // Written so that NaN rates fail too.
  if (!(c.in_rate > 0.0) || !(c.out_rate > 0.0)) return RAB_ERR_RATE;

  const int32_t half = c.taps / 2;
  float* table = alloc_floats(static_cast<double>(c.taps) * c.phases);
  if (!table) return RAB_ERR_TABLE_ALLOC;
  const double cutoff = c.in_rate > c.out_rate ? 0.92 * c.out_rate / c.in_rate : 0.92;
  build_table(table, c.taps, c.phases, half, cutoff);

  const double least_ms = std::max(c.prime_ms + 40.0, std::max(c.target_ms + 40.0, c.capacity_ms));
  const double frames = std::trunc(least_ms * c.in_rate / 1000.0) + c.taps + 2;
  float* ring = nullptr;
  if (frames >= 1.0 && frames * c.channels <= kMaxFloats) ring = alloc_floats(frames * c.channels);
  if (!ring) {
    delete[] table;
    return RAB_ERR_RING_ALLOC;
  }

  *bridge = rab_bridge{};
  bridge->config = c;
  bridge->half = half;
  bridge->table = table;
  bridge->ring = ring;
  bridge->capacity = static_cast<int64_t>(frames);
  bridge->read_pos = static_cast<double>(half - 1);
  bridge->step = c.in_rate / c.out_rate;
  bridge->start_ms = std::max(c.prime_ms, c.target_ms);
  return RAB_OK;
}

void rab_free(rab_bridge* bridge) {
  if (!bridge) return;
  delete[] bridge->table;
  delete[] bridge->ring;
  bridge->table = nullptr;
  bridge->ring = nullptr;
}

double rab_fill_ms(const rab_bridge* bridge) {
  if (!bridge || !(bridge->config.in_rate > 0.0)) return 0.0;
  const double fill = static_cast<double>(bridge->write_pos) - bridge->read_pos;
  return std::max(0.0, fill) * 1000.0 / bridge->config.in_rate;
}

void rab_restart(rab_bridge* b) {
  if (!b || !b->ring) return;
  const float last[2] = {b->last[0], b->last[1]};
  const double gain = b->gain;
  rab_bridge fresh{};
  fresh.config = b->config;
  fresh.half = b->half;
  fresh.table = b->table;
  fresh.ring = b->ring;
  fresh.capacity = b->capacity;
  fresh.read_pos = static_cast<double>(b->half - 1);
  fresh.step = b->config.in_rate / b->config.out_rate;
  fresh.start_ms = std::max(b->config.prime_ms, b->config.target_ms);
  fresh.last[0] = last[0];
  fresh.last[1] = last[1];
  fresh.gain = gain;
  *b = fresh;
}

void rab_push(rab_bridge* bridge, const int16_t* interleaved, int frames) {
  if (!bridge || !bridge->ring || !interleaved || frames <= 0) return;
  const int32_t channels = bridge->config.channels;
  const double limit = static_cast<double>(bridge->capacity - 1);
  constexpr float kScale = 1.0f / 32768.0f;
  for (int f = 0; f < frames; ++f) {
    const uint64_t index = bridge->write_pos + static_cast<uint64_t>(f);
    if (static_cast<double>(index) - bridge->read_pos >= limit) {
      ++bridge->stats.overflow_drops;
      bridge->read_pos += 1.0;
    }
    float* slot = bridge->ring + (index % static_cast<uint64_t>(bridge->capacity)) * channels;
    for (int32_t ch = 0; ch < channels; ++ch) slot[ch] = interleaved[f * channels + ch] * kScale;
  }
  bridge->write_pos += static_cast<uint64_t>(frames);
  bridge->stats.pushed += static_cast<uint64_t>(frames);
}

int rab_pull(rab_bridge* b, int16_t* out, int frames) {
  if (!b || !b->ring || !b->table || !out || frames <= 0) return 0;
  const rab_config& c = b->config;

  // Rate control, once per call.
  const double fill = std::max(0.0, static_cast<double>(b->write_pos) - b->read_pos);
  const double fill_ms = fill * 1000.0 / c.in_rate;
  b->stats.fill_ms = fill_ms;
  if (!b->primed && fill_ms >= b->start_ms) b->primed = 1;
  double error = 0.0;
  if (!(fill_ms > c.target_ms - c.deadband_ms && fill_ms < c.target_ms + c.deadband_ms))
    error = (fill_ms - c.target_ms) / c.target_ms;
  b->smoothed_error += kControlPeriodMs / (c.smoothing_ms + kControlPeriodMs) * (error - b->smoothed_error);
  const double desired = std::clamp(c.rate_gain * b->smoothed_error, -c.max_correction, c.max_correction);
  const double slew = c.slew_percent_per_s / 100.0 * kControlPeriodS;
  b->correction += std::clamp(desired - b->correction, -slew, slew);
  b->stats.correction = b->correction;
  b->step = (c.in_rate / c.out_rate) * (1.0 + b->correction);
  const double ramp = 1.0 / (kRampSeconds * c.out_rate);
  const double xf = std::max(1.0, c.crossfade_ms * c.in_rate / 1000.0);
  const uint64_t stretch_limit =
      c.stretch_max_ms > 0.0 ? static_cast<uint64_t>(c.stretch_max_ms * c.out_rate / 1000.0) : 0;
  const int64_t write = static_cast<int64_t>(b->write_pos);
  const int32_t channels = c.channels;

  for (int f = 0; f < frames; ++f) {
    const int64_t whole = static_cast<int64_t>(std::floor(b->read_pos));
    float sample[2] = {b->last[0], b->last[1]};
    double target = 0.0;
    if (!b->primed) {
      // Hold the last samples while the gain falls to 0.
    } else if (whole + b->half < write && whole - b->half >= -1) {
      b->stretching = 0;
      b->stretch_count = 0;
      filter_window(b, whole - b->half + 1, phase_row(b, b->read_pos, whole), sample);
      b->read_pos += b->step;
      b->last[0] = sample[0];
      b->last[1] = sample[1];
      target = 1.0;
    } else if (c.stretch_enabled && (c.stretch_max_ms <= 0.0 || b->stretch_count < stretch_limit) &&
               write > 2 * static_cast<int64_t>(b->half) + 4) {
      stretch_frame(b, xf, sample);
      b->last[0] = sample[0];
      b->last[1] = sample[1];
      target = 1.0;
    } else if (whole + b->half >= write) {
      ++b->stats.underruns;
    }
    if (b->gain < target)
      b->gain = std::min(b->gain + ramp, target);
    else if (b->gain > target)
      b->gain = std::max(b->gain - ramp, target);
    for (int32_t ch = 0; ch < channels; ++ch) out[f * channels + ch] = to_s16(sample[ch], b->gain);
  }
  b->stats.pulled += static_cast<uint64_t>(frames);
  return frames;
}

void rab_get_stats(const rab_bridge* bridge, rab_stats* stats) {
  if (!bridge || !stats) return;
  *stats = bridge->stats;
}

}  // extern "C"
