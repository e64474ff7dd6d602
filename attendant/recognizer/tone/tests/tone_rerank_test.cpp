// Tone sequences of N-best hypotheses over a small word table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "recognizer/tone/tone_rerank.h"
#include "testsupport/temp_dir.h"
#include "tone_voice.h"

namespace {

// Words: 0 zhang (1), 1 wei (4), 2 wei (2), 3 John (English, no tones),
// 4 "~" (no tones, skipped), 5 the filler, 6 a 40-syllable word.
int Tones(int w, uint8_t* t, int cap) {
    static const std::vector<std::vector<uint8_t>> table = {
        {1}, {4}, {2}, {}, {}, {}, std::vector<uint8_t>(40, 3)};
    const auto& v = table.at(w);
    const int n = std::min<int>(static_cast<int>(v.size()), cap);
    if (n > 0) std::memcpy(t, v.data(), n);
    return n;
}
const char* Text(int w) {
    static const char* texts[] = {"zhang", "wei", "wei", "John", "~", "", "long"};
    return texts[w];
}
int Filler(int w) { return w == 5; }

std::unique_ptr<NBestEntry> Hyp(std::initializer_list<int> spoken) {
    auto e = std::make_unique<NBestEntry>();
    std::memset(e.get(), 0, sizeof(NBestEntry));
    const std::vector<int> words(spoken);
    e->nW = static_cast<uint16_t>(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        e->word[words.size() - 1 - i] = static_cast<uint16_t>(words[i]);
    return e;
}

TEST(ToneSeqs, SharedSequencesEnglishWordsFillersAndOverlongOnes) {
    const ToneWordSource words{Tones, Text, Filler};
    std::vector<std::unique_ptr<NBestEntry>> store;
    store.push_back(Hyp({0, 1}));     // 1 4
    store.push_back(Hyp({0, 4, 1}));  // "~" skipped: 1 4 again
    store.push_back(Hyp({3}));        // English: no sequence
    store.push_back(Hyp({0, 2, 5}));  // filler skipped: 1 2
    store.push_back(Hyp({0, 3, 1}));  // English word ends the walk: none
    store.push_back(Hyp({6, 6}));     // 80 labels: left out
    store.push_back(Hyp({5}));        // only the filler: none
    std::vector<NBestEntry*> hyps;
    for (auto& e : store) hyps.push_back(e.get());
    ToneSeq seqs[kToneSeqMax];
    int map[8];
    const int n = BuildToneSeqs(hyps.data(), static_cast<int>(hyps.size()), words, seqs, map);
    ASSERT_EQ(n, 2);
    const int want[] = {0, 0, -1, 1, -1, -1, -1};
    for (int h = 0; h < 7; ++h) EXPECT_EQ(map[h], want[h]) << h;
    EXPECT_EQ(seqs[0].n, 2);
    EXPECT_EQ(seqs[0].labels[0], 1);
    EXPECT_EQ(seqs[0].labels[1], 4);
    EXPECT_EQ(seqs[1].labels[1], 2);
    EXPECT_EQ(seqs[1].score, kToneNoScore);
}

TEST(ToneSeqs, HookLeavesTheOrderWithoutAModel) {
    auto a = Hyp({0}), b = Hyp({1});
    NBestEntry* hyps[] = {a.get(), b.get()};
    const short pcm[800] = {};
    EXPECT_EQ(ToneRerankNBest(hyps, 2, pcm, sizeof pcm, 0.5f), 0);
    EXPECT_EQ(hyps[0], a.get());
}

}  // namespace

namespace {

// The whole hook on a falling voice with a loaded model: words 0 (tone 1)
// and 1 (tone 4) of the table above.
class Hook : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(InitToneRecog(WriteModel(dir, -0.15).c_str(), 400), 1); }
    void TearDown() override { ReleaseToneRecog(); }
    testsupport::TempDir tmp_{"tone-test"};
    std::string dir = tmp_.path();
};

TEST_F(Hook, ReordersByToneKeepsEnglishInPlaceAndSkipsASingleSequence) {
    const ToneWordSource words{Tones, Text, Filler};
    const auto voice = Voice(0.5, 260, 130);
    const short* pcm = voice.data();
    const int bytes = static_cast<int>(voice.size() * 2);
    auto level = Hyp({0}), english = Hyp({3}), fall = Hyp({1});
    level->score = -10;
    english->score = -20;
    fall->score = -11;
    NBestEntry* hyps[] = {level.get(), english.get(), fall.get()};
    EXPECT_EQ(ToneRerankWith(hyps, 3, pcm, bytes, 0.9f, words), 1);
    EXPECT_EQ(hyps[0], fall.get());
    EXPECT_EQ(hyps[1], english.get());
    EXPECT_EQ(hyps[2], level.get());
    EXPECT_EQ(level->score, -10);

    // All hypotheses share one sequence: nothing to rescore.
    auto again = Hyp({0, 4});
    NBestEntry* same[] = {level.get(), again.get()};
    EXPECT_EQ(ToneRerankWith(same, 2, pcm, bytes, 0.9f, words), 0);
    EXPECT_EQ(same[0], level.get());
    // Too short to track: the order stays.
    NBestEntry* two[] = {level.get(), fall.get()};
    EXPECT_EQ(ToneRerankWith(two, 2, pcm + 1000, 359 * 2, 0.9f, words), 0);
    EXPECT_EQ(two[0], level.get());
}

}  // namespace
