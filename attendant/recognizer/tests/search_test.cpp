// Decoding on synthetic models whose best path is known.
#include "fixture.h"

using namespace fixture;

namespace {

constexpr int A = 0, B = 1, C = 2, D = 3;

std::vector<std::vector<float>> Utt(const std::vector<std::vector<int>>& words, int silence = 2) {
    std::vector<std::vector<float>> f;
    AddPhones(&f, std::vector<int>(silence, kSil), 1);
    for (auto& w : words) AddPhones(&f, w);
    AddPhones(&f, std::vector<int>(silence, kSil), 1);
    return f;
}

}  // namespace

TEST(Search, GeneratedWordSequencesComeOutFirst) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    struct Case {
        std::vector<std::vector<int>> phones;
        const char* words;
    } cases[] = {
        {{{A, B}}, "ab"},
        {{{B, A}}, "ba"},
        {{{C, D}}, "cd"},
        {{{A, B}, {D, C}}, "ab dc"},
        {{{C, D}, {D, C}}, "cd dc"},
    };
    for (auto& c : cases) {
        auto frames = Utt(c.phones);
        ASSERT_EQ(Search(frames), int(frames.size()));
        NBest nb(5);
        GetRecogNBest(nb.ptr.data(), 5, nullptr, 0);
        ASSERT_GE(GetNBestNum(), 1) << c.words;
        // Leading and trailing silence become filler words "<#>".
        std::string w = nb.Words(0), expect = std::string("<#> ") + c.words + " <#>";
        EXPECT_EQ(w, expect);
        for (int i = 1; i < GetNBestNum(); ++i) EXPECT_LE(nb.ptr[i]->score, nb.ptr[i - 1]->score);
        // Labels are the class names; the filler is "#".
        EXPECT_STREQ(nb.ptr[0]->label[0], "#");
        EXPECT_STREQ(nb.ptr[0]->label[nb.ptr[0]->nW - 2], "NAME");
    }
}

TEST(Search, GrammarForbidsWhatItForbids) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    // "dc" may only follow a NAME; said first, the best hypothesis is not "dc ab".
    auto frames = Utt({{D, C}, {A, B}});
    Search(frames);
    NBest nb(5);
    GetRecogNBest(nb.ptr.data(), 5, nullptr, 0);
    for (int i = 0; i < GetNBestNum(); ++i) {
        std::string w = nb.Words(i);
        EXPECT_EQ(w.find("dc ab"), std::string::npos) << w;
        const NBestEntry* h = nb.ptr[i];
        int k = h->nW - 1;
        while (k > 0 && h->classId[k] == 3) --k;
        EXPECT_STREQ(h->label[k], "NAME") << w;  // the first word fills the NAME slot
    }
    // Two CMD words in a row are never allowed either.
    auto twice = Utt({{A, B}, {D, C}, {D, C}});
    Search(twice);
    GetRecogNBest(nb.ptr.data(), 5, nullptr, 0);
    for (int i = 0; i < GetNBestNum(); ++i) EXPECT_EQ(nb.Words(i).find("dc dc"), std::string::npos);
}

TEST(Search, NBestListsAlternativesInScoreOrder) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    Search(frames);
    NBest nb(4);
    GetRecogNBest(nb.ptr.data(), 4, nullptr, 0);
    int n = GetNBestNum();
    ASSERT_GE(n, 2);
    EXPECT_EQ(nb.Words(0), "<#> ab <#>");
    for (int i = 1; i < n; ++i) EXPECT_LE(nb.ptr[i]->score, nb.ptr[i - 1]->score);
    // Word boundaries: end frames decrease towards the first word, the last word ends last.
    const NBestEntry* h = nb.ptr[0];
    EXPECT_EQ(h->endFrame[0], GetUttFrameNum());
    for (int k = 1; k < h->nW; ++k) EXPECT_LT(h->endFrame[k], h->endFrame[k - 1]);
}

TEST(Search, PathRecordOverflowEndsWithTheFrameBefore) {
    Recognizer r;
    r.domainExtra = "<MaxPrSize> 3\n";
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    testing::internal::CaptureStdout();
    int used = Search(frames);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_LT(used, int(frames.size()));
    EXPECT_NE(out.find("PR size overflow, LM-beam is too wide"), std::string::npos);
    // The frame that overflowed was not counted; results up to the one before stay readable.
    EXPECT_EQ(GetUttFrameNum(), used);
    // Frames that still arrive (the front-end's flush) change nothing.
    const float* more = frames[used].data();
    EXPECT_EQ(ViteFsnTxCnBmA(&more, 1, 0), 1);
    EXPECT_EQ(GetUttFrameNum(), used);
    NBest nb(3);
    GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
    for (int i = 0; i < GetNBestNum(); ++i) EXPECT_LE(nb.ptr[i]->endFrame[0], GetUttFrameNum());
}

TEST(Search, FrameLimitStops) {
    Recognizer r;
    r.domainExtra = "<MaxFrame> 20\n";
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}, {D, C}});
    EXPECT_EQ(Search(frames), 20);  // the step for frame 20 returns 1
    EXPECT_EQ(GetUttFrameNum(), 20);
}

TEST(Search, BeamsNarrowAfterLatencyButNotBelowFloors) {
    Recognizer r;
    r.domainExtra =
        "<AcSeedNumber> 900\n<AcSeedDnStep> 100\n<AcSeedFloor> 600\n<LmBeamWidth> 4\n"
        "<LmBeamDnMask> 0\n<LmBeamDnStep> 1\n<LmBeamFloor> 2\n<AcLatency> 3\n";
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}, {D, C}}, 6);
    int latencyEnd = -1;
    std::vector<int> S, Bm;
    for (size_t i = 0; i < frames.size(); ++i) {
        const float* p = frames[i].data();
        ASSERT_EQ(ViteFsnTxCnBmA(&p, 1, i == 0), 0);
        if (latencyEnd < 0 && g_Search.latency == 0) latencyEnd = int(i);
        S.push_back(g_Search.S);
        Bm.push_back(g_Search.B);
    }
    ASSERT_GT(latencyEnd, 0);
    for (int i = 0; i < int(S.size()); ++i) {
        if (i <= latencyEnd + 3) {
            EXPECT_EQ(S[i], 900) << i;
            EXPECT_EQ(Bm[i], 4) << i;
        }
        EXPECT_GE(S[i], 600);
        EXPECT_GE(Bm[i], 2);
    }
    EXPECT_EQ(S.back(), 600);
    EXPECT_EQ(Bm.back(), 2);
}

TEST(Search, FillerWordIgnoresMinimumDuration) {
    Recognizer r;
    r.domainExtra = "<MinWordDur> 200\n";  // no real word can be this long
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    Search(frames);
    // Only filler word ends pass, and a filler alone cannot reach END.
    NBest nb(2);
    GetRecogNBest(nb.ptr.data(), 2, nullptr, 0);
    EXPECT_EQ(GetNBestNum(), 0);
    const SearchShared& s = g_Search;
    int fillerEnds = 0;
    for (int t = 1; t < s.frame; ++t)
        for (int e = 0; e < s.beamCount[t]; ++e)
            fillerEnds += s.beam[size_t(t) * s.beamCap + e].word == GetVocSize() - 1;
    EXPECT_GT(fillerEnds, 0);
}

TEST(Search, NoCurrentDomainStops) {
    std::vector<float> f(kFeatureFrameSize, 0.0f);
    const float* p = f.data();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ViteFsnTxCnBmA(&p, 1, 1), 1);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("ViteFsnTxCnBmA(): current domain is null"),
        std::string::npos);
}

TEST(Search, SelectBestKeepsTheLargest) {
    std::vector<float> keys = {5, 1, 9, 3, 7, 7, 2, 8, 0, 6};
    for (int k = 0; k < int(keys.size()); ++k) {
        std::vector<uint16_t> idx(keys.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint16_t(i);
        SelectBest(keys.data(), idx.data(), 0, int(keys.size()) - 1, k);
        std::vector<float> top, rest;
        for (int i = 0; i <= k; ++i) top.push_back(keys[idx[i]]);
        for (size_t i = k + 1; i < idx.size(); ++i) rest.push_back(keys[idx[i]]);
        for (float t : top)
            for (float q : rest) EXPECT_GE(t, q) << "k=" << k;
    }
}

namespace {

// Runs an utterance frame by frame and calls check(t) after each frame t.
template <typename F>
void Frames(const std::vector<std::vector<float>>& frames, F check) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const float* p = frames[i].data();
        ASSERT_EQ(ViteFsnTxCnBmA(&p, 1, i == 0), 0);
        if (i > 0) check(int(i));
    }
}

}  // namespace

TEST(Search, LmBeamKeepsExactlyBAndMergesDuplicates) {
    for (int prune : {0, 1}) {
        Recognizer r;
        r.domainExtra =
            "<LmBeamWidth> 4\n<LmBeamFloor> 4\n<EnableXPrune> " + std::to_string(prune) + "\n";
        ASSERT_TRUE(r.Build());
        int cut = 0;
        Frames(Utt({{A, B}, {D, C}}), [&](int t) {
            const SearchShared& s = g_Search;
            int before = s.prCount[s.prBuf], kept = s.beamCount[t];
            EXPECT_LE(kept, 4);
            if (!prune) {
                EXPECT_EQ(kept, std::min(before, 4)) << t;
            }
            cut += before > 4;
            uint32_t bits = g_pCurDomain->ss.lmBmBitN;
            for (int i = 0; prune && i < kept; ++i)
                for (int j = i + 1; j < kept; ++j) {
                    const BeamEntry& a = s.beam[size_t(t) * s.beamCap + i];
                    const BeamEntry& b = s.beam[size_t(t) * s.beamCap + j];
                    EXPECT_FALSE(a.word == b.word && (a.packed >> bits) == (b.packed >> bits))
                        << "frame " << t;
                }
        });
        EXPECT_GT(cut, 0) << "no frame had more records than the beam";
    }
}

TEST(Search, FillerPolicyTwoOnlyWhereTheGrammarCanStartOrEnd) {
    // After a NAME the grammar cannot end: only a CMD may follow.
    const char* grammar =
        "class NAME ab ba cd\nclass CMD dc\nnode n NAME\nnode m CMD\n"
        "arc START n\narc n m\narc m END\n";
    for (int policy : {1, 2}) {
        Recognizer r;
        r.grammar = grammar;
        r.domainExtra = "<UseDefaultFiller> " + std::to_string(policy) + "\n";
        ASSERT_TRUE(r.Build());
        const Domain* d = g_pCurDomain;
        int fillersAfterName = 0;
        Frames(Utt({{A, B}, {kSil, kSil}, {D, C}}), [&](int t) {
            const SearchShared& s = g_Search;
            for (int i = 0; i < s.beamCount[t]; ++i) {
                const BeamEntry& e = s.beam[size_t(t) * s.beamCap + i];
                if (e.word != GetVocSize() - 1) continue;
                uint32_t st = e.packed >> d->ss.lmBmBitN;
                if (st < uint32_t(d->fsn.nArcs) && d->fsn.targetOf(d->fsn, int(st)) == 2)
                    ++fillersAfterName;  // node 2 is n, the NAME node
            }
        });
        if (policy == 2)
            EXPECT_EQ(fillersAfterName, 0);
        else
            EXPECT_GT(fillersAfterName, 0);
    }
}

TEST(Search, ScoringPeriodReusesScores) {
    Recognizer r;
    r.domainExtra = "<SdsRate> 3\n";
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    ASSERT_EQ(Search(frames), int(frames.size()));
    NBest nb(2);
    GetRecogNBest(nb.ptr.data(), 2, nullptr, 0);
    ASSERT_GE(GetNBestNum(), 1);
    EXPECT_NE(nb.Words(0).find("ab"), std::string::npos);
}

TEST(Search, FinalHypothesesTryEveryMemberUntilOneImproves) {
    // START reaches two NAME nodes, so a NAME word's state is a run of two
    // arcs; only their arcs into END differ.
    int orders = 0;
    for (bool n2Low : {true, false}) {
        Recognizer r;
        r.grammar = std::string("class NAME ab ba\nnode n1 NAME\nnode n2 NAME\n") +
                    "arc START n1 0.5\narc START n2 0.5\n" +
                    (n2Low ? "arc n1 END 1\narc n2 END 0.01\n" : "arc n1 END 0.01\narc n2 END 1\n");
        ASSERT_TRUE(r.Build());
        Search(Utt({{A, B}}));
        const Domain* d = g_pCurDomain;
        const Fsn& f = d->fsn;
        uint32_t run, eLast, eFirst;
        ASSERT_EQ(FsnFindArc(d, uint32_t(f.nArcs), kClassFirstUser, &run), 0.0f);
        ASSERT_EQ(f.shCnt[run], 2);
        ASSERT_EQ(FsnFindArc(d, run + 1, kClassEnd, &eLast), 0.0f);
        ASSERT_EQ(FsnFindArc(d, run, kClassEnd, &eFirst), 0.0f);
        auto arcs = [&](uint32_t a, uint32_t e) {
            return f.step * float(f.prob[a] + f.prob[e]) + 2 * f.offset;
        };
        float last = arcs(run + 1, eLast), first = arcs(run, eFirst);
        ASSERT_GT(std::fabs(last - first), 2.0f);
        const bool lowLast = last < first;
        orders |= lowLast ? 1 : 2;
        // Two records in the same state spanning the whole utterance; the one
        // scanned first (the later record) is one unit better.
        SearchShared& s = g_Search;
        const int T = s.frame - 1, ab = 0, ba = 1;
        ASSERT_EQ(r.words[ab], "ab");
        ASSERT_EQ(r.words[ba], "ba");
        PathRecord* pr = s.pr[s.prBuf].data();
        for (int i = 0; i < 2; ++i) {
            pr[i] = PathRecord{};
            pr[i].score = -100.0f + float(i);
            pr[i].word = uint16_t(i == 0 ? ab : ba);
            pr[i].packed = run << d->ss.lmBmBitN;
            pr[i].dur = uint16_t(T + 1);
        }
        s.prCount[s.prBuf] = 2;
        NBest nb(2);
        GetRecogNBest(nb.ptr.data(), 2, nullptr, 0);
        ASSERT_EQ(GetNBestNum(), 2);
        // "ba" takes the best total with its last member, which it keeps. "ab"
        // then tries its first member too when its last one does not improve.
        EXPECT_EQ(nb.Words(0), lowLast ? "ab" : "ba");
        EXPECT_FLOAT_EQ(nb.ptr[0]->score, lowLast ? -100.0f + first : -99.0f + last);
        EXPECT_EQ(nb.ptr[0]->wordState[0], lowLast ? run : run + 1);
        EXPECT_EQ(nb.Words(1), lowLast ? "ba" : "ab");
        EXPECT_FLOAT_EQ(nb.ptr[1]->score, lowLast ? -99.0f + last : -100.0f + last);
        EXPECT_EQ(nb.ptr[1]->wordState[0], run + 1);
        // A third slot finds no record left to end: it is marked empty and not counted.
        NBest three(3);
        for (auto* e : three.ptr) e->score = 0.0f;
        GetRecogNBest(three.ptr.data(), 3, nullptr, 0);
        EXPECT_EQ(GetNBestNum(), 2);
        EXPECT_EQ(three.ptr[2]->score, kLogZero);
    }
    EXPECT_EQ(orders, 3);
}

// An alternative found during the backtrace is inserted between the slots it falls
// between, unless it is within 2 units in the last place of one of them.
TEST(Search, AlternativeEqualToASlotIsNotInserted) {
    for (bool nearlyEqual : {true, false}) {
        Recognizer r;
        r.grammar = "class NAME ab ba\nnode n NAME\narc START n\narc n END\n";
        ASSERT_TRUE(r.Build());
        Search(Utt({{A, B}}));
        const Domain* d = g_pCurDomain;
        const Fsn& f = d->fsn;
        const uint32_t start = uint32_t(f.nArcs), bits = d->ss.lmBmBitN;
        uint32_t run, e;
        ASSERT_EQ(FsnFindArc(d, start, kClassFirstUser, &run), 0.0f);
        ASSERT_EQ(FsnFindArc(d, run, kClassEnd, &e), 0.0f);
        const int ab = 0, ba = 1;
        ASSERT_EQ(r.words[ab], "ab");
        // Two final records: "ab" after an earlier word of frame p, and "ba" spanning
        // the utterance.
        SearchShared& s = g_Search;
        const int T = s.frame - 1, p = T - 5;
        ASSERT_GT(p, 0);
        PathRecord* pr = s.pr[s.prBuf].data();
        pr[0] = PathRecord{};
        pr[0].score = -80.0f;
        pr[0].word = uint16_t(ab);
        pr[0].packed = run << bits;  // back-pointer 0
        pr[0].dur = uint16_t(T - p);
        pr[1] = PathRecord{};
        pr[1].score = -90.0f;
        pr[1].word = uint16_t(ba);
        pr[1].packed = run << bits;
        pr[1].dur = uint16_t(T + 1);
        s.prCount[s.prBuf] = 2;
        const float arcs = f.step * float(f.prob[run] + f.prob[e]) + 2 * f.offset;
        const float slot0 = pr[0].score + arcs, slot1 = pr[1].score + arcs;
        // Frame p: the predecessor b and another entry j, both starting the utterance.
        BeamEntry* be = &s.beam[size_t(p) * s.beamCap];
        const float g = f.step * f.prob[start] + f.offset, sb = -50.0f;
        const float residual = slot0 - sb - g;
        float sj = -60.5f;
        auto alt = [&] { return g + sj + residual; };
        if (nearlyEqual) {  // the first alternative above slot 1: one unit in the last place
            while (!(alt() > slot1)) sj = std::nextafter(sj, 0.0f);
            float a = alt(), s1 = slot1;
            int32_t ia, is;
            std::memcpy(&ia, &a, 4);
            std::memcpy(&is, &s1, 4);
            ASSERT_LT(std::abs(ia - is), 2);
        } else {
            sj = -59.5f;  // half a unit above slot 1
        }
        be[0] = BeamEntry{sb, uint16_t(ba), uint16_t(p + 1), start << bits};
        be[1] = BeamEntry{sj, uint16_t(ba), uint16_t(p + 1), start << bits};
        s.beamCount[p] = 2;
        NBest nb(3);
        GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
        if (nearlyEqual) {
            EXPECT_EQ(GetNBestNum(), 2);
            EXPECT_EQ(nb.Words(1), "ba");
        } else {
            ASSERT_EQ(GetNBestNum(), 3);
            EXPECT_EQ(nb.Words(0), "ba ab");
            EXPECT_EQ(nb.Words(1), "ba ab");
            EXPECT_FLOAT_EQ(nb.ptr[1]->score, alt());
            EXPECT_EQ(nb.Words(2), "ba");
        }
    }
}

// Per-word scores, times their durations, add up to the hypothesis's path score (less
// the arc into END) for the alternatives as for the best: an alternative differs from
// the slot it branched off in the earlier words only.
TEST(Search, WordScoresOfEveryHypothesisAddUpToItsScore) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    Search(Utt({{A, B}, {D, C}}));
    NBest nb(8);
    GetRecogNBest(nb.ptr.data(), 8, nullptr, 0);
    const int n = GetNBestNum();
    ASSERT_GE(n, 3);
    const Domain* d = g_pCurDomain;
    const Fsn& f = d->fsn;
    for (int i = 0; i < n; ++i) {
        const NBestEntry* h = nb.ptr[i];
        uint32_t e = h->wordState[0];
        if (h->word[0] != d->lex.V - 1) {
            ASSERT_EQ(FsnFindArc(d, e, kClassEnd, &e), 0.0f);
        }
        double sum = f.step * f.prob[e] + f.offset;
        for (int k = 0; k < h->nW; ++k) {
            int dur = k + 1 < h->nW ? h->endFrame[k] - h->endFrame[k + 1] : h->endFrame[k];
            sum += double(h->wordScore[k]) * dur;
        }
        EXPECT_NEAR(sum, h->score, 1e-3 * std::fabs(h->score)) << i << ": " << nb.Words(i);
    }
}
