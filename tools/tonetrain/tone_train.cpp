/*
 * Learns tone HMMs from labelled feature frames, scores utterances against them and moves them to
 * and from a binary file. Train starts from the rough split of FlatAlign, then alternates between
 * fitting each state to its frames (Fit, Transitions) and realigning the utterances with the new
 * model (Align). A path holds one chain position per frame: divided by kStates it gives the entry
 * in the utterance's chain, and the remainder is the state within that model. MixtureTerm and
 * WriteModel compute the same constant and must change together. Features needs the tone module
 * that FeatureSession starts.
 */
#include "tone_train.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace tonetrain {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;
// Marks a state that no path has reached yet; Align tests for it before adding a transition, so an
// unreachable state is not extended.
constexpr double kNone = -1e30;
// The slot is kPooled + model / 6, because the six contexts of a tone are adjacent: models 12 to
// 17 share slot 33.
constexpr int kPooled = kModels;  // statistics slot of a tone pooled over its right contexts

// Frames aligned to one state, and how often an utterance passed through it.
struct Occupancy {
    std::vector<const Frame*> frames;
    int visits = 0;
};

// One Gaussian's term of the recogniser's score: -C - sum (x - mean)^2 / var.
double MixtureTerm(const Mixture& g, const Frame& x) {
    // The lower bound keeps the logarithm finite for a zero weight; WriteModel applies the same
    // one.
    double v = 2 * std::log(std::max(g.weight, 1e-20f));
    for (int d = 0; d < kDim; ++d) {
        const double diff = x[d] - g.mean[d];
        v -= kLog2Pi + std::log(g.var[d]) + diff * diff / g.var[d];
    }
    return v;
}

// The recogniser's state score: the best mixture's term, halved.
double StateScore(const State& st, const Frame& x) {
    double best = kNone;
    for (const Mixture& g : st.mix) best = std::max(best, MixtureTerm(g, x));
    return 0.5 * best;
}

// Best path through the chain's states: the state of every frame, or empty
// when the frames are fewer than the states. score receives the path's total.
std::vector<int> Align(const Model& m, std::span<const Frame> x, const std::vector<int>& chain,
                       double* score) {
    const int states = static_cast<int>(chain.size()) * kStates,
              frames = static_cast<int>(x.size());
    // A step advances by one state at most, so each state needs a frame: two syllables and two
    // silences make 4 * 7 = 28 states.
    if (frames < states) return {};
    auto st = [&](int j) -> const State& { return m.models[chain[j / kStates]][j % kStates]; };
    std::vector<double> v(states, kNone), nv(states);
    // One byte per frame and state tells whether the best path came from the state before; the
    // walk back needs nothing else.
    std::vector<uint8_t> moved(static_cast<size_t>(frames) * states, 0);
    // Paths must start in state 0; the others stay at kNone until a move reaches them.
    v[0] = StateScore(st(0), x[0]);
    for (int t = 1; t < frames; ++t) {
        for (int j = 0; j < states; ++j) {
            double best = v[j] <= kNone ? kNone : v[j] + st(j).stay;
            // Both candidates come from v, the previous frame's scores, which is why results go to
            // nv until the swap. A tie counts as a move.
            if (j > 0 && v[j - 1] > kNone && v[j - 1] + st(j - 1).leave >= best) {
                best = v[j - 1] + st(j - 1).leave;
                moved[static_cast<size_t>(t) * states + j] = 1;
            }
            nv[j] = best <= kNone ? kNone : best + StateScore(st(j), x[t]);
        }
        v.swap(nv);
    }
    // A path must also end in the last state, whose leave probability is not part of the total.
    if (v[states - 1] <= kNone) return {};
    if (score) *score = v[states - 1];
    std::vector<int> path(frames);
    for (int t = frames - 1, j = states - 1; t >= 0; --t) {
        path[t] = j;
        if (t > 0 && moved[static_cast<size_t>(t) * states + j]) --j;
    }
    return path;
}

// First alignment: silence where the energy is below the utterance's mean at
// either end, the syllables evenly over the loud stretch; evenly overall when
// the stretches are too short for their states.
std::vector<int> FlatAlign(std::span<const Frame> x, int syllables) {
    const int frames = static_cast<int>(x.size()), states = (syllables + 2) * kStates;
    if (frames < states) return {};
    // If no frame has energy above 0, first ends at frames and last at -1, so the test below falls
    // through to the even split.
    int first = 0, last = frames - 1;
    while (first < frames && x[first][3] <= 0) ++first;
    while (last >= 0 && x[last][3] <= 0) --last;
    std::vector<int> path(frames);
    auto spread = [&](int from, int count, int state0, int nstates) {
        // Integer division spreads the remainder: 10 frames over 7 states give 0 0 1 2 2 3 4 4 5
        // 6. With count >= nstates no state is left out.
        for (int i = 0; i < count; ++i) path[from + i] = state0 + i * nstates / count;
    };
    const int lead = first, tail = frames - 1 - last, loud = last - first + 1;
    if (first < last && lead >= kStates && tail >= kStates && loud >= syllables * kStates) {
        spread(0, lead, 0, kStates);
        spread(first, loud, kStates, syllables * kStates);
        spread(last + 1, tail, states - kStates, kStates);
    } else {
        spread(0, frames, 0, states);
    }
    return path;
}

// Gaussians fitted to frames by hard-decision EM, splitting the heaviest
// component until there are `mixtures` or too few frames for another.
std::vector<Mixture> Fit(const std::vector<const Frame*>& frames, int mixtures,
                         const Frame& floor) {
    // Recomputes weights, means and variances from the frames each component owns. Components
    // without frames are dropped and the rest renumbered, so owner is stale afterwards until the
    // next round reassigns the frames.
    auto estimate = [&](const std::vector<int>& owner, int k) {
        std::vector<Mixture> mix(k);
        std::vector<int> count(k, 0);
        std::vector<std::array<double, kDim>> sum(k), sq(k);
        for (auto& s : sum) s.fill(0);
        for (auto& s : sq) s.fill(0);
        for (size_t i = 0; i < frames.size(); ++i) {
            const int c = owner[i];
            ++count[c];
            for (int d = 0; d < kDim; ++d) {
                sum[c][d] += (*frames[i])[d];
                sq[c][d] += (*frames[i])[d] * (*frames[i])[d];
            }
        }
        std::vector<Mixture> kept;
        for (int c = 0; c < k; ++c) {
            if (!count[c]) continue;
            Mixture g;
            g.weight = static_cast<float>(count[c]) / frames.size();
            for (int d = 0; d < kDim; ++d) {
                const double mean = sum[c][d] / count[c];
                g.mean[d] = static_cast<float>(mean);
                // The variance is the mean square less the squared mean; the floor stops a
                // component on a few near-equal frames from shrinking towards zero variance.
                g.var[d] =
                    std::max(floor[d], static_cast<float>(sq[c][d] / count[c] - mean * mean));
            }
            kept.push_back(g);
        }
        return kept;
    };
    std::vector<int> owner(frames.size(), 0);
    std::vector<Mixture> mix = estimate(owner, 1);
    // A split needs 20 frames for each resulting component: 40 to go from one to two, 60 for
    // three.
    while (static_cast<int>(mix.size()) < mixtures && frames.size() >= 20 * (mix.size() + 1)) {
        const auto heavy = std::max_element(mix.begin(), mix.end(),
                                            [](auto& a, auto& b) { return a.weight < b.weight; });
        // The copy is taken before either mean moves, and heavy is last used before push_back,
        // which may invalidate it.
        Mixture twin = *heavy;
        for (int d = 0; d < kDim; ++d) {
            // Moves the halves apart by 0.2 standard deviations each: mean 10 with variance 4
            // becomes 9.6 and 10.4. Identical twins would tie on every frame and never separate.
            const float step = 0.2f * std::sqrt(heavy->var[d]);
            heavy->mean[d] -= step;
            twin.mean[d] += step;
        }
        heavy->weight = twin.weight = heavy->weight / 2;
        mix.push_back(twin);
        const size_t want = mix.size();
        for (int round = 0; round < 5; ++round) {
            for (size_t i = 0; i < frames.size(); ++i) {
                double best = kNone;
                for (size_t c = 0; c < mix.size(); ++c) {
                    const double s = MixtureTerm(mix[c], *frames[i]);
                    if (s > best) {
                        best = s;
                        owner[i] = static_cast<int>(c);
                    }
                }
            }
            mix = estimate(owner, static_cast<int>(mix.size()));
        }
        if (mix.size() < want) break;  // a component lost all its frames: no further split
    }
    return mix;
}

// Transition log probabilities from the mean stay in a state.
void Transitions(const Occupancy& occ, State* st) {
    // Visits over frames is the inverse of the mean stay: 3 visits in 30 frames give a leave
    // probability of 0.1. The clamp keeps both logarithms finite, for instance when every visit
    // lasts a single frame.
    const double leave =
        occ.visits ? std::clamp(double(occ.visits) / occ.frames.size(), 0.02, 0.98) : 0.3;
    st->leave = static_cast<float>(std::log(leave));
    st->stay = static_cast<float>(std::log(1 - leave));
}

}  // namespace

std::vector<int> Chain(std::span<const int> tones) {
    // The two silences account for the + 2 in FlatAlign, so its positions index this chain: tones
    // 2, 3 give silence, (2,3), (3,0), silence.
    std::vector<int> chain{kSilence};
    for (size_t i = 0; i < tones.size(); ++i)
        chain.push_back(ToneModelIndex(tones[i], i + 1 < tones.size() ? tones[i + 1] : 0));
    chain.push_back(kSilence);
    return chain;
}

common::Result<Model> Train(std::span<const Utterance> data, const Options& opt,
                            const Progress& progress) {
    // Global variance, for the floors.
    std::array<double, kDim> sum{}, sq{};
    size_t total = 0;
    for (const Utterance& u : data)
        for (const Frame& f : u.frames) {
            for (int d = 0; d < kDim; ++d) {
                sum[d] += f[d];
                sq[d] += f[d] * f[d];
            }
            ++total;
        }
    if (!total) return common::Error{"no frames to train on"};
    Frame floor{};
    for (int d = 0; d < kDim; ++d) {
        const double mean = sum[d] / total;
        // The absolute minimum covers a feature that is constant over all the data, where the
        // share of the variance would be 0 and the later division and logarithm would break.
        floor[d] = std::max(1e-5f, opt.var_floor * static_cast<float>(sq[d] / total - mean * mean));
    }
    std::vector<std::vector<int>> chains(data.size()), paths(data.size());
    size_t usable = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        chains[i] = Chain(data[i].tones);
        paths[i] = FlatAlign(data[i].frames, static_cast<int>(data[i].tones.size()));
        // An empty path marks an utterance that is too short; it then adds nothing to the
        // statistics.
        usable += !paths[i].empty();
    }
    if (!usable) return common::Error{"every utterance is shorter than its tone chain"};
    Model model;
    // Runs iterations + 1 times: every pass estimates the model, and all but the last realign with
    // it, so the returned model is fitted to the latest paths.
    for (int pass = 0; pass <= opt.iterations; ++pass) {
        // Statistics of every context model and of every tone over its contexts.
        std::vector<std::array<Occupancy, kStates>> occ(kModels + 5);
        for (size_t i = 0; i < data.size(); ++i) {
            const std::vector<int>& path = paths[i];
            for (size_t t = 0; t < path.size(); ++t) {
                const int model_at = chains[i][path[t] / kStates], s = path[t] % kStates;
                // Compares chain positions, not models, so a model that occurs twice in the chain
                // counts a visit for each occurrence.
                const bool entered = t == 0 || path[t - 1] != path[t];
                auto add = [&](int slot) {
                    // Stores pointers into data rather than copies; data must stay unchanged while
                    // the statistics are in use.
                    occ[slot][s].frames.push_back(&data[i].frames[t]);
                    occ[slot][s].visits += entered;
                };
                add(model_at);
                // Silence has no pooled slot: 30 / 6 = 5 would index one past the five tone slots.
                if (model_at != kSilence) add(kPooled + model_at / 6);
            }
        }
        // Mixtures grow in the second half of the passes.
        const int mixtures = pass * 2 >= opt.iterations ? opt.mixtures : 1;
        int backed_off = 0;
        // Declared outside the loops because src may point to it until Fit and Transitions have
        // run.
        Occupancy all;
        for (int m = 0; m < kModels; ++m)
            for (int s = 0; s < kStates; ++s) {
                const Occupancy* src = &occ[m][s];
                // The choice is made per state, so one model can mix its own and pooled states.
                // Silence keeps its own statistics however few they are.
                if (m != kSilence && static_cast<int>(src->frames.size()) < opt.min_frames) {
                    src = &occ[kPooled + m / 6][s];
                    ++backed_off;
                }
                if (src->frames.empty()) {  // a tone never seen: all tones' frames of this state
                    all = {};
                    for (int t = 0; t < 5; ++t) {
                        const Occupancy& o = occ[kPooled + t][s];
                        all.frames.insert(all.frames.end(), o.frames.begin(), o.frames.end());
                        all.visits += o.visits;
                    }
                    if (all.frames.empty()) return common::Error{"no tone frames to train on"};
                    src = &all;
                }
                State& st = model.models[m][s];
                st.mix = Fit(src->frames, mixtures, floor);
                Transitions(*src, &st);
            }
        if (pass == opt.iterations) {
            if (progress)
                progress("final model: " + std::to_string(mixtures) + " mixtures at most, " +
                         std::to_string(backed_off / kStates) +
                         " contexts from their tone's pooled frames");
            break;
        }
        double score = 0;
        size_t aligned = 0, frames = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            double s = 0;
            std::vector<int> path = Align(model, data[i].frames, chains[i], &s);
            // An utterance that fails to align keeps its previous path and so still contributes to
            // the next estimate, though not to the score.
            if (path.empty()) continue;
            paths[i] = std::move(path);
            score += s;
            frames += data[i].frames.size();
            ++aligned;
        }
        if (progress) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "pass %d/%d: %zu of %zu utterances aligned, %.3f per frame, %d mixtures",
                          pass + 1, opt.iterations, aligned, data.size(),
                          frames ? score / frames : 0.0, mixtures);
            progress(line);
        }
    }
    return model;
}

double ChainScore(const Model& m, std::span<const Frame> frames, std::span<const int> tones) {
    double s = kNone;
    // Empty input ends here too, since even a chain without tones has 14 states; the division
    // below never sees zero frames.
    if (Align(m, frames, Chain(tones), &s).empty()) return kNone;
    return s / frames.size();
}

common::Status WriteModel(const Model& m, const std::string& path) {
    // The whole file is built in memory first, so an invalid state returns an error before
    // anything is written. Values are raw bytes in the machine's own byte order.
    std::vector<char> out;
    auto put = [&out](const auto& v) {
        const char* p = reinterpret_cast<const char*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    };
    put(int32_t{kModels});
    put(int32_t{kStates});
    put(int32_t{kDim});
    for (const auto& model : m.models)
        for (const State& st : model) {
            if (st.mix.empty() || st.mix.size() > MAX_MIX_TONE)
                return common::Error{"a state has no mixture or more than 16"};
            put(st.stay);
            put(st.leave);
            put(static_cast<int32_t>(st.mix.size()));
            for (const Mixture& g : st.mix) {
                // The part of the score that does not depend on the frame: weight 1 and six unit
                // variances give 6 * 1.8379 = 11.027, weight 0.5 adds 1.386.
                double c = -2 * std::log(std::max(g.weight, 1e-20f));
                for (int d = 0; d < kDim; ++d) c += kLog2Pi + std::log(g.var[d]);
                put(static_cast<float>(c));
                for (float v : g.mean) put(v);
                // Variances must be above zero here: a zero would be stored as infinity, which
                // ReadModel refuses.
                for (float v : g.var) put(1.0f / v);
            }
        }
    const std::string tmp = path + ".tmp";
    {
        // Writing beside the target and renaming keeps a failed write from damaging an existing
        // model. The inner scope closes the stream before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f.write(out.data(), static_cast<std::streamsize>(out.size())) || !f.flush())
            return common::Error{"cannot write " + tmp};
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return common::Error{"cannot write " + path};
    }
    return common::Ok{};
}

common::Result<Model> ReadModel(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return common::Error{"cannot open " + path};
    auto fail = [&](const std::string& why) { return common::Error{path + ": " + why}; };
    auto get = [&f](auto* v) {
        return static_cast<bool>(f.read(reinterpret_cast<char*>(v), sizeof *v));
    };
    int32_t head[3];
    if (!get(&head)) return fail("truncated header");
    if (head[0] != kModels || head[1] != kStates || head[2] != kDim)
        return fail("not a model of 31 models, 7 states and 6 features");
    Model m;
    for (auto& model : m.models)
        for (State& st : model) {
            int32_t n;
            if (!get(&st.stay) || !get(&st.leave) || !get(&n)) return fail("truncated state");
            if (n < 1 || n > MAX_MIX_TONE) return fail("mixture count must be 1 to 16");
            st.mix.resize(n);
            for (Mixture& g : st.mix) {
                float c;
                Frame inv;
                if (!get(&c) || !get(&g.mean) || !get(&inv)) return fail("truncated mixture");
                double logvar = 0;
                for (int d = 0; d < kDim; ++d) {
                    // Written as a negated comparison so that NaN is refused as well.
                    if (!(inv[d] > 0) || !std::isfinite(inv[d]))
                        return fail("inverse variance must be positive");
                    g.var[d] = 1.0f / inv[d];
                    logvar += kLog2Pi + std::log(g.var[d]);
                }
                // The file holds no weight, so it is solved from c = logvar - 2 log(weight), the
                // inverse of the sum in WriteModel.
                g.weight = static_cast<float>(std::exp((logvar - c) / 2));
            }
        }
    if (f.peek() != std::char_traits<char>::eof()) return fail("data after the last model");
    return m;
}

common::Result<std::vector<int>> TonesOf(const std::string& transcript) {
    std::string text = transcript;
    // Underscores join the syllables of a word, so "xiao3_ming2" yields the tones 3 and 2.
    std::replace(text.begin(), text.end(), '_', ' ');
    std::istringstream in(text);
    std::vector<int> tones;
    for (std::string syl; in >> syl;) {
        const char last = syl.back();
        if (last < '1' || last > '5') return common::Error{"'" + syl + "' has no tone digit 1-5"};
        tones.push_back(last - '0');
    }
    if (tones.empty()) return common::Error{"no syllables"};
    if (tones.size() > kToneSeqMaxLabels) return common::Error{"more than 64 syllables"};
    return tones;
}

common::Result<std::vector<Frame>> Features(std::span<const int16_t> pcm) {
    if (!ToneRecogReady()) return common::Error{"the tone features are not initialised"};
    // The frames stay in the tone module and are fetched one by one below; the copies make the
    // result independent of its storage.
    const int n = GetUttCof(pcm.data(), static_cast<int>(pcm.size()));
    if (n <= 0) return common::Error{"no pitch and energy frames (too short or digital silence)"};
    std::vector<Frame> out(n);
    for (int t = 0; t < n; ++t) std::memcpy(out[t].data(), GetUttCofFrame(t), sizeof(Frame));
    return out;
}

common::Result<FeatureSession> FeatureSession::Open(const std::string& scratch_dir,
                                                    int max_frames) {
    Model flat;
    for (auto& model : flat.models)
        for (State& st : model) {
            // Weight 1, mean 0 and variance 1 in every state satisfy the checks of WriteModel; the
            // variance must be set because its default is 0.
            Mixture g;
            g.var.fill(1);
            st.mix = {g};
        }
    const std::string path = scratch_dir + "/flat-tone.bin";
    if (auto s = WriteModel(flat, path); !s) return s.error();
    const int ok = InitToneRecog(path.c_str(), max_frames);
    // The scratch file is removed whether or not the start succeeded, hence before ok is tested.
    std::remove(path.c_str());
    if (!ok) return common::Error{"the tone module cannot start"};
    FeatureSession session;
    session.open_ = true;
    return session;
}

FeatureSession::~FeatureSession() {
    // Moving a session clears the flag in its source, so each successful Open is matched by one
    // release, however often the session is moved.
    if (open_) ReleaseToneRecog();
}

}  // namespace tonetrain
