// RAPT pitch tracker in the form of the published get_f0: normalised
// cross-correlation candidates (coarse at 2 kHz, refined at the full rate)
// and a dynamic-programming best path with an unvoiced hypothesis per frame.
#pragma once

#include <vector>

// The get_f0 parameter record, in its field order.
struct F0Params {
    float cand_thresh;     // peaks below this share of the frame maximum are dropped
    float lag_weight;      // preference for shorter lags
    float freq_weight;     // cost of an F0 change between frames
    float trans_cost;      // fixed cost of a voicing change
    float trans_amp;       // voicing change cost weight of the rms ratio
    float trans_spec;      // voicing change cost weight of the spectral change
    float voice_bias;      // bias of the unvoiced hypothesis
    float double_cost;     // cost of an octave jump
    float mean_f0;         // Hz (unused with weight 0)
    float mean_f0_weight;  //
    float min_f0, max_f0;  // Hz
    float frame_step;      // s
    float wind_dur;        // correlation window, s
    int n_cands;           // candidates per frame including unvoiced
    int conditioning;      // unused
};

// The parameters the tone recogniser runs with.
F0Params ToneF0Params();

// Returns a positive count of problems, 0 when the parameters fit the rate.
int CheckF0Params(F0Params* par, double sample_rate);

// One tracked frame.
struct F0Frame {
    float f0;      // Hz, 0 when unvoiced
    float voiced;  // 1 or 0
    float rms;     // rms of the reference window
    float peak;    // correlation peak of the chosen candidate
};

// Tracker with its buffers sized once for at most max_samples samples.
class F0Tracker {
  public:
    // Returns false when the parameters do not fit the rate.
    bool Init(const F0Params& par, double sample_rate, int max_samples);
    // Frames analysed for n samples (0 when too short).
    int FrameCount(int n) const;
    // Tracks n samples; out receives the frames NEWEST FIRST, as get_f0
    // delivers them. Returns false when nothing could be analysed.
    bool Track(const float* samples, int n, std::vector<F0Frame>& out);
    // Samples between frame starts and the correlation window length.
    int step() const { return step_; }
    int size() const { return size_; }

  private:
    struct Cand {
        int lag;      // period in samples, -1 for unvoiced
        float value;  // correlation peak
        float local;  // local cost
        float total;  // accumulated cost
        int back;     // best predecessor
    };
    void Downsample(const float* x, int n);
    void Correlate(const float* x, int n_avail, int ref, int size, int first_lag, int n_lags,
                   const int* only, int n_only, float* corr, float* max_value, float* energy) const;
    void Stationarity(const float* x, int n, int frame, float* sta, float* rms_ratio) const;

    F0Params par_{};
    double rate_ = 0;
    int step_ = 0, size_ = 0, start_ = 0, stop_ = 0, nlags_ = 0, decimate_ = 1;
    std::vector<float> fir_;                 // half-band-free lowpass for the coarse pass
    std::vector<float> down_;                // decimated signal
    std::vector<float> corr_;                // scratch correlation
    std::vector<std::vector<Cand>> frames_;  // candidates of every frame
    std::vector<int> ncands_;                // candidates in use per frame
    std::vector<float> peak_val_;            // scratch peak values
    std::vector<int> peak_lag_;              // scratch peak lags
    std::vector<float> stat_window_;         // Hann window of the stationarity windows
    int max_samples_ = 0;
};
