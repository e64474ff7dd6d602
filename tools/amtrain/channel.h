// A telephone line for training speech: level, the 300-3400 Hz band, G.711
// companding and background noise at a chosen signal-to-noise ratio, all
// drawn from the utterance's own random generator so that a training run is
// the same every time.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace amtrain {

struct LineSettings {
    double level_db = 0;  // gain after normalising speech to -26 dBFS RMS
    bool band = false;    // 300-3400 Hz band pass
    int codec = 0;        // 0 none, 1 mu-law, 2 A-law
    double snr_db = 99;   // 99: no added noise
    int noise_kind = 0;   // 0 white, 1 pink, 2 brown
};

// How often a drawn line does each thing: leaves the speech as it is
// (clean), and of the other lines the share band-passed, mu-law or A-law.
struct LineShares {
    double clean = 0.2, band = 0.7, mu_law = 0.3, a_law = 0.2;
};

// Settings drawn for one utterance.
LineSettings DrawLine(std::mt19937& rng, const LineShares& shares = {});

// Pads the speech with lead-in and tail, then applies the line.
std::vector<int16_t> ApplyLine(const std::vector<int16_t>& speech, const LineSettings& line,
                               std::mt19937& rng);

// Noise alone (the filler model's garbage): a kind, a level and a length.
// With line_sounds, half of the stretches also carry one other sound of a
// line (a call-progress or single tone, a sweep, mains hum or a cough); the
// noise itself is the same as without.
std::vector<int16_t> NoiseOnly(std::mt19937& rng, bool line_sounds = false);

std::string Describe(const LineSettings& line);

}  // namespace amtrain
