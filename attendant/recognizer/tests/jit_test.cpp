// Run-time vocabularies, pronunciation expansion, confidence and policies.
#include <algorithm>

#include "fixture.h"

using namespace fixture;

namespace {

// Indices into Phones() that also choose the lit dimension: LitDim(D, 2) = 3 * 6 + 2 * 2 = 22,
// inside the 36 dimensions of the model. The order must match Phones().
constexpr int A = 0, B = 1, C = 2, D = 3;

// Each phone of a word gets nine frames (three states of three), the silence at either end only
// three. {{A, B}} therefore gives 3 + 18 + 3 = 24 frames. Words follow each other without a pause.
std::vector<std::vector<float>> Utt(const std::vector<std::vector<int>>& words) {
    std::vector<std::vector<float>> f;
    AddPhones(&f, {kSil}, 1);
    for (auto& w : words) AddPhones(&f, w);
    AddPhones(&f, {kSil}, 1);
    return f;
}

// Drops the return value of ExtractVariants, so a refused text shows up only as an empty vector.
// Callers must not be capturing stdout themselves, because googletest allows one capture at a
// time.
std::vector<std::string> Variants(const char* text) {
    std::vector<std::string> v;
    testing::internal::CaptureStdout();
    ExtractVariants(text, &v);
    testing::internal::GetCapturedStdout();
    return v;
}

}  // namespace

TEST(Jit, ExtractExpandsAlternativesAndOptionalGroups) {
    using V = std::vector<std::string>;
    // The expected vectors also fix the order: the leftmost group varies slowest, and an optional
    // group yields its empty choice before its content. A variant with no words left is spelled
    // "-epslon-", not returned as an empty string.
    EXPECT_EQ(Variants("( a b ) c"), (V{"a c", "b c"}));
    EXPECT_EQ(Variants("[ a ] b"), (V{"b", "a b"}));
    EXPECT_EQ(Variants("[a]"), (V{"-epslon-", "a"}));
    EXPECT_EQ(Variants("(x y)[z]w"), (V{"x w", "x z w", "y w", "y z w"}));
    EXPECT_EQ(Variants("plain words"), (V{"plain words"}));
    // Equal texts at different places are different variants; the same occurrences are not.
    EXPECT_EQ(Variants("( a a )"), (V{"a", "a"}));
    EXPECT_EQ(Variants("( a [ b ] )"), (V{"a", "-epslon-", "b"}));
    // In turn: a group never closed, a bracket closed by the wrong kind, a close before any open,
    // and a group with no content.
    for (const char* bad : {"( a b", "[ a )", "a ] b [", "( )"}) {
        std::vector<std::string> v;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ExtractVariants(bad, &v), 0) << bad;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Syntax error"), std::string::npos) << bad << ": " << out;
    }
    // A store of 1024 bytes per entry: longer texts are refused.
    std::string big;
    // 300 times four characters is 1200, past the 1024 bytes, with no group involved.
    for (int i = 0; i < 300; ++i) big += "abc ";
    EXPECT_TRUE(Variants(big.c_str()).empty());
    // 2048 variants at most.
    std::string many;
    // Twelve optional groups double the count twelve times, to 4096; eleven would give exactly
    // 2048. The text has only 72 characters, so the length limit cannot be what refuses it.
    for (int i = 0; i < 12; ++i) many += "[ x ] ";
    EXPECT_TRUE(Variants(many.c_str()).empty());
}

TEST(Jit, VocabularyIsRecognisedWithItsMeaning) {
    Recognizer r;
    // Makes the JIT domain the current one, which the n = 0 call at the end of the test relies on.
    r.defaultDomain = "NameJit";
    r.jitExtra = "<JitExclusiveFilter> 1\n";
    ASSERT_TRUE(r.Build());
    // Expands to ab, cab, cd, dc and a word spelled directly in phones joined by underscores. The
    // loop below speaks second alternatives as well, so a meaning must be found through the source
    // entry and not through the variant's own position.
    const char* prons[] = {"(ab cab)", "cd", "(dc /b/_/a/_/d/)"};
    const char* meanings[] = {"Alice", "Carol", "Dave"};
    ASSERT_EQ(SetJitDomain(3, prons, meanings, -5.0f, "NameJit"), 1);
    EXPECT_EQ(GetVocSize(), 6);  // five variants and the filler
    for (auto [phones, meaning] : {std::pair<std::vector<int>, const char*>{{C, A, B}, "Alice"},
                                   {{B, A, D}, "Dave"},
                                   {{C, D}, "Carol"}}) {
        auto frames = Utt({phones});
        Search(frames);
        NBest nb(3);
        GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
        // The count comes from here because GetRecogNBest returns only accepted hypotheses and can
        // return 0 while entries are filled in, as ConfidenceWithoutCountingWords shows.
        int n = GetNBestNum();
        ASSERT_GE(n, 1);
        ASSERT_EQ(AssignJitSmtic(nb.ptr.data(), n), 1);
        const NBestEntry* h = nb.ptr[0];
        ASSERT_EQ(h->nSem, 1);  // <ConfPattern> NAMES: only the vocabulary word counts
        EXPECT_STREQ(h->label[h->semIdx[0]], meaning);
    }
    // n = 0 keeps the installed vocabulary of the current domain.
    EXPECT_EQ(SetJitDomain(0, nullptr, nullptr, -5.0f, "NameJit"), 1);
    EXPECT_EQ(SetJitDomain(1, prons, meanings, -5.0f, "Nope"), 0);
}

TEST(Jit, FailedVocabularyKeepsTheCurrentDomainWorking) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    // The group is never closed, so the extraction yields no variant.
    const char* prons[] = {"( broken"};
    const char* meanings[] = {"X"};
    testing::internal::CaptureStdout();
    // Nothing expands, so only the filler would be left: that still builds. Check
    // instead that the static domain stays current and usable either way.
    SetJitDomain(1, prons, meanings, -5.0f, "NameJit");
    std::string out = testing::internal::GetCapturedStdout();
    // Selects the static domain explicitly, since SetJitDomain may have succeeded. This also makes
    // NameJit the domain that is not current for the n = 0 check below.
    EXPECT_EQ(SetCurDomain("Menu"), 1);
    auto frames = Utt({{A, B}});
    Search(frames);
    NBest nb(2);
    GetRecogNBest(nb.ptr.data(), 2, nullptr, 0);
    ASSERT_GE(GetNBestNum(), 1);
    EXPECT_EQ(nb.Words(0), "ab");
    // A JIT domain that is not current refuses n = 0 even with a vocabulary.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetJitDomain(0, nullptr, nullptr, -5.0f, "NameJit"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("different gramar, same voc"),
              std::string::npos);
}

// Here no vocabulary was ever installed, so n = 0 has nothing to keep. The message names that
// reason although NameJit is not the current domain either.
TEST(Jit, JitDomainWithoutVocabularyIsNotReady) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetJitDomain(0, nullptr, nullptr, -5.0f, "NameJit"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("JIT is not ready: need vocabulary"),
              std::string::npos);
}

TEST(Jit, ExclusiveFilterMapsVariantsToSourcesAndKeepsTheFirstMention) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    r.jitExtra = "<JitExclusiveFilter> 1\n";
    // Two NAMES nodes in a row, so every sentence has two names and the same contact can be spoken
    // twice.
    r.jitGrammar = "class NAMES\nnode n NAMES\nnode m NAMES\narc START n\narc n m\narc m END\n";
    ASSERT_TRUE(r.Build());
    const char* prons[] = {"(ab ba)", "cd"};
    const char* meanings[] = {"Alice", "Carol"};
    ASSERT_EQ(SetJitDomain(2, prons, meanings, -5.0f, "NameJit"), 1);
    // One entry per variant, holding the index of its source: ab and ba come from entry 0, cd from
    // entry 1. The filler, last in the vocabulary, has no entry.
    EXPECT_EQ(g_pCurDomain->jitMap, (std::vector<uint16_t>{0, 0, 1}));
    // "ab ba": two variants of the same contact; the second becomes the filler.
    auto frames = Utt({{A, B}, {B, A}});
    Search(frames);
    NBest nb(3);
    GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
    ASSERT_GE(GetNBestNum(), 1);
    ASSERT_EQ(AssignJitSmtic(nb.ptr.data(), GetNBestNum()), 1);
    const NBestEntry* h = nb.ptr[0];
    std::vector<std::string> labels;
    // An entry stores its words last first, so counting down gives spoken order and index 0 is the
    // final word, here the repeated contact.
    for (int k = h->nW - 1; k >= 0; --k) labels.push_back(h->label[k]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Alice", "#"}));
    EXPECT_EQ(h->word[0], GetVocSize() - 1);  // turned into the filler
}

TEST(Jit, ExclusiveFilterOnClassLabelsLeavesTheOtherLabelsAlone) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    r.jitExtra = "<JitExclusiveFilter> 1\n";
    r.jitGrammar =
        "class NAMES\nnode n NAMES\nnode m NAMES\nnode o NAMES\n"
        "arc START n\narc n m\narc m o\narc o END\n";
    ASSERT_TRUE(r.Build());
    const char* prons[] = {"(ab ba)", "cd"};
    const char* meanings[] = {"Alice", "Carol"};
    ASSERT_EQ(SetJitDomain(2, prons, meanings, -5.0f, "NameJit"), 1);
    // The repeat is not the last word, so its "#" must not land on the last word's label.
    Search(Utt({{A, B}, {B, A}, {C, D}}));
    NBest nb(1);
    GetRecogNBest(nb.ptr.data(), 1, nullptr, 0);
    ASSERT_EQ(GetNBestNum(), 1);
    // Makes sure the decoder really heard the repeat in the middle; the label checks below mean
    // nothing for another word sequence.
    ASSERT_EQ(nb.Words(0), "ab ba cd");
    // Called directly, without AssignJitSmtic, so the labels are still class names and not
    // meanings. The words sit at index 2 (ab), 1 (ba) and 0 (cd), which is why the repeat is
    // looked up at word[1].
    ASSERT_EQ(ApplyExclusiveFilter(nb.ptr.data(), 1), 1);
    const NBestEntry* h = nb.ptr[0];
    std::vector<std::string> labels;
    for (int k = h->nW - 1; k >= 0; --k) labels.push_back(h->label[k]);
    EXPECT_EQ(labels, (std::vector<std::string>{"NAMES", "#", "NAMES"}));
    EXPECT_EQ(h->word[1], GetVocSize() - 1);
}

TEST(Jit, ConfidenceWithoutCountingWords) {
    Recognizer r;
    // Matches neither NAME nor CMD of the default grammar, so no word counts and cm takes the
    // fixed value -300.
    r.domainExtra = "<ConfPattern> NOPE\n";
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    Search(frames);
    NBest nb(3);
    EXPECT_EQ(GetRecogNBest(nb.ptr.data(), 3, nullptr, 0), 0);  // cm = -300 is below R
    EXPECT_GE(GetNBestNum(), 1);
    EXPECT_FLOAT_EQ(nb.ptr[0]->cm, -300.0f);
    EXPECT_EQ(nb.ptr[0]->nSem, 0);
    EXPECT_LT(nb.ptr[0]->ncm, 1e-3f);
}

namespace {

// The words are split over two classes so that each node offers its own pair. The pattern NAME
// used in Decode counts both classes, hence nSem = 2 below.
constexpr const char* kTwoNames =
    "class NAME1 ab ba\nclass NAME2 cd dc\nnode n NAME1\nnode m NAME2\n"
    "arc START n\narc n m\narc m END\n";

// Decodes "ab dc" in a domain with per-word thresholds; returns accepted count.
int Decode(Recognizer& r, const std::string& policy, const std::string& thresholds, NBest* nb) {
    r.grammar = kTwoNames;
    // The first Write is needed for r.words, which CompileCm uses to match thresholds to the
    // vocabulary. Build then writes the files again, this time with domainExtra naming t.cm; Write
    // has no file of that name, so the thresholds survive. The nb passed in must hold at least
    // three entries.
    r.Write();
    recogwrite::Bytes cm;
    EXPECT_TRUE(fixture::Ok(recogwrite::CompileCm(thresholds, r.words, &cm)));
    Write(r.dir / "t.cm", cm);
    r.domainExtra =
        "<ConfPattern> NAME\n<RejectScoreMap> -100 25\n" + policy + "-CM " + r.P("t.cm") + "\n";
    EXPECT_TRUE(r.Build());
    auto frames = Utt({{A, B}, {D, C}});
    Search(frames);
    return GetRecogNBest(nb->ptr.data(), 3, nullptr, 0);
}

}  // namespace

TEST(Jit, ConfidencePoliciesWithThresholds) {
    // First the words' own scores, with thresholds far below them.
    float sab, sdc;
    {
        // Each case has its own scope because ~Recognizer releases the process-wide recogniser,
        // which must happen before the next one is built.
        Recognizer r;
        NBest nb(3);
        ASSERT_GE(Decode(r, "", "ab -1000\ndc -1000\n", &nb), 1);
        const NBestEntry* h = nb.ptr[0];
        ASSERT_EQ(h->nSem, 2);
        EXPECT_STREQ(h->text[h->semIdx[0]], "ab");  // spoken order
        sab = h->wordScore[h->semIdx[0]];
        sdc = h->wordScore[h->semIdx[1]];
        float sd = 0, ss = 0;
        for (int q = 0; q < 2; ++q) {
            int k = h->semIdx[q];
            // With words stored last first, the previously spoken word is at k + 1. End frames 20
            // and 11 give a duration of 9; the first spoken word has no predecessor and counts
            // from frame 0.
            int dur = k + 1 < h->nW ? h->endFrame[k] - h->endFrame[k + 1] : h->endFrame[k];
            sd += dur;
            ss += dur * h->wordScore[k];
        }
        // cm is the mean score of the counting words, weighted by their durations.
        EXPECT_NEAR(h->cm, ss / sd, 1e-4);
        // At cm = -100 this gives 50 / 2 = 25, the pair set by <RejectScoreMap>; far above it the
        // value approaches 50.
        EXPECT_NEAR(h->ncm, 50.0f / (1 + std::exp(-(h->cm + 100))), 1e-3);
    }
    // Thresholds are placed relative to the measured scores, so the cases do not depend on
    // absolute values: ab passes by 1 and dc fails by 1.
    std::string prefix = "ab " + std::to_string(sab - 1) + "\ndc " + std::to_string(sdc + 1) + "\n";
    {
        // ByWord: one word below its threshold after a confident prefix.
        Recognizer r;
        NBest nb(3);
        EXPECT_GE(Decode(r, "<CmPolicy> ByWord 0.5\n", prefix, &nb), 1);
        EXPECT_EQ(nb.ptr[0]->nSem, 1);
        // After the cut, c is the score of the remaining prefix, which is ab alone.
        EXPECT_NEAR(nb.ptr[0]->c, sab, 1e-4);
    }
    {
        // ByWord: both below: nothing accepted.
        Recognizer r;
        NBest nb(3);
        std::string both =
            "ab " + std::to_string(sab + 1) + "\ndc " + std::to_string(sdc + 1) + "\n";
        EXPECT_EQ(Decode(r, "<CmPolicy> ByWord 0\n", both, &nb), 0);
    }
    {
        // BySentence: the sentence passes on average, the last word is cut.
        Recognizer r;
        NBest nb(3);
        // ab passes by 3 and dc fails by 1, a plain mean margin of +1: the sentence holds although
        // its last word does not.
        std::string t = "ab " + std::to_string(sab - 3) + "\ndc " + std::to_string(sdc + 1) + "\n";
        EXPECT_GE(Decode(r, "<CmPolicy> BySentence 0.5\n", t, &nb), 1);
        EXPECT_EQ(nb.ptr[0]->nSem, 1);
        EXPECT_NEAR(nb.ptr[0]->c, sab, 1e-4);
    }
}

TEST(Jit, CopyNBestRebasesTextsIntoTheDestination) {
    Recognizer r;
    ASSERT_TRUE(r.Build());
    auto frames = Utt({{A, B}});
    Search(frames);
    NBest src(2), dst(2);
    GetRecogNBest(src.ptr.data(), 2, nullptr, 0);
    int n = GetNBestNum();
    ASSERT_GE(n, 1);
    ASSERT_EQ(CopyNBest(dst.ptr.data(), src.ptr.data(), n), 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(dst.Words(i), src.Words(i));
        // text and label point into pools inside the entry itself. Pointers copied unchanged would
        // still read correctly while src lives, so equal words are not enough and the addresses
        // are checked too.
        for (int k = 0; k < dst.ptr[i]->nW; ++k) {
            EXPECT_GE(dst.ptr[i]->text[k], dst.ptr[i]->textPool);
            EXPECT_LT(dst.ptr[i]->text[k], dst.ptr[i]->textPool + kNBestPoolSize);
            EXPECT_GE(dst.ptr[i]->label[k], dst.ptr[i]->labelPool);
            EXPECT_LT(dst.ptr[i]->label[k], dst.ptr[i]->labelPool + kNBestPoolSize);
        }
    }
    // Static domains carry no semantic strings.
    EXPECT_EQ(AssignJitSmtic(dst.ptr.data(), n), 0);
}

namespace {

// "ab", a pause of four silent frames, "cd": a two-word name said with a gap.
std::vector<std::vector<float>> PausedAbCd() {
    std::vector<std::vector<float>> frames;
    AddPhones(&frames, {kSil}, 1);
    AddPhones(&frames, {A, B});
    AddPhones(&frames, {kSil}, 4);
    AddPhones(&frames, {C, D});
    AddPhones(&frames, {kSil}, 1);
    return frames;
}

}  // namespace

TEST(Jit, CallerMayPauseBetweenTheWordsOfAName) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    ASSERT_TRUE(r.Build());
    const char* prons[] = {"ab_cd", "ka1 da3", "ab_/c/_/d/", "[ab] cd"};
    const char* meanings[] = {"Alice", "Kada", "Phones", "Carol"};
    ASSERT_EQ(SetJitDomain(4, prons, meanings, -5.0f, "NameJit"), 1);
    // A silence may come between two English words, not next to a phone name
    // nor between Mandarin syllables; each variant of an entry gets its own.
    EXPECT_EQ(GetVocSize(), 2 + 1 + 1 + 1 + 2 + 1);
    std::vector<std::string> texts;
    for (int w = 0; w + 1 < GetVocSize(); ++w) texts.push_back(GetWordText(w));
    EXPECT_EQ(texts, (std::vector<std::string>{"ab_cd", "ab_cd", "ka1_da3", "ab_/c/_/d/", "cd",
                                               "ab_cd", "ab_cd"}));

    // A pause scores as silence: about as well as the name said without one.
    auto score = [](const std::vector<std::vector<float>>& frames) {
        Search(frames);
        NBest nb(3);
        GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
        EXPECT_GE(GetNBestNum(), 1);
        if (GetNBestNum() < 1) return -1e9f;
        EXPECT_EQ(AssignJitSmtic(nb.ptr.data(), GetNBestNum()), 1);
        const NBestEntry* h = nb.ptr[0];
        EXPECT_STREQ(h->label[h->semIdx[0]], "Alice");
        return h->score;
    };
    const float plain = score(Utt({{A, B, C, D}}));
    EXPECT_GT(score(PausedAbCd()), plain - 20.0f) << "plain " << plain;
}

// Every combination of pauses up to three gaps; a longer name stays as it is
// rather than multiplying the vocabulary.
TEST(Jit, PauseVariantsStopAtThreeGaps) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    ASSERT_TRUE(r.Build());
    const struct {
        const char* pron;
        int entries;
    } cases[] = {{"ab_cd_ba", 4}, {"ab_cd_ba_dc", 8}, {"ab_cd_ba_dc_bad", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pron);
        const char* prons[] = {c.pron};
        const char* meanings[] = {"Alice"};
        ASSERT_EQ(SetJitDomain(1, prons, meanings, -5.0f, "NameJit"), 1);
        EXPECT_EQ(GetVocSize(), c.entries + 1);  // and the filler
    }
}

TEST(Jit, AMarkedGapBetweenPhonesMayHoldAPauseWithTheSameMeaning) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    r.jitExtra = "<JitExclusiveFilter> 1\n";
    ASSERT_TRUE(r.Build());
    // "__" joins two words of a contact's phones; a single "_" joins the
    // phones of one word, and Mandarin syllables stay one unit.
    const char* prons[] = {"(/a/_/b/__/c/_/d/ /d/_/c/)", "ka1__da3"};
    const char* meanings[] = {"Alice", "Kada"};
    ASSERT_EQ(SetJitDomain(2, prons, meanings, -5.0f, "NameJit"), 1);
    std::vector<std::string> texts;
    for (int w = 0; w + 1 < GetVocSize(); ++w) texts.push_back(GetWordText(w));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"/a/_/b/_/c/_/d/", "/a/_/b/_/c/_/d/", "/d/_/c/",
                                               "ka1_da3"}));

    // Said with and without a pause, the name is Alice's, scoring about the same.
    auto best = [](const std::vector<std::vector<float>>& frames, float* score) {
        Search(frames);
        NBest nb(3);
        GetRecogNBest(nb.ptr.data(), 3, nullptr, 0);
        if (GetNBestNum() < 1) return std::string("none");
        EXPECT_EQ(AssignJitSmtic(nb.ptr.data(), GetNBestNum()), 1);
        const NBestEntry* h = nb.ptr[0];
        *score = h->score;
        return std::string(h->nSem > 0 ? h->label[h->semIdx[h->nSem - 1]] : "none");
    };
    float plain = 0, paused = 0;
    EXPECT_EQ(best(Utt({{A, B, C, D}}), &plain), "Alice");
    EXPECT_EQ(best(PausedAbCd(), &paused), "Alice");
    EXPECT_GT(paused, plain - 20.0f) << "plain " << plain;
}

// Pause variants take only the room the vocabulary has left, in entry order:
// a variant whose combinations do not fit goes without them, and a smaller
// one after it still gets its own.
TEST(Jit, PauseVariantsOnlyWhileTheVocabularyHasRoom) {
    Recognizer r;
    r.defaultDomain = "NameJit";
    ASSERT_TRUE(r.Build());
    constexpr int kMaxWords = 65534;  // the filler takes the last number
    const struct {
        std::vector<const char*> names;
        int variants;  // of the names, without pauses
        int room;      // words left for pause variants beside single words
        int words;
    } cases[] = {
        {{"ab_cd"}, 1, 1, kMaxWords},
        {{"ab_cd"}, 1, 0, kMaxWords},
        {{"ab_cd", "ab_cd"}, 2, 1, kMaxWords},
        {{"(ab_cd_ba_dc ab_cd)"}, 2, 6, kMaxWords - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.names.back() << " x" << c.names.size() << ", room " << c.room);
        std::vector<const char*> prons = c.names;
        prons.insert(prons.end(), size_t(kMaxWords - c.room - c.variants), "ba");
        ASSERT_EQ(SetJitDomain(int(prons.size()), prons.data(), nullptr, -5.0f, "NameJit"), 1);
        EXPECT_EQ(GetVocSize(), c.words + 1);
    }
}
