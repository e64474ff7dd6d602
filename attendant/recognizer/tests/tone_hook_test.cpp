// The tone module plugged into GetRecogNBest through the hooks: start-up with
// a tone model, re-ranking on scratch entries copied back to the caller.
#include "fixture.h"
#include "recognizer/tone/tone_model_text.h"
#include "recognizer/tone/tone_rerank.h"

using namespace fixture;

namespace {

// A tone model whose 31 models all have 7 identical states.
std::string ToneModelText() {
    std::string t = "tonemodel 31 7 6\n";
    for (int m = 0; m < 31; ++m)
        for (int s = 0; s < 7; ++s) t += "-0.2 -1.6 1\n0 0 0 0 0 0 0 1 1 1 1 1 1\n";
    return t;
}

}  // namespace

TEST(ToneHook, RerankedHypothesesAreCopiedToTheCaller) {
    Recognizer r;
    Write(r.dir / "tone.txt", ToneModelText());
    ASSERT_EQ(CompileToneModel(r.P("tone.txt"), r.P("tone.bin")), "");
    r.globalExtra = "-ToneModel " + r.P("tone.bin") + "\n";
    r.domainExtra = "<ToneRescoreNbest> 4\n<ToneRescoreWeight> 0.3\n";
    InstallToneRescoring();
    ASSERT_TRUE(r.Build());
    // "ab" carries no tones, so the order stays; the copy path is what is checked.
    auto frames = std::vector<std::vector<float>>();
    AddPhones(&frames, {kSil}, 1);
    AddPhones(&frames, {0, 1});
    AddPhones(&frames, {kSil}, 1);
    Search(frames);
    std::vector<short> pcm(8000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = short(3000 * std::sin(2 * M_PI * (150 + 50 * (i / 8000.0)) * i / 8000.0));
    NBest nb(2);  // fewer than <ToneRescoreNbest>: scratch entries, then copied
    GetRecogNBest(nb.ptr.data(), 2, pcm.data(), int(pcm.size() * 2));
    int n = GetNBestNum();
    ASSERT_GE(n, 1);
    EXPECT_LE(n, 2);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < nb.ptr[i]->nW; ++k) {
            EXPECT_GE(nb.ptr[i]->text[k], nb.ptr[i]->textPool);
            EXPECT_LT(nb.ptr[i]->text[k], nb.ptr[i]->textPool + kNBestPoolSize);
        }
    EXPECT_NE(nb.Words(0).find("ab"), std::string::npos);
    RegisterToneHooks(nullptr);
}
