// Resource loaders: the Parts' cases and truncated or inconsistent files.
#include "fixture.h"

using namespace fixture;

namespace {

// Loads the fixture's dictionary and acoustic model into the process.
struct Resources {
    Resources() {
        recogwrite::AmInfo info;
        EXPECT_TRUE(fixture::Ok(recogwrite::CompileAcousticModel(AmText(), &am, &info)));
        EXPECT_EQ(LoadAcousticModelMem(am.data(), am.size(), "am", kRecogFeatureDim), 1);
        dict = DictBytes();
        EXPECT_EQ(LoadDictBinMem(dict.data(), dict.size(), 0), 1);
        InitJitVars();
    }
    ~Resources() {
        ReleaseDictBin();
        ReleaseAcousticModel();
        ReleaseJitVars();
    }
    Bytes am, dict;
};

std::string Quiet(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Every proper prefix of a valid file must be refused.
template <typename Load>
void EveryTruncationFails(const Bytes& b, Load load, const char* what) {
    size_t step = std::max<size_t>(1, b.size() / 2000);
    for (size_t n = 0; n < b.size(); n += step) {
        int ok = 1;
        Quiet([&] { ok = load(b.data(), n); });
        EXPECT_EQ(ok, 0) << what << " truncated to " << n << " of " << b.size();
    }
    int ok = 0;
    Quiet([&] { ok = load(b.data(), b.size()); });
    EXPECT_EQ(ok, 1) << what << " whole";
}

// A dictionary of English (0) and Mandarin (1) entries in CMU form.
Bytes TwoDicts(const char* english, const char* mandarin) {
    recogwrite::DictSpec spec;
    spec.phones = Phones();
    spec.dicts.resize(2);
    spec.englishIdx = 0;
    spec.chineseIdx = 1;
    EXPECT_TRUE(
        fixture::Ok(recogwrite::AddPronLines(english, spec.phones, &spec.dicts[0], nullptr)));
    EXPECT_TRUE(
        fixture::Ok(recogwrite::AddPronLines(mandarin, spec.phones, &spec.dicts[1], nullptr)));
    return recogwrite::WriteDict(spec);
}

Bytes Grammar(const char* text, recogwrite::GrammarOptions opt = {},
              recogwrite::GrammarOut* out = nullptr) {
    recogwrite::GrammarOut g;
    EXPECT_TRUE(fixture::Ok(recogwrite::CompileGrammar(text, opt, &g)));
    if (out) *out = g;
    return g.fsn;
}

}  // namespace

TEST(Loaders, TruncatedFilesAreRefused) {
    Resources res;
    EveryTruncationFails(
        res.am,
        [](const uint8_t* p, size_t n) {
            return LoadAcousticModelMem(p, n, "am", kRecogFeatureDim);
        },
        "hcmb");
    EveryTruncationFails(
        res.dict, [](const uint8_t* p, size_t n) { return LoadDictBinMem(p, n, 0); }, "dict");
    LoadDictBinMem(res.dict.data(), res.dict.size(), 0);
    recogwrite::GrammarOut g;
    Grammar(kGrammar, {}, &g);
    Bytes lex, la;
    ASSERT_TRUE(
        fixture::Ok(recogwrite::CompileLexicon(g.words, g.fsn, g.voc2class, &lex, &la, nullptr)));
    Domain d;
    EveryTruncationFails(
        lex, [&](const uint8_t* p, size_t n) { return LoadLexiconMem(p, n, &d); }, "lexicon");
    EveryTruncationFails(
        g.fsn, [&](const uint8_t* p, size_t n) { return InitFsnMem(p, n, 0, &d); }, "fsn");
    EveryTruncationFails(
        g.voc2class, [&](const uint8_t* p, size_t n) { return InitVoc2ClassMem(p, n, "v", &d); },
        "voc2class");
    EveryTruncationFails(
        la, [&](const uint8_t* p, size_t n) { return LoadLkAhMem(p, n, &d); }, "look-ahead");
    Bytes cm;
    ASSERT_TRUE(fixture::Ok(recogwrite::CompileCm("ab -3 -2\ncd -4\n", g.words, &cm)));
    EveryTruncationFails(
        cm, [&](const uint8_t* p, size_t n) { return LoadMultiCMMem(p, n, 1, 0, &d); }, "cm");
    Bytes sem;
    ASSERT_TRUE(fixture::Ok(
        recogwrite::CompileSemGrammar("<s> = <name> please | <name>\n<name> = ab | ba\n", &sem)));
    EveryTruncationFails(
        sem, [&](const uint8_t* p, size_t n) { return LoadBinaryGrammarMem(p, n, &d); }, "grammar");
}

TEST(Loaders, AcousticModelLimits) {
    recogwrite::AmInfo info;
    auto many = [](int n) {
        std::string t = "dim 36\ngroup 1 1\n";
        for (int m = 0; m < n; ++m) {
            t += "model m" + std::to_string(m) + "\n";
            for (int s = 0; s < 3; ++s) {
                t += "state -1 -1\nmix 0 0";
                for (int d = 0; d < 72; ++d) t += " 0";
                t += "\n";
            }
        }
        return t;
    };
    Bytes b;
    ASSERT_TRUE(fixture::Ok(recogwrite::CompileAcousticModel(many(511), &b, &info)));
    EXPECT_EQ(LoadAcousticModelMem(b.data(), b.size(), "m511", 36), 1);
    EXPECT_EQ(g_AcModel.nModels, 511);
    EXPECT_EQ(g_AcModel.fillerModel, 510);
    // 512 models: patch the count of a 511-model file (the writer refuses it).
    int32_t n512 = 512;
    std::memcpy(&b[8], &n512, 4);
    std::string out =
        Quiet([&] { EXPECT_EQ(LoadAcousticModelMem(b.data(), b.size(), "m", 36), 0); });
    EXPECT_NE(out.find("Model # (512) is too large (MAX_MODEL = 512)!!"), std::string::npos);
    Bytes d39;
    ASSERT_TRUE(fixture::Ok(recogwrite::CompileAcousticModel(AmText(5, 39), &d39, &info)));
    out = Quiet([&] { EXPECT_EQ(LoadAcousticModelMem(d39.data(), d39.size(), "d39", 36), 0); });
    EXPECT_NE(out.find("nDimN = 39 in d39 and \n  nFeatureDimN = 36 passed to InitFsnRecognizer()"),
              std::string::npos);
    Bytes bad = d39;
    std::memcpy(&bad[0], "hcmx", 4);
    out = Quiet([&] { EXPECT_EQ(LoadAcousticModelMem(bad.data(), bad.size(), "x", 39), 0); });
    EXPECT_NE(out.find("Invalid hcmb format: x !!"), std::string::npos);
    ReleaseAcousticModel();
}

TEST(Loaders, StateScoresUseTheBestMixtureAndClampTheFiller) {
    Resources res;
    Recognizer r;  // supplies the filler limits through a current domain
    ASSERT_TRUE(r.Build());
    std::vector<float> x(kFeatureFrameSize, 0.0f);
    x[LitDim(1, 2)] = 4.0f;  // phone b, state 2
    std::fill(g_AcModel.active.begin(), g_AcModel.active.end(), 0);
    g_AcModel.active[1] = 1;
    g_AcModel.active[2] = 1;
    CalcStateScores(x.data(), 0);
    // The best computed state of the group scores 0; the others below it.
    EXPECT_FLOAT_EQ(g_AcModel.stateScore[1 * 3 + 2], 0.0f);
    EXPECT_LT(g_AcModel.stateScore[2 * 3 + 0], -1.0f);
    EXPECT_EQ(g_AcModel.active[1], 0);     // cleared once computed
    EXPECT_EQ(g_AcModel.active[kSil], 1);  // the filler is always wanted next
    for (int s = 0; s < 3; ++s) {
        float v = g_AcModel.stateScore[5 * 3 + s];
        EXPECT_GE(v, -40.0f);
        EXPECT_LE(v, -2.0f);
    }
}

TEST(Loaders, DictionaryLookups) {
    Resources res;
    uint8_t tone = 9;
    std::string out = Quiet([&] {
        const DictEntry* e = FindWordPron(u"KA1", &tone);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tone, 1);
        EXPECT_EQ(DictPronModel(e, 0), 2);
        EXPECT_EQ(FindWordPron(u"ka", &tone), nullptr);
        EXPECT_EQ(tone, 0);
    });
    EXPECT_NE(out.find("Illegal word: ka"), std::string::npos);
    out = Quiet([&] { EXPECT_NE(FindWordPron(u"ba2", &tone), nullptr); });
    EXPECT_EQ(tone, 2);
    EXPECT_EQ(out, "");  // "ba" is English, "ba2" only Chinese: no warning
    // A Chinese-only word without a tone digit, and duplicates.
    Bytes b = TwoDicts("ab a b\nab b a b\nab(2) a a\n", "ma c a\n");
    ASSERT_EQ(LoadDictBinMem(b.data(), b.size(), 0), 1);
    out = Quiet([&] { EXPECT_NE(FindWordPron(u"ma", &tone), nullptr); });
    EXPECT_NE(out.find("Warning: ma is treated as a Chinese word."), std::string::npos);
    const DictEntry* e = nullptr;
    out = Quiet([&] { e = LookupDictWord(0, u"ab"); });
    ASSERT_NE(e, nullptr);
    std::string phones;
    for (int k = 0; k < e->pronLen; ++k) {
        const char16_t* n = DictPhoneName(DictPronModel(e, k));
        phones += std::string(n, n + std::char_traits<char16_t>::length(n)) + " ";
    }
    EXPECT_EQ(out, "Warning: redefined dict entry 'ab', use: " + phones + "\n");
    out = Quiet([&] { EXPECT_EQ(LoadDictBinMem(b.data(), b.size(), 1), 0); });
    EXPECT_NE(out.find("Case sensitivity mismatch !!"), std::string::npos);
    // Words in both dictionaries or in the other one than their tone digit says.
    Bytes bb = TwoDicts("ab a b\nka1 a a\nda3 d a\n", "ab c a\nka1 c a\n");
    ASSERT_EQ(LoadDictBinMem(bb.data(), bb.size(), 0), 1);
    struct Case {
        const char16_t* word;
        int dict;  // expected dictionary
        int tone;
        const char* warning;
    } cases[] = {
        {u"ka1", 1, 1, "Warning: ka1 is found in both dict., Chinese version is used.\n"},
        {u"ab", 0, 0, "Warning: ab is found in both dict., English version is used.\n"},
        {u"da3", 0, 0, "Warning: da3 is treated as an English word.\n"},
    };
    for (const auto& c : cases) {
        const DictEntry* got = nullptr;
        tone = 9;
        out = Quiet([&] { got = FindWordPron(c.word, &tone); });
        EXPECT_EQ(out, c.warning);
        const DictEntry* entry = nullptr;
        Quiet([&] { entry = LookupDictWord(c.dict, c.word); });
        EXPECT_EQ(got, entry) << c.warning;
        EXPECT_EQ(tone, c.tone) << c.warning;
    }
    // The model count must be the acoustic model's once one is loaded.
    const int loaded = g_AcModel.nModels;
    g_AcModel.nModels = loaded + 1;
    out = Quiet([&] { EXPECT_EQ(LoadDictBinMem(bb.data(), bb.size(), 0), 0); });
    EXPECT_NE(out.find("Error: acoustic model # mismatch found in Dict and Ac. model!!"),
              std::string::npos);
    g_AcModel.nModels = loaded;
}

// libsegpin writes ü as "uu" ("luu4"); the syllable table spells it "v".
TEST(Loaders, MandarinSyllablesAnswerBothSpellingsOfUmlautU) {
    recogwrite::DictSpec spec;
    spec.phones = recogwrite::DefaultPhoneSet();
    spec.dicts.resize(2);
    spec.englishIdx = 0;
    spec.chineseIdx = 1;
    ASSERT_TRUE(fixture::Ok(recogwrite::AddMandarinSyllables(spec.phones, &spec.dicts[1])));
    Bytes b = recogwrite::WriteDict(spec);
    ASSERT_EQ(LoadDictBinMem(b.data(), b.size(), 0), 1);
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"lv4", u"luu4"}, {u"nv3", u"nuu3"}, {u"lve4", u"luue4"}, {u"lvn2", u"luun2"}};
    for (auto [v, uu] : cases) {
        const DictEntry* a = LookupDictWord(1, v);
        const DictEntry* c = LookupDictWord(1, uu);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(a->pronLen, c->pronLen);
        for (int k = 0; k < a->pronLen; ++k) EXPECT_EQ(DictPronModel(a, k), DictPronModel(c, k));
    }
    EXPECT_EQ(LookupDictWord(1, u"zhuu1"), nullptr);  // only ü has the second spelling
    ReleaseDictBin();
}

TEST(Loaders, LexiconBuild) {
    Resources res;
    Domain d;
    const char* words[] = {"ab", "/a/_/b/", "ka1_da3", "ka1 ab", "zzz", "<dfr> <dfr>"};
    std::string out = Quiet([&] { ASSERT_EQ(JitBuildLex(6, words, &d, 0), 1); });
    EXPECT_NE(out.find("Warning: illegal word 'zzz' was ignored"), std::string::npos);
    const Lexicon& lex = d.lex;
    EXPECT_EQ(lex.V, 6);
    EXPECT_TRUE(lex.words[4].empty());  // dropped, no record
    // Homophones share one group: size at the first position, 255 after.
    int groupOfAb = -1;
    for (int p = 0; p < lex.V; ++p)
        if (lex.wordList[p] == 0) groupOfAb = p;
    ASSERT_GE(groupOfAb, 0);
    EXPECT_EQ(lex.groupMarks[groupOfAb], 2);
    EXPECT_EQ(lex.groupMarks[groupOfAb + 1], 255);
    EXPECT_EQ(lex.wordList[groupOfAb + 1], 1);
    // Tone records: both syllables toned; a mix with English has none.
    EXPECT_EQ(lex.words[2][0], 2);
    EXPECT_EQ(lex.words[2][1], 0x13);
    EXPECT_STREQ(reinterpret_cast<const char*>(&lex.words[2][2]), "ka1_da3");
    EXPECT_EQ(lex.words[3][0], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&lex.words[5][1]), "<#>");
    // Breadth-first: every child lies after its parent, the root's children first.
    EXPECT_EQ(lex.tree[0].childDist, 1);
    EXPECT_EQ(NodeChildren(lex.tree[0]), lex.RootN);
    d.fsn.nNodes = 3;
    ASSERT_EQ(JitCreateLkAh(&d), 1);
    EXPECT_EQ(d.lkah.nodeOffset[2] - d.lkah.nodeOffset[1], 0u);  // node 1 allows nothing
    EXPECT_EQ(d.lkah.nodeOffset[1] - d.lkah.nodeOffset[0], uint32_t(lex.RootN));
    // 256 homophones on one node: the words past the 254th are refused, the build goes on,
    // and the group keeps a look-ahead class (a mark of 255 would read as "not first").
    std::vector<std::string> many(257, "ab");
    many.back() = "<dfr> <dfr>";
    std::vector<const char*> ptr;
    for (auto& s : many) ptr.push_back(s.c_str());
    out = Quiet([&] { ASSERT_EQ(JitBuildLex(int(ptr.size()), ptr.data(), &d, 0), 1); });
    EXPECT_NE(out.find("Warning: more than 254 homophones of 'ab', the word was ignored"),
              std::string::npos)
        << out;
    EXPECT_FALSE(d.lex.words[253].empty());
    EXPECT_TRUE(d.lex.words[254].empty());
    EXPECT_TRUE(d.lex.words[255].empty());
    EXPECT_FALSE(d.lex.words[256].empty());  // the filler after them still gets in
    ASSERT_EQ(d.lex.wordList[0], 0);
    EXPECT_EQ(d.lex.groupMarks[0], 254);
    ASSERT_EQ(JitCreateLkAh(&d), 1);
    EXPECT_NE(d.lkah.groupClass[0], 0);
    // A word list longer than its 16-bit positions is refused as too large, and the
    // lexicon built before is gone.
    ptr.assign(65536, "ab");
    out = Quiet([&] { ASSERT_EQ(JitBuildLex(int(ptr.size()), ptr.data(), &d, 0), 0); });
    EXPECT_NE(out.find("Error: voc too large!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WordIndexing()"), std::string::npos) << out;
    EXPECT_EQ(d.lex.V, 0);
    EXPECT_TRUE(d.lex.tree.empty());
}

TEST(Loaders, NetworkLayoutsAndLookups) {
    Resources res;
    const char* text =
        "class X x1\nclass Y y1\nnode a X\nnode b X\nnode c X\nnode e Y\n"
        "arc START a 0.2\narc START b 0.3\narc START c 0.1\narc START e 0.4\narc a END\n"
        "arc b END\narc c END\narc e END\n";
    // Class bits (3) + arc bits: 29 -> 32 keeps labels packed, 30 -> 33 separate.
    for (int bits : {29, 30}) {
        recogwrite::GrammarOptions opt;
        opt.arcBits = bits;
        Bytes f = Grammar(text, opt);
        Domain d;
        ASSERT_EQ(InitFsnMem(f.data(), f.size(), 0.0f, &d), 1) << bits;
        EXPECT_EQ(d.fsn.separateClass, bits == 30);
        uint32_t next = 99;
        // X = 4 has a run of three arcs; the lookup answers the run head.
        ASSERT_EQ(FsnFindArc(&d, uint32_t(d.fsn.nArcs), 4, &next), 0.0f);
        EXPECT_EQ(d.fsn.shCnt[next], 3);
        ASSERT_EQ(FsnFindArc(&d, uint32_t(d.fsn.nArcs), 5, &next), 0.0f);
        EXPECT_EQ(d.fsn.shCnt[next], 1);
        EXPECT_EQ(FsnFindArc(&d, uint32_t(d.fsn.nArcs), 2, &next), kLogZero);
        // Starting from a run member's target node works the same.
        uint32_t endArc;
        EXPECT_EQ(FsnFindArc(&d, next, kClassEnd, &endArc), 0.0f);
        EXPECT_EQ(FsnArcInRange(&d, uint32_t(d.fsn.nArcs), next), 0.0f);
        EXPECT_EQ(FsnArcInRange(&d, uint32_t(d.fsn.nArcs), endArc), kLogZero);
    }
    // Three arcs of one label only: the search probes the middle one, a later member
    // of the run, and must answer the run's first arc.
    Bytes run = Grammar(
        "class X x1\nnode a X\nnode b X\nnode c X\narc START a\narc START b\narc START c\n"
        "arc a END\narc b END\narc c END\n");
    Domain d;
    ASSERT_EQ(InitFsnMem(run.data(), run.size(), 0.0f, &d), 1);
    const int first = d.fsn.firstArc(d.fsn, d.fsn.targetOf(d.fsn, d.fsn.nArcs));
    ASSERT_EQ(d.fsn.shCnt[first + 1], -1);
    uint32_t next = 99;
    ASSERT_EQ(FsnFindArc(&d, uint32_t(d.fsn.nArcs), 4, &next), 0.0f);
    EXPECT_EQ(next, uint32_t(first));
}

TEST(Loaders, WordClassMapAndClassFile) {
    Resources res;
    recogwrite::GrammarOut g;
    Grammar(
        "class A w0 w1\nclass B w1 w2\nclass C w2\nclass D w2\nnode a A\nnode b B\n"
        "node c C\nnode d D\narc START a\narc a b\narc b c\narc c d\narc d END\n",
        {}, &g);
    Domain d;
    d.lex.V = 4;  // three words and the filler
    ASSERT_EQ(InitFsnMem(g.fsn.data(), g.fsn.size(), 0, &d), 1);
    ASSERT_EQ(InitVoc2ClassMem(g.voc2class.data(), g.voc2class.size(), "v", &d), 1);
    int nm1;
    const uint16_t* c = GetWordClasses(&d, 2, &nm1);
    EXPECT_EQ(nm1, 2);
    EXPECT_EQ(std::vector<uint16_t>(c, c + 3), (std::vector<uint16_t>{5, 6, 7}));
    c = GetWordClasses(&d, 1, &nm1);
    EXPECT_EQ(nm1, 1);
    EXPECT_EQ(GetWordClasses(&d, 3, &nm1)[0], kClassFiller);
    // Hand-made maps: a word listed twice, and the filler listed.
    auto map = [](std::vector<uint16_t> v) {
        Bytes b;
        recogwrite::Put32(&b, 3);
        for (uint16_t x : v) recogwrite::Put16(&b, x);
        return b;
    };
    Domain e;
    e.lex.V = 3;
    ASSERT_EQ(InitFsnMem(g.fsn.data(), g.fsn.size(), 0, &e), 1);
    Bytes twice = map({2, 0, 4, 0, 4, 0});
    std::string out =
        Quiet([&] { EXPECT_EQ(InitVoc2ClassMem(twice.data(), twice.size(), "t", &e), 0); });
    EXPECT_NE(out.find("Error: invalid file format detected in t !!"), std::string::npos);
    Bytes filler = map({3, 0, 4, 1, 4, 2, 4, 0});
    out = Quiet([&] { EXPECT_EQ(InitVoc2ClassMem(filler.data(), filler.size(), "f", &e), 0); });
    EXPECT_NE(out.find("filler must be the last voc word"), std::string::npos);
    // A word id equal to the vocabulary size (3), in the one-class, two-class and
    // many-class sections: refused by the range check itself, whose message no other
    // check prints (a map read one past its end could say "invalid file format" too).
    for (const auto& [what, words] : std::vector<std::pair<const char*, std::vector<uint16_t>>>{
             {"one class", {1, 3, 4}},
             {"two classes", {0, 1, 3, 4, 5}},
             {"three classes", {0, 0, 1, 3, 4, 5, 6}},
         }) {
        Bytes past = map(words);
        out = Quiet([&] { EXPECT_EQ(InitVoc2ClassMem(past.data(), past.size(), "p", &e), 0); });
        EXPECT_NE(out.find("Error: word id 3 is outside the vocabulary of 3 words in p !!"),
                  std::string::npos)
            << what << ": " << out;
        EXPECT_FALSE(e.v2c.loaded) << what;
    }
    // Class file: fewer records warn; an id of nClasses + 4 overflows.
    const char few[] = "4 A\n5 B\n";
    out = Quiet([&] { EXPECT_EQ(LoadClassMem(few, sizeof few - 1, "few", &d), 1); });
    EXPECT_NE(out.find("Class number mismatch in class files: few"), std::string::npos);
    EXPECT_EQ(d.classNames[3], "#");
    const char over[] = "8 Z\n";
    out = Quiet([&] { EXPECT_EQ(LoadClassMem(over, sizeof over - 1, "over", &d), 0); });
    EXPECT_NE(out.find("Error: Class ID overflow in over"), std::string::npos);
    const char same[] = "4 A\n4 B\n";
    out = Quiet([&] { EXPECT_EQ(LoadClassMem(same, sizeof same - 1, "s", &d), 0); });
    EXPECT_NE(out.find("Error: 'A' and 'B' have the same index!!"), std::string::npos);
}

TEST(Loaders, InconsistentFilesAreRefused) {
    Resources res;
    recogwrite::GrammarOut g;
    Grammar(kGrammar, {}, &g);
    Domain d;
    // An arc target beyond the nodes.
    Bytes f = g.fsn;
    size_t targets = f.size() - 2 * g.nArcs;
    f[targets] = 0x7f;
    std::string out = Quiet([&] { EXPECT_EQ(InitFsnMem(f.data(), f.size(), 0, &d), 0); });
    EXPECT_NE(out.find("Something wrong in InitFsn()!!"), std::string::npos);
    // A later member of a run pointing past the nodes (the run check reads it).
    recogwrite::GrammarOut run;
    Grammar("class X x1\nnode a X\nnode b X\narc START a\narc START b\narc a END\narc b END\n", {},
            &run);
    Bytes rf = run.fsn;
    size_t second = rf.size() - 2 * size_t(run.nArcs) + 2;
    rf[second] = 0x7f;
    Quiet([&] { EXPECT_EQ(InitFsnMem(rf.data(), rf.size(), 0, &d), 0); });
    // Lexicon: a child range past the tree, a model count from another model.
    Bytes lex, la;
    ASSERT_TRUE(
        fixture::Ok(recogwrite::CompileLexicon(g.words, g.fsn, g.voc2class, &lex, &la, nullptr)));
    Bytes bad = lex;
    int32_t other = 7;
    std::memcpy(&bad[0], &other, 4);
    out = Quiet([&] { EXPECT_EQ(LoadLexiconMem(bad.data(), bad.size(), &d), 0); });
    EXPECT_NE(out.find("Mismatched model # detected"), std::string::npos);
    // Look-ahead before the lexicon.
    Domain empty;
    out = Quiet([&] { EXPECT_EQ(LoadLkAhMem(la.data(), la.size(), &empty), 0); });
    EXPECT_NE(out.find("Voc # mismatch or please load lexicon before Wlookhead !!"),
              std::string::npos);
    // Dictionary announcing nine dictionaries.
    Bytes dict = res.dict;
    size_t at = 8 + 2 * 0;  // nModels, nPhoneChars, pool, offsets, case, nDicts
    int32_t nModels, nChars;
    std::memcpy(&nModels, &dict[0], 4);
    std::memcpy(&nChars, &dict[4], 4);
    at = 8 + 2 * size_t(nChars) + 4 * size_t(nModels + 1) + 4;
    int32_t nine = 9;
    std::memcpy(&dict[at], &nine, 4);
    out = Quiet([&] { EXPECT_EQ(LoadDictBinMem(dict.data(), dict.size(), 0), 0); });
    EXPECT_NE(out.find("9 dictionaries in one file (at most 8)"), std::string::npos);
}

TEST(Loaders, ConfidenceThresholdFile) {
    Domain d;
    d.lex.V = 3;
    Bytes b;
    recogwrite::Put32(&b, 1);
    // Word 0: t = -3, x = -5 (x <= t: t = x); word 1: t = -6, x = -4 (deviation scaled);
    // word 2: flags 1, x present but ignored.
    recogwrite::PutF(&b, -3);
    b.push_back(5);
    recogwrite::PutF(&b, -5);
    recogwrite::PutF(&b, -6);
    b.push_back(5);
    recogwrite::PutF(&b, -4);
    recogwrite::PutF(&b, -2);
    b.push_back(1);
    recogwrite::PutF(&b, -9);
    ASSERT_EQ(LoadMultiCMMem(b.data(), b.size(), 0.5f, 0.25f, &d), 1);
    EXPECT_FLOAT_EQ(d.cmThresh[0], -5 + 0.25f);
    EXPECT_FLOAT_EQ(d.cmThresh[1], (-6 - -4) * 0.5f + -4 + 0.25f);
    EXPECT_FLOAT_EQ(d.cmThresh[2], -2 + 0.25f);
}

// The lexicon, look-ahead and threshold loaders' console lines, which callers and the
// start-up record rely on.
TEST(Loaders, LexiconLookAheadAndThresholdMessages) {
    Resources res;
    recogwrite::GrammarOut g;
    Grammar(kGrammar, {}, &g);
    Bytes lex, la, cm;
    ASSERT_TRUE(
        fixture::Ok(recogwrite::CompileLexicon(g.words, g.fsn, g.voc2class, &lex, &la, nullptr)));
    ASSERT_TRUE(fixture::Ok(recogwrite::CompileCm("ab -3 -2\ncd -4\n", g.words, &cm)));
    testsupport::TempDir tmp{"lexmsg"};
    const std::string missing = (tmp.path() / "none.bin").string();
    Domain d;
    std::string out = Quiet([&] { EXPECT_EQ(LoadLexiconMem(lex.data(), lex.size(), &d), 1); });
    EXPECT_EQ(out, "## voc=" + std::to_string(d.lex.V) + ", RootN=" + std::to_string(d.lex.RootN) +
                       ", TreeNdN=" + std::to_string(d.lex.TreeNdN) + " ##\n");
    EXPECT_EQ(d.lex.V, int(g.words.size()) + 1);  // the words and the filler
    ASSERT_EQ(InitFsnMem(g.fsn.data(), g.fsn.size(), 0, &d), 1);
    Domain otherNet;  // the same lexicon under a network of one more node
    Quiet([&] { EXPECT_EQ(LoadLexiconMem(lex.data(), lex.size(), &otherNet), 1); });
    otherNet.fsn.nNodes = d.fsn.nNodes + 1;
    const Bytes cut(cm.begin(), cm.end() - 1);
    const struct {
        const char* what;
        std::function<int()> load;
        std::string message;
    } cases[] = {
        {"lexicon file", [&] { return LoadLexicon(missing.c_str(), &d); },
         "Cannot open " + missing + " for read !!\n"},
        {"look-ahead file", [&] { return LoadLkAh(missing.c_str(), &d); },
         "Cannot open " + missing + " for read !!\n"},
        {"look-ahead of another network",
         [&] { return LoadLkAhMem(la.data(), la.size(), &otherNet); },
         "FsnNd # mismatch or please load lexicon before Wlookhead !!\n"},
        {"threshold file", [&] { return LoadMultiCM(missing.c_str(), 0, 1, 0, &d); },
         "Cannot open " + missing + " !!\n"},
        {"short threshold file", [&] { return LoadMultiCMMem(cut.data(), cut.size(), 1, 0, &d); },
         "fread() failed !!\n"},
    };
    for (const auto& c : cases) {
        out = Quiet([&] { EXPECT_EQ(c.load(), 0) << c.what; });
        EXPECT_EQ(out, c.message) << c.what;
    }
    // A display text over 255 characters fails the build.
    std::string longWord = "ab";
    for (int k = 0; k < 85; ++k) longWord += " ab";
    const char* words[] = {longWord.c_str(), "<dfr> <dfr>"};
    out = Quiet([&] { EXPECT_EQ(JitBuildLex(2, words, &d, 0), 0); });
    std::string joined = "ab";
    for (int k = 0; k < 85; ++k) joined += "_ab";
    EXPECT_NE(out.find("Error: word length is too long: " + joined), std::string::npos) << out;
}
