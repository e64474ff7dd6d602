// Sounds the simulated caller makes: keypad tones, WAV files, text spoken by
// espeak-ng; and the WAV files the simulator writes. All at kRate, mono, 16-bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace skypesim {

inline constexpr int kRate = 16000;
using Samples = std::vector<std::int16_t>;

// One keypad key ("0"-"9", "*", "#", "A"-"D") as a dual tone of `tone_ms`,
// followed by `gap_ms` of silence. Empty for any other key.
Samples KeypadTone(char key, int tone_ms = 120, int gap_ms = 120);
Samples Silence(int ms);

// Reads a PCM WAV file (8 or 16 bits, any rate, channels mixed down), resampled
// to kRate. An error when the file is unreadable or not PCM.
common::Result<Samples> ReadWav(const std::string& path);
// Writes a 16-bit mono WAV file at `rate`. False on an I/O error.
bool WriteWav(const std::string& path, const Samples& samples, int rate = kRate);

// Speaks UTF-8 text with espeak-ng in `voice` ("en", "cmn", ...). An error when
// the engine or the voice is unavailable.
common::Result<Samples> Speak(std::string_view text, std::string_view voice);

// How a caller's sound reaches the client: its level, background noise and
// an optional telephone channel.
struct Channel {
    std::optional<double> level_db;  // RMS level of the whole sound, dBFS
    std::optional<double> noise_db;  // white noise added at the caller's side, RMS dBFS
    bool phone = false;              // 300-3400 Hz band, 8 kHz G.711 codec
    bool alaw = false;               // A-law instead of mu-law on the phone channel
    unsigned seed = 1;               // noise generator seed (same sound twice)
};
// The sound as the client hears it through `channel`.
Samples ApplyChannel(const Samples& in, const Channel& channel);
// G.711 companding of one sample and back (mu-law or A-law).
std::int16_t G711RoundTrip(std::int16_t sample, bool alaw);

// Resamples with libsoxr.
Samples Resample(const Samples& in, int from_rate, int to_rate);

// Root mean square of a block.
double Rms(const std::int16_t* samples, std::size_t count);

}  // namespace skypesim
