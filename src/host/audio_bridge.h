// The resampling audio bridge between the emulated sound unit and the audio
// device: the main thread pushes blocks of interleaved 16-bit frames at the
// sound unit's rate, the device thread pulls frames at the device's rate.
//
// Between the two sit an f32 ring, a Blackman-windowed sinc interpolator
// (a table of `phases` fractional positions, `taps` input frames each) and a
// slow rate control that nudges the resampling step so the ring stays near
// `target_ms` of buffered input. Output starts only once `prime_ms` (at least
// `target_ms`) has been buffered, and fades in and out over 3 ms so starts
// and gaps never click. When the input runs dry the bridge repeats one
// period of the most recent audio, found by correlation, for at most
// `stretch_max_ms` per gap before it fades to silence.
//
// The bridge takes no lock: its owner serialises every call (the window
// takes its audio mutex around each push and each device callback). Nothing
// here allocates after rab_init.
#pragma once

#include <cstdint>

extern "C" {

typedef struct rab_config {
  int32_t channels;  // interleaved channels, 1 or 2
  double in_rate;    // input frames per second
  double out_rate;   // output frames per second
  int32_t taps;      // filter length in input frames; even, at least 4
  int32_t phases;    // fractional positions of the phase table; at least 16
  double target_ms;  // buffered input the rate control aims at
  double capacity_ms;
  double rate_gain;       // smoothed relative fill error -> rate correction
  double max_correction;  // bound of the relative rate correction
  double smoothing_ms;    // time constant of the error smoothing
  double slew_percent_per_s;
  double deadband_ms;  // fill error inside which the error counts as 0
  double spare_a;      // kept with the configuration; the bridge ignores it
  double spare_b;      // kept with the configuration; the bridge ignores it
  double prime_ms;     // buffered input needed before the first output
  int32_t stretch_enabled;
  double stretch_min_period_ms;
  double stretch_max_period_ms;
  double crossfade_ms;
  double stretch_max_ms;  // per underrun; 0 or less: unlimited
} rab_config;

typedef struct rab_stats {
  uint64_t pushed;          // input frames pushed
  uint64_t pulled;          // output frames requested
  uint64_t underruns;       // output frames produced without input or stretch
  uint64_t overflow_drops;  // input frames dropped because the ring was full
  uint64_t stretch_frames;  // output frames produced by stretching
  uint64_t stretch_events;  // stretches started
  double fill_ms;           // buffered input at the last pull
  double correction;        // rate correction of the last pull
} rab_stats;

typedef struct rab_bridge {
  rab_config config;
  int32_t half;  // taps / 2
  float* table;  // phases rows of taps coefficients
  float* ring;   // capacity frames of channels samples, interleaved
  int64_t capacity;
  // Frames pushed since rab_init; frame n lives in slot n mod capacity.
  uint64_t write_pos;
  // Absolute fractional input frame of the next output frame.
  double read_pos;
  double step;  // input frames per output frame
  double smoothed_error;
  double correction;
  double gain;  // output gain, 0..1
  int32_t primed;
  double start_ms;  // max(prime_ms, target_ms)
  float last[2];    // last output sample of each channel
  int32_t stretching;
  double loop_start;
  double period;
  double stretch_pos;
  uint64_t stretch_count;  // frames stretched in the current underrun
  rab_stats stats;
} rab_bridge;

// rab_init results.
enum {
  RAB_OK = 0,
  RAB_ERR_NULL = 1,
  RAB_ERR_CHANNELS = 2,
  RAB_ERR_TAPS = 3,
  RAB_ERR_PHASES = 4,
  RAB_ERR_RATE = 5,
  RAB_ERR_TABLE_ALLOC = 6,
  RAB_ERR_RING_ALLOC = 7,
};

// Defaults of a general-purpose bridge (48 kHz stereo in and out, 50 ms
// target, no priming).
void rab_config_defaults(rab_config* config);
// Builds the phase table and the ring. On failure the bridge is left as it
// was; on success it is overwritten, so a bridge that holds memory must be
// given to rab_free first.
int rab_init(rab_bridge* bridge, const rab_config* config);
// Frees table and ring and nulls both; null is allowed.
void rab_free(rab_bridge* bridge);
// Buffered input in ms.
double rab_fill_ms(const rab_bridge* bridge);
// Drops every buffered input frame and starts over unprimed, as a fresh
// bridge of the same configuration would, except that the output does not
// jump to silence: it holds its last samples while the gain falls to 0 over
// the usual 3 ms, then stays silent until the bridge has primed again.
void rab_restart(rab_bridge* bridge);
// Appends frames; when the ring is full the oldest frames are given up.
void rab_push(rab_bridge* bridge, const int16_t* interleaved, int frames);
// Produces exactly `frames` output frames and returns their count.
int rab_pull(rab_bridge* bridge, int16_t* interleaved_out, int frames);
void rab_get_stats(const rab_bridge* bridge, rab_stats* stats);

}  // extern "C"
