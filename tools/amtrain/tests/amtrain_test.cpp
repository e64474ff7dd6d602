// Training core and telephone line: sums independent of the thread count,
// alignment that finds the phones, and a line whose band, codec and noise
// level are what they claim.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "channel.h"
#include "testsupport/process.h"
#include "train.h"

namespace {

using amtrain::kDim;

// Utterances of two "phones" whose first feature sits at phone0 (-3) and
// phone1 (+3), in random lengths, between stretches of silence (model 2) at 0.
std::vector<amtrain::Utt> TwoPhoneCorpus(int n, float phone0 = -3, unsigned seed = 7,
                                         int longest = 20, float phone1 = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 0.5f);
    std::uniform_int_distribution<int> len(6, longest);
    std::vector<amtrain::Utt> utts;
    for (int i = 0; i < n; ++i) {
        amtrain::Utt u;
        const int order[] = {2, i % 2, 1 - i % 2, 2};
        const float level[] = {phone0, phone1, 0};
        for (int m : order) {
            for (int s = 0; s < 3; ++s) u.states.push_back(m * 3 + s);
            for (int t = len(rng); t > 0; --t)
                for (int d = 0; d < kDim; ++d) u.x.push_back((d == 0 ? level[m] : 0) + g(rng));
        }
        utts.push_back(std::move(u));
    }
    return utts;
}

// Three models of three states, each one Gaussian with the corpus' global
// mean and variance; *var gets that variance.
std::vector<amtrain::State> GlobalStart(const std::vector<amtrain::Utt>& utts,
                                        std::vector<float>* var) {
    std::vector<float> mean;
    amtrain::GlobalStats(utts, &mean, var);
    std::vector<amtrain::State> st(9);
    for (auto& s : st) s.mix = {amtrain::Mix{1.0f, mean, *var}};
    return st;
}

std::vector<amtrain::State> Train(const std::vector<amtrain::Utt>& utts, int threads,
                                  amtrain::PassOptions o = {}, int baum_welch = 0) {
    std::vector<float> var;
    auto st = GlobalStart(utts, &var);
    amtrain::PassOptions flat = o;
    flat.uniform = true;
    amtrain::Reestimate(utts, &st, var, flat, threads);
    for (int i = 0; i < 3; ++i) amtrain::Reestimate(utts, &st, var, o, threads);
    amtrain::Split(&st);
    for (int i = 0; i < 2; ++i) amtrain::Reestimate(utts, &st, var, o, threads);
    o.forward_backward = true;
    for (int i = 0; i < baum_welch; ++i) amtrain::Reestimate(utts, &st, var, o, threads);
    return st;
}

// How the passes gather their counts, for the tests that train each way.
struct Recipe {
    const char* name;
    bool soft_mixtures;
    int baum_welch;  // passes after the Viterbi ones
};

std::vector<amtrain::State> Train(const std::vector<amtrain::Utt>& utts, int threads,
                                  const Recipe& r) {
    amtrain::PassOptions o;
    o.soft_mixtures = r.soft_mixtures;
    return Train(utts, threads, o, r.baum_welch);
}

void ExpectSameModel(const std::vector<amtrain::State>& one,
                     const std::vector<amtrain::State>& four) {
    // Bit for bit: the text form would hide a sum taken in another order.
    ASSERT_EQ(one.size(), four.size());
    for (size_t s = 0; s < one.size(); ++s) {
        EXPECT_EQ(std::memcmp(&one[s].stay, &four[s].stay, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&one[s].leave, &four[s].leave, sizeof(float)), 0);
        ASSERT_EQ(one[s].mix.size(), four[s].mix.size());
        for (size_t k = 0; k < one[s].mix.size(); ++k) {
            const auto &a = one[s].mix[k], &b = four[s].mix[k];
            EXPECT_EQ(std::memcmp(&a.prior, &b.prior, sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(a.mean.data(), b.mean.data(), kDim * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(a.var.data(), b.var.data(), kDim * sizeof(float)), 0);
        }
    }
}

// Every state of phone 0 learns the -3 level, of phone 1 the +3 level.
void ExpectPhoneLevels(const std::vector<amtrain::State>& st, float tolerance) {
    for (int s = 0; s < 3; ++s) {
        for (const auto& m : st[s].mix) EXPECT_NEAR(m.mean[0], -3, tolerance) << "state " << s;
        for (const auto& m : st[3 + s].mix) EXPECT_NEAR(m.mean[0], 3, tolerance) << "state " << s;
    }
}

TEST(AmTrain, SameModelForAnyThreadCountAndAlignmentFindsThePhones) {
    auto utts = TwoPhoneCorpus(120);
    auto one = Train(utts, 1), four = Train(utts, 4);
    ExpectSameModel(one, four);
    ExpectPhoneLevels(one, 0.5f);
}

TEST(AmTrain, SoftCountsAreThreadCountIndependentAndFindThePhones) {
    auto utts = TwoPhoneCorpus(120);
    for (const Recipe& r :
         {Recipe{"soft mixtures", true, 0}, {"Baum-Welch", false, 2}, {"both", true, 2}}) {
        SCOPED_TRACE(r.name);
        auto one = Train(utts, 1, r), four = Train(utts, 4, r);
        ExpectSameModel(one, four);
        ExpectPhoneLevels(one, 0.5f);
    }
}

TEST(AmTrain, BaumWelchRaisesTheLikelihoodAndLearnsTheDurations) {
    // Every stretch (silence included, whose last state leaves at the end)
    // is 6 to 20 frames: its states' expected stays add up to about 13.
    auto utts = TwoPhoneCorpus(200);
    auto st = Train(utts, 2);
    std::vector<float> mean, var;
    amtrain::GlobalStats(utts, &mean, &var);
    amtrain::PassOptions o;
    o.forward_backward = true;
    double last = -1e30;
    for (int i = 0; i < 4; ++i) {
        auto ps = amtrain::Reestimate(utts, &st, var, o, 2);
        EXPECT_EQ(ps.aligned, 200);
        // The likelihood of all paths cannot fall from one EM pass to the next.
        EXPECT_GE(ps.log_like, last - 1e-3 * std::abs(last)) << "pass " << i;
        last = ps.log_like;
    }
    ExpectPhoneLevels(st, 0.3f);
    for (int p = 0; p < 3; ++p) {
        double frames = 0;
        for (int s = p * 3; s < p * 3 + 3; ++s) {
            frames += 1 / std::exp(st[s].leave);
            EXPECT_NEAR(std::exp(st[s].leave) + std::exp(st[s].stay), 1, 1e-4) << "state " << s;
        }
        EXPECT_NEAR(frames, 13, 1.0) << "phone " << p;
    }
}

TEST(AmTrain, SplitByOccupancyLeavesRareStatesAlone) {
    // After a pass the states hold a few hundred to over a thousand frames.
    auto utts = TwoPhoneCorpus(120);
    std::vector<float> var;
    auto st = GlobalStart(utts, &var);
    amtrain::PassOptions o;
    o.uniform = true;
    amtrain::Reestimate(utts, &st, var, o, 2);
    amtrain::Reestimate(utts, &st, var, {}, 2);
    double total = 0;
    for (auto& s : st) total += s.frames;
    double frames = 0;
    for (auto& u : utts) frames += u.Frames();
    EXPECT_EQ(total, frames);
    auto all = st;
    amtrain::Split(&all);
    amtrain::Split(&st, 400);  // 800 frames needed for two mixtures
    int split = 0;
    for (int s = 0; s < 9; ++s) {
        EXPECT_EQ(all[s].mix.size(), 2u) << "state " << s;
        EXPECT_EQ(st[s].mix.size(), st[s].frames >= 800 ? 2u : 1u) << "state " << s;
        split += st[s].mix.size() == 2;
    }
    EXPECT_GT(split, 0);
    EXPECT_LT(split, 9);
}

// Phones that overlap: levels -0.5 and +0.5, deviation 0.5.
std::vector<amtrain::Utt> OverlapCorpus() { return TwoPhoneCorpus(120, -0.5f, 7, 20, 0.5f); }

// The overlapping phones after likelihood training: room for a
// discriminative pass to separate them.
std::vector<amtrain::State> OverlapStart(const std::vector<amtrain::Utt>& utts,
                                         std::vector<float>* var) {
    std::vector<float> mean;
    amtrain::GlobalStats(utts, &mean, var);
    return Train(utts, 3, {}, 2);
}

TEST(AmTrain, MmiWithHeavyISmoothingIsTheLikelihoodUpdate) {
    // One mixture a state: the transcript's side is then Baum-Welch's counts.
    auto utts = OverlapCorpus();
    std::vector<float> var;
    auto st = GlobalStart(utts, &var);
    amtrain::PassOptions flat;
    flat.uniform = true;
    amtrain::Reestimate(utts, &st, var, flat, 2);
    for (int i = 0; i < 2; ++i) amtrain::Reestimate(utts, &st, var, {}, 2);
    auto ml = st, mmi = st;
    amtrain::PassOptions fb;
    fb.forward_backward = true;
    amtrain::Reestimate(utts, &ml, var, fb, 2);
    amtrain::MmiOptions o;
    o.tau = 1e9;
    amtrain::MmiPass(utts, &mmi, var, o, 2);
    for (size_t s = 0; s < st.size(); ++s)
        for (int d = 0; d < kDim; ++d) {
            EXPECT_NEAR(mmi[s].mix[0].mean[d], ml[s].mix[0].mean[d], 1e-3) << "state " << s;
            EXPECT_NEAR(mmi[s].mix[0].var[d], ml[s].mix[0].var[d], 1e-3) << "state " << s;
        }
}

TEST(AmTrain, MmiRaisesTheObjectiveAndTheFramesWonByTheirOwnState) {
    auto utts = OverlapCorpus();
    std::vector<float> var;
    const auto ml = OverlapStart(utts, &var);
    struct Case {
        const char* name;
        double kappa, e, tau;
        int stride;
        bool weights;
    } cases[] = {{"plain", 1, 2, 0, 1, false},
                 {"kappa 0.3, E 1", 0.3, 1, 0, 1, false},
                 {"I-smoothing", 1, 2, 50, 1, false},
                 {"every third frame", 1, 2, 0, 3, false},
                 {"weights too", 1, 2, 0, 1, true}};
    double plain_last = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = ml;
        amtrain::MmiOptions o;
        o.kappa = c.kappa, o.e = c.e, o.tau = c.tau, o.stride = c.stride, o.weights = c.weights;
        std::vector<amtrain::MmiStats> passes;
        for (int i = 0; i < 4; ++i) passes.push_back(amtrain::MmiPass(utts, &st, var, o, 2));
        EXPECT_EQ(passes[0].aligned, 120);
        // Each pass reports the objective of the model before its update.
        for (size_t i = 1; i < passes.size(); ++i)
            EXPECT_GT(passes[i].objective, passes[i - 1].objective) << "pass " << i;
        EXPECT_GT(passes.back().own_best, passes[0].own_best);
        double moved = 0;
        for (size_t s = 0; s < st.size(); ++s) {
            double sum = 0;
            for (size_t k = 0; k < st[s].mix.size(); ++k) {
                sum += st[s].mix[k].prior;
                moved = std::max(moved, double(std::abs(st[s].mix[k].prior - ml[s].mix[k].prior)));
            }
            EXPECT_NEAR(sum, 1, 1e-5) << "state " << s;
        }
        EXPECT_EQ(moved > 0.01, c.weights) << "largest weight change " << moved;
        // Weights that move against the competing side raise the objective further.
        if (c.weights) {
            EXPECT_GT(passes.back().objective, plain_last);
        }
        if (&c == &cases[0]) plain_last = passes.back().objective;
        EXPECT_NEAR(passes[0].frames * c.stride,
                    std::accumulate(utts.begin(), utts.end(), 0.0,
                                    [](double a, const amtrain::Utt& u) { return a + u.Frames(); }),
                    double(c.stride * utts.size()));
    }
}

TEST(AmTrain, MmiKeepsVariancesPositiveWithoutFloorOrSmoothingShare) {
    // With no share of the competing frames (E 0) and no floor, only the
    // least D of each mixture stands between its variance and zero.
    auto utts = OverlapCorpus();
    std::vector<float> var;
    auto st = OverlapStart(utts, &var);
    amtrain::MmiOptions o;
    o.e = 0;
    o.var_floor = 0;
    for (int i = 0; i < 3; ++i) amtrain::MmiPass(utts, &st, var, o, 2);
    for (size_t s = 0; s < st.size(); ++s)
        for (const auto& m : st[s].mix)
            for (int d = 0; d < kDim; ++d) {
                ASSERT_TRUE(std::isfinite(m.mean[d])) << "state " << s << " dim " << d;
                ASSERT_GT(m.var[d], 0) << "state " << s << " dim " << d;
                ASSERT_TRUE(std::isfinite(m.var[d])) << "state " << s << " dim " << d;
            }
}

TEST(AmTrain, MmiCountsAWeightedUtteranceAsThatManyCopies) {
    auto utts = OverlapCorpus();
    std::vector<float> var;
    const auto ml = OverlapStart(utts, &var);
    auto weighted = utts, copies = utts;
    for (size_t i = 1; i < utts.size(); i += 2) {
        weighted[i].weight = 2;
        copies.push_back(utts[i]);
    }
    amtrain::MmiOptions o;
    o.weights = true;
    auto a = ml, b = ml;
    auto sa = amtrain::MmiPass(weighted, &a, var, o, 2),
         sb = amtrain::MmiPass(copies, &b, var, o, 2);
    EXPECT_NEAR(sa.objective, sb.objective, 1e-6 * std::abs(sb.objective));
    EXPECT_NEAR(sa.frames, sb.frames, 1e-9);
    for (size_t s = 0; s < a.size(); ++s)
        for (size_t k = 0; k < a[s].mix.size(); ++k) {
            EXPECT_NEAR(a[s].mix[k].prior, b[s].mix[k].prior, 1e-5) << "state " << s;
            for (int d = 0; d < kDim; ++d) {
                EXPECT_NEAR(a[s].mix[k].mean[d], b[s].mix[k].mean[d], 1e-4) << "state " << s;
                EXPECT_NEAR(a[s].mix[k].var[d], b[s].mix[k].var[d], 1e-4) << "state " << s;
            }
        }
}

TEST(AmTrain, MmiIsThreadCountIndependent) {
    auto utts = OverlapCorpus();
    std::vector<float> var;
    const auto ml = OverlapStart(utts, &var);
    amtrain::MmiOptions o;
    o.stride = 2;
    o.tau = 20;
    o.weights = true;
    auto one = ml, four = ml;
    amtrain::MmiStats a, b;
    for (int i = 0; i < 2; ++i) {
        a = amtrain::MmiPass(utts, &one, var, o, 1);
        b = amtrain::MmiPass(utts, &four, var, o, 4);
    }
    ExpectSameModel(one, four);
    EXPECT_EQ(std::memcmp(&a.objective, &b.objective, sizeof(double)), 0);
}

// Silence (model 2), phone 0, phone 1, silence; the filler between the two
// phones is optional, and half the utterances have no pause there, some of
// them too short for a path through it.
std::vector<amtrain::Utt> PauseCorpus(int n) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0, 0.5f);
    std::uniform_int_distribution<int> len(6, 20);
    std::vector<amtrain::Utt> utts;
    for (int i = 0; i < n; ++i) {
        amtrain::Utt u;
        auto add = [&](int m, int frames) {
            const float level[] = {-3, 3, 0};
            for (int s = 0; s < 3; ++s) u.states.push_back(m * 3 + s);
            for (int t = frames; t > 0; --t)
                for (int d = 0; d < kDim; ++d) u.x.push_back((d == 0 ? level[m] : 0) + g(rng));
        };
        const bool pause = i % 2 == 0, tight = i % 4 == 1;
        add(2, tight ? 3 : len(rng));
        add(0, tight ? 3 : len(rng));
        u.optional.push_back(int(u.states.size()));
        for (int s = 0; s < 3; ++s) u.states.push_back(2 * 3 + s);
        if (pause)
            for (int t = len(rng); t > 0; --t)
                for (int d = 0; d < kDim; ++d) u.x.push_back(g(rng));
        add(1, tight ? 3 : len(rng));
        add(2, 3);
        utts.push_back(std::move(u));
    }
    return utts;
}

TEST(AmTrain, OptionalFillerIsTakenForPausesAndSkippedOtherwise) {
    // From models that know the phones (a flat start on this corpus can
    // settle with silence in the phones' first states).
    const auto known = Train(TwoPhoneCorpus(120), 3);
    auto utts = PauseCorpus(80);
    for (bool fb : {false, true}) {
        SCOPED_TRACE(fb ? "Baum-Welch" : "Viterbi");
        auto st = known;
        std::vector<float> mean, var;
        amtrain::GlobalStats(utts, &mean, &var);
        amtrain::PassOptions o;
        o.forward_backward = fb;
        auto ps = amtrain::Reestimate(utts, &st, var, o, 3);
        // The tight ones fit only by skipping the filler.
        EXPECT_EQ(ps.aligned, 80);
        // A filler forced in would take phone frames; one never taken would
        // leave the pauses to the phones.
        ExpectPhoneLevels(st, 0.3f);
        for (int s = 6; s < 9; ++s)
            for (const auto& m : st[s].mix) EXPECT_NEAR(m.mean[0], 0, 0.3) << "state " << s;
    }
}

double Rms(const std::vector<int16_t>& v, size_t b, size_t e) {
    double s = 0;
    for (size_t i = b; i < e; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(e - b));
}

std::vector<int16_t> Sine(double hz, double amp, int n) {
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = int16_t(amp * std::sin(2 * M_PI * hz * i / 8000));
    return v;
}

TEST(AmTrain, TelephoneLineBandCodecAndNoise) {
    std::mt19937 rng(1);
    amtrain::LineSettings band;
    band.band = true;
    struct Case {
        double hz, min_gain_db, max_gain_db;
    } cases[] = {{100, -99, -12}, {1000, -1, 1}, {3000, -3, 1}, {3900, -99, -6}};
    for (const auto& c : cases) {
        auto in = Sine(c.hz, 8000, 8000);
        auto out = amtrain::ApplyLine(in, band, rng);
        // Lead-in of 1600 samples; measure the middle of the tone.
        double gain = 20 * std::log10(Rms(out, 1600 + 2000, 1600 + 6000) / Rms(in, 2000, 6000));
        EXPECT_GE(gain, c.min_gain_db) << c.hz << " Hz";
        EXPECT_LE(gain, c.max_gain_db) << c.hz << " Hz";
    }
    // G.711 keeps a loud tone within a few per cent; noise lands at its SNR.
    for (int codec : {1, 2}) {
        amtrain::LineSettings l;
        l.codec = codec;
        auto in = Sine(440, 12000, 4000);
        auto out = amtrain::ApplyLine(in, l, rng);
        double err = 0;
        for (size_t i = 0; i < in.size(); ++i) err += std::pow(out[1600 + i] - in[i], 2);
        const double rel = std::sqrt(err / in.size()) / Rms(in, 0, in.size());
        EXPECT_LT(rel, 0.05) << "codec " << codec;
        // Its quantisation shows (about -38 dB): a codec left out would pass the bound above.
        EXPECT_GT(rel, 0.002) << "codec " << codec;
    }
    amtrain::LineSettings noisy;
    noisy.snr_db = 10;
    noisy.level_db = 0.001;  // normalise to -26 dBFS
    auto in = Sine(440, 3000, 8000);
    auto out = amtrain::ApplyLine(in, noisy, rng);
    double speech = Rms(out, 1600, 1600 + 8000), noise = Rms(out, 0, 1500);
    EXPECT_NEAR(20 * std::log10(speech / noise), 10, 1.5);
    EXPECT_NEAR(20 * std::log10(speech / 32768), -26, 1.0);
}

TEST(AmTrain, LineDrawsAreReproducible) {
    std::mt19937 a(99), b(99);
    auto speech = Sine(300, 5000, 4000);
    for (int i = 0; i < 20; ++i) {
        auto la = amtrain::DrawLine(a), lb = amtrain::DrawLine(b);
        EXPECT_EQ(amtrain::Describe(la), amtrain::Describe(lb));
        EXPECT_EQ(amtrain::ApplyLine(speech, la, a), amtrain::ApplyLine(speech, lb, b));
    }
    EXPECT_EQ(amtrain::NoiseOnly(a), amtrain::NoiseOnly(b));
}

// Drawn lines come out clean, band-passed, mu-law and A-law at their shares.
TEST(AmTrain, LineDrawsFollowTheirShares) {
    const amtrain::LineShares shipped, phone{0.05, 0.95, 0.5, 0.3}, none{1, 0, 0, 0};
    for (const auto& sh : {shipped, phone, none}) {
        SCOPED_TRACE(testing::Message() << sh.clean << " " << sh.band << " " << sh.mu_law);
        std::mt19937 rng(5);
        const int n = 4000;
        int clean = 0, band = 0, mu = 0, a = 0;
        for (int i = 0; i < n; ++i) {
            auto l = amtrain::DrawLine(rng, sh);
            // A drawn line always sets a level.
            const bool untouched = l.level_db == 0 && !l.band && l.codec == 0 && l.snr_db > 90;
            clean += untouched;
            band += l.band, mu += l.codec == 1, a += l.codec == 2;
        }
        const double lined = std::max(1, n - clean);
        EXPECT_NEAR(clean / double(n), sh.clean, 0.03);
        EXPECT_NEAR(band / lined, sh.band, 0.03);
        EXPECT_NEAR(mu / lined, sh.mu_law, 0.03);
        EXPECT_NEAR(a / lined, sh.a_law, 0.03);
    }
}

// Line sounds ride on the same noise: about half of the stretches carry one, at a level that
// shows, and the others are the plain stretch sample for sample.
TEST(AmTrain, LineSoundsJoinHalfOfTheNoiseStretches) {
    int with = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 a(seed), b(seed);
        auto plain = amtrain::NoiseOnly(a), sounds = amtrain::NoiseOnly(b, true);
        ASSERT_EQ(plain.size(), sounds.size());
        double sum = 0;
        for (size_t i = 0; i < plain.size(); ++i) sum += std::pow(sounds[i] - plain[i], 2);
        double rms = std::sqrt(sum / double(plain.size()));
        if (rms == 0) continue;
        ++with;
        EXPECT_GT(20 * std::log10(rms / 32768), -45) << "seed " << seed;
    }
    EXPECT_GE(with, 18);
    EXPECT_LE(with, 42);
}

// A weight of 3 is three copies of the utterance to every pass: the flat
// start, Viterbi and Baum-Welch passes, hard or soft mixture counts give the
// means, variances, priors, durations and occupancies of the copies.
TEST(AmTrain, AWeightCountsAsThatManyCopiesOfTheUtterance) {
    const auto common = TwoPhoneCorpus(60);
    // A scarce other kind of speech: phone 0 lower and every stretch longer.
    const auto scarce = TwoPhoneCorpus(10, -1.5f, 13, 40);
    auto weighted = common, copies = common, plain = common;
    for (auto u : scarce) {
        plain.push_back(u);
        for (int k = 0; k < 3; ++k) copies.push_back(u);
        u.weight = 3;
        weighted.push_back(u);
    }
    for (const Recipe& r :
         {Recipe{"Viterbi", false, 0}, {"soft mixtures", true, 0}, {"Baum-Welch", false, 2}}) {
        SCOPED_TRACE(r.name);
        auto w = Train(weighted, 2, r), k = Train(copies, 2, r), p = Train(plain, 2, r);
        ASSERT_EQ(w.size(), k.size());
        for (size_t s = 0; s < w.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "state " << s);
            EXPECT_NEAR(w[s].frames, k[s].frames, 1e-6 * k[s].frames);
            EXPECT_NEAR(w[s].stay, k[s].stay, 1e-4);
            EXPECT_NEAR(w[s].leave, k[s].leave, 1e-4);
            ASSERT_EQ(w[s].mix.size(), k[s].mix.size());
            for (size_t m = 0; m < w[s].mix.size(); ++m) {
                EXPECT_NEAR(w[s].mix[m].prior, k[s].mix[m].prior, 1e-4);
                for (int d = 0; d < kDim; ++d) {
                    EXPECT_NEAR(w[s].mix[m].mean[d], k[s].mix[m].mean[d], 1e-4);
                    EXPECT_NEAR(w[s].mix[m].var[d], k[s].mix[m].var[d], 1e-4);
                }
            }
        }
        // And the weight did change the model: phone 0 holds more frames than unweighted.
        EXPECT_GT(w[0].frames + w[1].frames + w[2].frames,
                  p[0].frames + p[1].frames + p[2].frames + 200);
    }
}

// One side's mixtures past the other's: the side that stopped is held bit
// for bit as it was at its count, the other goes on splitting and training.
TEST(AmTrain, FillerAndPhonesGrowToTheirOwnMixtureCounts) {
    auto utts = TwoPhoneCorpus(120);
    auto train = [&](int mix, int filler_mix) {
        std::vector<float> var;
        auto st = GlobalStart(utts, &var);
        amtrain::PassOptions flat;
        flat.uniform = true;
        amtrain::Reestimate(utts, &st, var, flat, 2);
        amtrain::Schedule sc;
        sc.mix = mix;
        sc.filler_mix = filler_mix;
        sc.iter = 2;
        sc.baum_welch = 1;
        sc.filler = 6;
        amtrain::TrainMixtures(utts, &st, var, {}, sc, 2);
        return st;
    };
    struct Case {
        int mix, filler_mix;
    };
    for (Case c : {Case{2, 8}, Case{4, 1}}) {
        SCOPED_TRACE(testing::Message() << c.mix << " / " << c.filler_mix);
        auto st = train(c.mix, c.filler_mix);
        for (int s = 0; s < 9; ++s)
            EXPECT_EQ(st[s].mix.size(), size_t(s < 6 ? c.mix : c.filler_mix)) << "state " << s;
        ExpectPhoneLevels(st, 0.5f);
        // The side with fewer mixtures is what training it alone to its count gives.
        const int low = std::min(c.mix, c.filler_mix);
        auto alone = train(low, low);
        const bool phones_low = c.mix < c.filler_mix;
        std::vector<amtrain::State> a(phones_low ? st.begin() : st.begin() + 6,
                                      phones_low ? st.begin() + 6 : st.end()),
            b(phones_low ? alone.begin() : alone.begin() + 6,
              phones_low ? alone.begin() + 6 : alone.end());
        ExpectSameModel(a, b);
    }
}

// The balance options refuse values out of their range with the usage (2);
// values in range get as far as the first input (1: the dictionary is missing).
TEST(AmTrain, BalanceOptionsOutOfRangeAreRefused) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--line-shares", "0,1,0.5,0.5", "--real-weight", "0.5", "--espeak-weight", "100"}, 1},
        {{"--line-shares", "0.2,0.7,0.3"}, 2},          // three shares
        {{"--line-shares", "0.2,0.7,0.3,0.2,0.1"}, 2},  // five
        {{"--line-shares", "0.2,0.7,0.6,0.5"}, 2},      // codecs over 1 together
        {{"--line-shares", "0.2,1.5,0.3,0.2"}, 2},
        {{"--line-shares", "0.2,0.7,-0.1,0.2"}, 2},
        {{"--line-shares", "nan,0.7,0.3,0.2"}, 2},
        {{"--line-shares", "0.2;0.7;0.3;0.2"}, 2},
        {{"--real-weight", "0"}, 2},
        {{"--real-weight", "2x"}, 2},
        {{"--espeak-weight", "101"}, 2},
        {{"--espeak-weight", "nan"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {AMTRAIN_BIN, "--cmudict", "/nonexistent/cmudict"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-o", "/nonexistent/am.hcmb"});
        const auto run = testsupport::RunProgram(argv);
        EXPECT_EQ(run.status, c.status) << c.args[1] << "\n" << run.output;
    }
}

}  // namespace
