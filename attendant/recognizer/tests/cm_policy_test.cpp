// The accept/reject policies on hand-made hypotheses: which are accepted, where the
// list stops, and how a hypothesis is shortened to its confident words.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "recog_internal.h"
#include "recognizer/recognizer.h"

namespace {

struct Hyp {
    std::vector<float> scores;  // wordScore of each counting word, in spoken order
    float cm = 0;               // utterance confidence
};

struct Case {
    const char* what;
    std::vector<Hyp> hyps;
    int accepted;
    int shortened_to = -1;  // nSem of the first hypothesis afterwards (-1: unchanged)
};

// Runs the policy of `d` over hypotheses whose word k has id k (threshold 1.0 each).
void Check(Domain* d, const Case& c) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<NBestEntry>> store;
    std::vector<NBestEntry*> nb;
    for (const Hyp& h : c.hyps) {
        store.push_back(std::make_unique<NBestEntry>());
        NBestEntry* e = store.back().get();
        e->nW = e->nSem = static_cast<uint16_t>(h.scores.size());
        for (size_t k = 0; k < h.scores.size(); ++k) {
            e->word[k] = static_cast<uint16_t>(k);
            e->wordScore[k] = h.scores[k];
            e->semIdx[k] = static_cast<uint16_t>(k);
        }
        e->cm = h.cm;
        e->ncm = 0.25f;
        nb.push_back(e);
    }
    g_pCurDomain = d;
    EXPECT_EQ(ApplyCmPolicy(nb.data(), static_cast<int>(nb.size())), c.accepted);
    const NBestEntry* first = nb[0];
    if (c.shortened_to < 0) {
        EXPECT_EQ(first->nSem, c.hyps[0].scores.size());
        EXPECT_EQ(first->c, c.hyps[0].cm);
        EXPECT_EQ(first->nc, 0.25f);
    } else {
        ASSERT_EQ(first->nSem, c.shortened_to);
        float sum = 0;
        for (int k = 0; k < c.shortened_to; ++k) sum += c.hyps[0].scores[k];
        EXPECT_FLOAT_EQ(first->c, sum / c.shortened_to);  // the mean of the words kept
        EXPECT_NE(first->nc, 0.25f);
    }
    g_pCurDomain = nullptr;
}

Domain WithThresholds(bool by_word) {
    Domain d;
    d.cmThresh.assign(8, 1.0f);
    d.cmPolicyByWord = by_word ? 1 : 0;
    d.cmMargin = 0.5f;
    d.rejectRaw = 0.0f;
    d.rejectNorm2 = 1.0f;
    d.confScale = 1.0f;
    return d;
}

TEST(CmPolicy, ByWord) {
    Domain d = WithThresholds(true);
    const Case cases[] = {
        {"no counting word is accepted", {{{}, -300}}, 1},
        {"every word at or above its threshold", {{{1.0f, 2.0f, 1.0f}, 1}}, 1},
        {"one below after a confident prefix: shortened", {{{2.0f, 2.0f, 0.2f}, 1}}, 1, 2},
        {"a prefix exactly at the margin is not enough", {{{1.5f, 1.5f, 0.2f}, 1}}, 0},
        {"the first word below: stop", {{{0.2f, 3.0f}, 1}}, 0},
        {"two below: stop", {{{3.0f, 0.2f, 0.2f}, 1}}, 0},
        {"accepted until the first that stops", {{{2.0f}, 1}, {{0.2f, 0.2f}, 1}, {{2.0f}, 1}}, 1},
    };
    for (const Case& c : cases) Check(&d, c);
}

TEST(CmPolicy, BySentence) {
    Domain d = WithThresholds(false);
    const Case cases[] = {
        {"no counting word: stop", {{{}, 5}}, 0},
        {"confidence below the mean threshold: stop", {{{2.0f, 2.0f}, 0.99f}}, 0},
        {"confidence exactly at the mean threshold", {{{2.0f, 2.0f}, 1.0f}}, 1},
        {"no word too far below: unchanged", {{{2.0f, 0.5f, 2.0f}, 1.5f}}, 1},
        {"a word too far below: the words before it", {{{2.0f, 2.0f, 0.4f}, 1.5f}}, 1, 2},
        {"the first word too far below: stop", {{{0.4f, 2.0f}, 1.5f}}, 0},
        {"accepted until the first that stops",
         {{{2.0f}, 1.5f}, {{2.0f}, 0.5f}, {{2.0f}, 1.5f}},
         1},
    };
    for (const Case& c : cases) Check(&d, c);
}

TEST(CmPolicy, WithoutThresholdsTheBestConfidenceDecidesAll) {
    Domain d;
    d.rejectRaw = 0.5f;
    Check(&d, {"best below the reject level", {{{1.0f}, 0.49f}, {{1.0f}, 2.0f}}, 0});
    Check(&d, {"best exactly at the reject level", {{{1.0f}, 0.5f}, {{1.0f}, -9.0f}}, 2});
}

}  // namespace
