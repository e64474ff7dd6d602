// The tone trainer: a model learnt from voices whose tones differ only in
// their pitch contours must tell those tones apart in the recogniser, and its
// file must read back as written.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "testsupport/temp_dir.h"
#include "tone_train.h"

namespace {

using tonetrain::Frame;

// Pitch contour of a tone over one syllable (x from 0 to 1), times the speaker's base.
double Contour(int tone, double x) {
    switch (tone) {
        case 1:
            return 1.35;
        case 2:
            return 1.0 + 0.45 * x;
        case 3:
            return 0.95 - 0.5 * x * (1 - x) * 1.6;
        case 4:
            return 1.5 - 0.7 * x;
        default:
            return 1.1;
    }
}

// A voice saying syllables with these tones: a pulse train through two
// resonances, 0.15 s of low noise around it.
std::vector<int16_t> Say(const std::vector<int>& tones, double base, unsigned seed) {
    const int lead = 1200, gap = 240;
    std::vector<int16_t> pcm;
    auto noise = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % 21) - 10;
    };
    for (int i = 0; i < lead; ++i) pcm.push_back(static_cast<int16_t>(noise()));
    double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t k = 0; k < tones.size(); ++k) {
        const int n = tones[k] == 5 ? 1400 : 2400;
        for (int i = 0; i < n + gap; ++i) {
            double pulse = 0;
            if (i < n) {
                phase += base * Contour(tones[k], double(i) / n) / 8000;
                if (phase >= 1) {
                    phase -= 1;
                    pulse = 4000 * std::sin(M_PI * i / n);
                }
            }
            const double y = pulse + 1.3 * y1 - 0.8 * y2;
            y2 = y1;
            y1 = y;
            const double z = y + 0.2 * z1 - 0.7 * z2;
            z2 = z1;
            z1 = z;
            pcm.push_back(
                static_cast<int16_t>(std::fmax(-32768, std::fmin(32767, noise() + 0.4 * z))));
        }
    }
    for (int i = 0; i < lead; ++i) pcm.push_back(static_cast<int16_t>(noise()));
    return pcm;
}

class ToneTrainer : public ::testing::Test {
  protected:
    testsupport::TempDir dir_{"tonetrain"};
};

TEST_F(ToneTrainer, LearntModelTellsEveryToneApartInTheRecogniser) {
    std::vector<tonetrain::Utterance> data;
    {
        auto session = tonetrain::FeatureSession::Open(dir_.path().string(), 1000);
        ASSERT_TRUE(session) << session.error().message;
        unsigned seed = 1;
        for (double base : {105.0, 140.0, 190.0, 230.0})
            for (int t = 1; t <= 5; ++t)
                for (int r = 0; r <= 5; ++r) {
                    std::vector<int> tones{t};
                    if (r) tones.push_back(r);
                    auto f = tonetrain::Features(Say(tones, base * (1 + 0.01 * r), ++seed));
                    ASSERT_TRUE(f) << f.error().message;
                    data.push_back({std::move(*f), tones});
                }
    }
    tonetrain::Options opt;
    opt.min_frames = 20;
    std::vector<std::string> lines;
    auto model = tonetrain::Train(data, opt, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(lines.size(), static_cast<size_t>(opt.iterations + 1));  // progress per pass
    const std::string path = (dir_ / "tone.bin").string();
    ASSERT_TRUE(tonetrain::WriteModel(*model, path));

    // The recogniser loads the file and ranks the spoken sequence first, for a
    // speaker the model never heard.
    ASSERT_EQ(InitToneRecog(path.c_str(), 1000), 1);
    const std::vector<std::vector<int>> said = {{1}, {2}, {3}, {4}, {5}, {2, 4}, {4, 2}, {3, 1}};
    for (double base : {120.0, 170.0}) {
        for (const auto& tones : said) {
            std::vector<ToneSeq> seqs;
            auto add = [&](const std::vector<int>& s) {
                ToneSeq q{};
                for (int t : s) q.labels[q.n++] = static_cast<uint8_t>(t);
                seqs.push_back(q);
            };
            std::vector<int> truth;
            if (tones.size() == 1) {
                for (int t = 1; t <= 5; ++t) add({t});
            } else {
                for (int a = 1; a <= 4; ++a)
                    for (int b = 1; b <= 4; ++b) add({a, b});
            }
            const auto pcm = Say(tones, base, 77);
            const int best = ToneRescore(pcm.data(), static_cast<int>(pcm.size()), seqs.data(),
                                         static_cast<int>(seqs.size()), 1);
            ASSERT_GE(best, 0);
            std::vector<int> got(seqs[best].labels, seqs[best].labels + seqs[best].n);
            EXPECT_EQ(got, tones) << "speaker at " << base << " Hz";
        }
    }
    ReleaseToneRecog();
}

TEST_F(ToneTrainer, FileReadsBackAsWrittenAndDamagedFilesAreRejected) {
    tonetrain::Model m;
    int k = 0;
    for (auto& model : m.models)
        for (auto& st : model) {
            st.stay = -0.1f * (1 + k % 3);
            st.leave = -1.5f - 0.01f * k;
            for (int g = 0; g <= k % 3; ++g) {
                tonetrain::Mixture mix;
                mix.weight = 1.0f / (1 + k % 3);
                for (int d = 0; d < tonetrain::kDim; ++d) {
                    mix.mean[d] = 0.1f * d - 0.03f * g + 0.001f * k;
                    mix.var[d] = 0.02f + 0.01f * d + 0.005f * g;
                }
                st.mix.push_back(mix);
            }
            ++k;
        }
    const std::string path = (dir_ / "m.bin").string();
    ASSERT_TRUE(tonetrain::WriteModel(m, path));
    auto back = tonetrain::ReadModel(path);
    ASSERT_TRUE(back) << back.error().message;
    for (int i = 0; i < tonetrain::kModels; ++i)
        for (int s = 0; s < tonetrain::kStates; ++s) {
            const auto &a = m.models[i][s], &b = back->models[i][s];
            EXPECT_FLOAT_EQ(a.stay, b.stay);
            EXPECT_FLOAT_EQ(a.leave, b.leave);
            ASSERT_EQ(a.mix.size(), b.mix.size());
            for (size_t g = 0; g < a.mix.size(); ++g) {
                EXPECT_NEAR(a.mix[g].weight, b.mix[g].weight, 1e-4);
                for (int d = 0; d < tonetrain::kDim; ++d) {
                    EXPECT_FLOAT_EQ(a.mix[g].mean[d], b.mix[g].mean[d]);
                    EXPECT_NEAR(a.mix[g].var[d], b.mix[g].var[d], 1e-6);
                }
            }
        }
    EXPECT_EQ(InitToneRecog(path.c_str(), 100), 1);  // the recogniser's loader agrees
    ReleaseToneRecog();

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"header only", bytes.substr(0, 12)},
        {"cut inside a mixture", bytes.substr(0, bytes.size() - 5)},
        {"a byte too many", bytes + "x"},
        {"5 states", std::string("\x1f\0\0\0\x05\0\0\0\x06\0\0\0", 12) + bytes.substr(12)},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
        EXPECT_FALSE(tonetrain::ReadModel(path)) << c.what;
    }
}

TEST(ToneLabels, ComeFromTheLastDigitOfEverySyllable) {
    auto t = tonetrain::TonesOf("wang2 xiao3_ming2 de5");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (std::vector<int>{2, 3, 2, 5}));
    for (const char* bad : {"", "wang2 ming", "ma0", "ma6"})
        EXPECT_FALSE(tonetrain::TonesOf(bad)) << bad;
    EXPECT_EQ(tonetrain::Chain(std::vector<int>{3, 3}),
              (std::vector<int>{30, ToneModelIndex(3, 3), ToneModelIndex(3, 0), 30}));
}

}  // namespace
