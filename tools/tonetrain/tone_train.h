// Training of the recogniser's tone model: context-dependent tone HMMs (7
// states, diagonal Gaussian mixtures over the 6 pitch and energy features)
// learnt by Viterbi training from utterances with known tone labels, and the
// binary model file the recogniser loads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "recognizer/tone/tone_recog.h"

namespace tonetrain {

constexpr int kStates = TONE_MODEL_STATE;
constexpr int kDim = TONE_DIMENSION;
constexpr int kModels = TONE_MODEL_N;  // 30 tone contexts and silence
constexpr int kSilence = kModels - 1;

using Frame = std::array<float, kDim>;

struct Mixture {
    float weight = 1;
    Frame mean{};
    Frame var{};
};

struct State {
    float stay = -0.2f, leave = -1.6f;  // log transition probabilities
    std::vector<Mixture> mix;
};

struct Model {
    std::array<std::array<State, kStates>, kModels> models;
};

// One training or test utterance: its tone features and its tone labels (1..5).
struct Utterance {
    std::vector<Frame> frames;
    std::vector<int> tones;
};

struct Options {
    int iterations = 6;       // Viterbi re-estimation passes
    int mixtures = 2;         // Gaussians per state at most
    int min_frames = 60;      // frames a context state needs, else its tone's pooled statistics
    float var_floor = 0.05f;  // share of the global variance every variance keeps at least
};

// Progress reports: one line per pass.
using Progress = std::function<void(const std::string&)>;

// Model chain of a label sequence: silence, model(t1, t2), ..., model(tn, 0), silence.
std::vector<int> Chain(std::span<const int> tones);

// Trains from utterances; utterances too short for their chain are skipped.
// Fails when nothing can be trained.
common::Result<Model> Train(std::span<const Utterance> data, const Options& opt,
                            const Progress& progress);

// Log-likelihood of the best alignment of frames with the chain of tones
// (per frame), as the recogniser scores it; -1e30 when the chain does not fit.
double ChainScore(const Model& m, std::span<const Frame> frames, std::span<const int> tones);

// The binary file the recogniser reads, and its reader (which checks every field).
common::Status WriteModel(const Model& m, const std::string& path);
common::Result<Model> ReadModel(const std::string& path);

// A tone label sequence from a transcript of toned pinyin syllables
// ("wang2 xiao3_ming2"): the last digit of each syllable. Fails on a syllable
// without a tone digit 1..5.
common::Result<std::vector<int>> TonesOf(const std::string& transcript);

// Tone features of 8 kHz samples through the recogniser's own feature code.
// The recogniser's tone module must be initialised (see FeatureSession).
common::Result<std::vector<Frame>> Features(std::span<const int16_t> pcm);

// Initialises the recogniser's tone module with a flat model so that its
// feature code can run; releases it on destruction.
class FeatureSession {
  public:
    static common::Result<FeatureSession> Open(const std::string& scratch_dir, int max_frames);
    FeatureSession(FeatureSession&& o) noexcept : open_(o.open_) { o.open_ = false; }
    FeatureSession& operator=(FeatureSession&&) = delete;
    FeatureSession(const FeatureSession&) = delete;
    ~FeatureSession();

  private:
    FeatureSession() = default;
    bool open_ = false;
};

}  // namespace tonetrain
