// Configuration files, start-up and the domain registry.
#include "fixture.h"

using namespace fixture;

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text) {
        char tmpl[] = "/tmp/recogcfg.XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        FILE* f = fdopen(fd, "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    ~TempFile() { std::remove(path.c_str()); }
};

std::string MasterError(const std::string& text) {
    TempFile f(text);
    MasterConfig m;
    testing::internal::CaptureStdout();
    int ok = ParseMasterConfig(f.path.c_str(), &m);
    std::string out = testing::internal::GetCapturedStdout();
    return ok ? "" : out;
}

}  // namespace

TEST(Config, MasterFileErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"-CfgGlobal g.cfg -StaticDomain A a.cfg -DefaultDomain A\n",
         "ParseSpareNum() returns 0 !!"},
        {"-MaxSpareDmoain 0 -CfgGlobal g.cfg -DefaultDomain A\n", "ParseSpareNum() returns 0 !!"},
        {"-MaxSpareDmoain\n", "Missing value for '-MaxSpareDmoain'"},
        {"-MaxSpareDmoain 1 -CfgGlobal g -StaticDomain A a -StaticDomain B b -DefaultDomain A",
         "Domain # exceeds the limit (1)"},
        {"-MaxSpareDmoain 1 -CfgGlobal g -StaticDomain A a -JitDomain B b -DefaultDomain A",
         "Domain # exceeds the limit (1)"},
        // A later, larger maximum cannot admit more than the first one sized.
        {"-MaxSpareDmoain 1 -MaxSpareDmoain 5 -CfgGlobal g -StaticDomain A a -StaticDomain B b "
         "-DefaultDomain A",
         "Domain # exceeds the limit (1)"},
        {"-MaxSpareDmoain 2 -CfgGlobal g -Frobnicate 1", "Unknown keywords '-Frobnicate'"},
        {"-MaxSpareDmoain 2 -CfgGlobal", "Missing value for parameter -CfgGlobal"},
        {"-MaxSpareDmoain 2 -CfgGlobal g -StaticDomain A", "Missing config file for domain A"},
        {"-MaxSpareDmoain 2 -StaticDomain A a -DefaultDomain A", "Please specify '-CfgGlobal'"},
        {"-MaxSpareDmoain 2 -CfgGlobal g -StaticDomain A a", "Please specify the default domain"},
        {"-MaxSpareDmoain 2 -CfgGlobal g -StaticDomain A a -DefaultDomain B",
         "Illegal default domain: 'B'"},
    };
    for (auto& c : cases)
        EXPECT_NE(MasterError(c.text).find(c.message), std::string::npos) << c.text;
    EXPECT_EQ(MasterError("# comment -MaxSpareDmoain 9\n-MaxSpareDmoain 2 ; x\n-CfgGlobal g\n"
                          "// -Bogus\n-JitDomain J j -StaticDomain S s -DefaultDomain J\n"),
              "");
    testing::internal::CaptureStdout();
    MasterConfig m;
    EXPECT_EQ(ParseMasterConfig("/nonexistent/Master.cfg", &m), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Cannot open the config file: /nonexistent/Master.cfg"),
              std::string::npos);
}

TEST(Config, CommentOnlyFileGetsTheDefaults) {
    TempFile f("; nothing here\n# nor here\n// nor here\n");
    RecogConfig c;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ParseConfigFsnRecognizer(f.path.c_str(), &c), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(c.acceptRaw, -3.61f);
    EXPECT_FLOAT_EQ(c.acceptNorm, 50.0f);
    EXPECT_FLOAT_EQ(c.rejectRaw, -5.55f);
    EXPECT_FLOAT_EQ(c.rejectNorm, 25.0f);
    EXPECT_FLOAT_EQ(c.acBeamThreshold, -128.0f);
    EXPECT_EQ(c.acSeedFloor, 640);
    EXPECT_EQ(c.lmBeamFloor, 20);
    EXPECT_FLOAT_EQ(c.confScale, 1.0f);
    EXPECT_NE(out.find("Warning: <AcSeedFloor> is replaced from 0 to 640 !!"), std::string::npos);
    EXPECT_NE(out.find("Warning: <LmBeamFloor> is replaced from 0 to 20 !!"), std::string::npos);
}

TEST(Config, RecogniserFileValuesAndErrors) {
    TempFile ok(
        "<AcBeamWidth> 300 <LmBeamWidth> 70000 <CmPolicy> byword 0.5\n"
        "<RejectScoreMap> -4 30 <ConfPattern> NAME <SdsRate> 3 -CM x.cm\n");
    RecogConfig c;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ParseConfigFsnRecognizer(ok.path.c_str(), &c), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.acBeamWidth, 300);
    EXPECT_EQ(c.lmBeamWidth, int16_t(70000));  // kept as 16 bits
    EXPECT_EQ(c.cmPolicyByWord, 1);
    EXPECT_FLOAT_EQ(c.cmMargin, 0.5f);
    EXPECT_FLOAT_EQ(c.rejectRaw, -4.0f);
    EXPECT_EQ(c.confPattern, u"NAME");
    EXPECT_EQ(c.cm, "x.cm");
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"<CmPolicy> ByWord", "Syntax error: a CM margin is missing ByWord"},
        {"<CmPolicy> Loudly 1", "Unknown CM policy: Loudly, please use ByWord or BySentence"},
        {"<RejectScoreMap> -4 x", "Syntax error: a normalized score is missing after -4"},
        {"<AcBeamWidth>", "Missing value for parameter <AcBeamWidth>"},
        {"<acbeamwidth> 3", "Unknown keywords '<acbeamwidth>'"},
    };
    for (auto& cs : cases) {
        TempFile f(cs.text);
        RecogConfig rc;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParseConfigFsnRecognizer(f.path.c_str(), &rc), 0) << cs.text;
        EXPECT_NE(testing::internal::GetCapturedStdout().find(cs.message), std::string::npos)
            << cs.text;
    }
}

TEST(Config, DomainsEnumerateInMasterOrder) {
    Recognizer r;
    r.Write();
    std::string menu = r.P("menu.cfg"), jit = r.P("jit.cfg");
    Write(r.dir / "Master.cfg", "-MaxSpareDmoain 6\n-CfgGlobal " + r.P("global.cfg") +
                                    "\n-StaticDomain S1 " + menu + "\n-JitDomain J1 " + jit +
                                    "\n-StaticDomain S2 " + menu + "\n-JitDomain J2 " + jit +
                                    "\n-StaticDomain Broken /nonexistent.cfg\n-DefaultDomain S2\n");
    ASSERT_EQ(InitFsnRecognizer(r.P("Master.cfg").c_str(), kRecogFeatureDim), 1);
    std::vector<std::string> names;
    char name[kPathMax];
    for (int it = -1; GetNextDomain(&it, name);) names.push_back(name);
    // The broken domain is skipped; the others load in file order.
    EXPECT_EQ(names, (std::vector<std::string>{"S1", "S2", "J1", "J2"}));
    EXPECT_EQ(SetCurDomain("S1"), 1);
    EXPECT_EQ(SetCurDomain("J1"), 0);  // JIT domains only through SetJitDomain
    EXPECT_EQ(SetCurDomain("Nope"), 0);
}

TEST(Config, StartupFailures) {
    struct Case {
        const char* what;
        std::string global;
        const char* message;
    } cases[] = {
        {"no model", "-Dict /x\n", "LoadAcousticModelC() failed"},
        {"tone model without the tone module", "", "InitToneRecog() failed"},
    };
    for (auto& c : cases) {
        Recognizer r;
        r.globalExtra = c.what == std::string("no model") ? "-ModelAc /nonexistent.hcmb\n"
                                                          : "-ToneModel /nonexistent.tone\n";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(r.Build()) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what;
        EXPECT_NE(out.find("InitDmIndeps() failed"), std::string::npos) << c.what;
    }
    // A domain asking for tone without a tone model is refused, the rest loads.
    Recognizer r;
    r.domainExtra = "<ToneRescoreNbest> 3\n";
    r.defaultDomain = "NameJit";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.Build());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("Please specify -ToneModel in the global cfg, or do not use <ToneRescoreNbest>"),
        std::string::npos);
    EXPECT_NE(out.find("DoLoadAndRegStaticDomain() failed"), std::string::npos);
}

TEST(Config, ErrorLogEntryFormat) {
    testsupport::TempDir dir("recoglog");
    std::string path = (dir / "sub/err.txt").string();
    testing::internal::CaptureStdout();
    ASSERT_EQ(WriteAsrErrLog(path.c_str(), nullptr, "something broke"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "something broke\n");
    std::string text;
    ASSERT_TRUE(recogwrite::ReadFileText(path, &text));
    EXPECT_NE(text.find("\n  id = (null)\n  info = something broke\n\n"), std::string::npos);
    // The log holds what callers said: the folder it makes and the file are the user's alone.
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status((dir / "sub").string()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(WriteAsrErrLog("/proc/no/such/dir/x.txt", nullptr, "x"), 0);
}

TEST(Config, SemanticGrammarIsLoadedWithItsDomainOrFailsIt) {
    {
        Recognizer r;
        ASSERT_TRUE(r.Build());
        EXPECT_FALSE(g_pCurDomain->sem.loaded);  // no "-Grammar": no parser memory
        EXPECT_TRUE(g_pCurDomain->sem.stack.empty());
    }
    Bytes sem;
    ASSERT_TRUE(
        fixture::Ok(recogwrite::CompileSemGrammar("<s> = <n> dc | <n>\n<n> = ab | ba\n", &sem)));
    for (bool truncate : {false, true}) {
        Recognizer r;
        Bytes b = sem;
        if (truncate) b.resize(b.size() - 12);  // inside the rules
        r.defaultDomain = "NameJit";
        Write(r.dir / "sem.bin", b);
        r.domainExtra = "-Grammar " + r.P("sem.bin") + "\n<MaxChartSt> 64\n<MaxChartBk> 32\n";
        testing::internal::CaptureStdout();
        bool built = r.Build();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built) << truncate << out;
        int iter = -1;
        char name[kPathMax];
        GetNextDomain(&iter, name);
        if (truncate) {
            EXPECT_STRNE(name, "Menu");  // the static domain did not load
            EXPECT_NE(out.find("LoadBinaryGrammar('" + r.P("sem.bin") + "') failed !!"),
                      std::string::npos);
            EXPECT_NE(out.find("InitParser() failed"), std::string::npos);
        } else {
            EXPECT_STREQ(name, "Menu");
            ASSERT_EQ(SetCurDomain("Menu"), 1);
            const SemGrammar& g = g_pCurDomain->sem;
            EXPECT_TRUE(g.loaded);
            EXPECT_EQ(g.nNonTerm, 2);
            EXPECT_EQ(g.nRules, 4);
            EXPECT_EQ(g.stack.size(), 128u);
            EXPECT_EQ(g.nextBlock, 1);
        }
    }
    // Without chart limits the grammar still loads; a limit that cannot be reserved fails.
    for (const char* limits : {"", "<MaxChartSt> -1\n<MaxChartBk> 32\n"}) {
        Recognizer r;
        Write(r.dir / "sem.bin", sem);
        r.defaultDomain = "NameJit";
        r.domainExtra = "-Grammar " + r.P("sem.bin") + "\n" + limits;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(r.Build());
        std::string out = testing::internal::GetCapturedStdout();
        if (*limits) {
            EXPECT_NE(out.find("InitChart('-1', '32') failed !!"), std::string::npos) << out;
            EXPECT_NE(out.find("LoadDomainDep(Menu) failed"), std::string::npos);
        } else {
            ASSERT_EQ(SetCurDomain("Menu"), 1) << out;
            EXPECT_TRUE(g_pCurDomain->sem.loaded);
            EXPECT_TRUE(g_pCurDomain->sem.stack.empty());
        }
    }
    // A grammar file that cannot be opened fails the load the same way.
    Recognizer r;
    r.defaultDomain = "NameJit";
    r.domainExtra = "-Grammar " + r.P("none.bin") + "\n<MaxChartSt> 64\n<MaxChartBk> 32\n";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.Build());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot open the grammar file " + r.P("none.bin") +
                       " !!\nLoadBinaryGrammar('" + r.P("none.bin") + "') failed !!"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LoadDomainDep(Menu) failed"), std::string::npos);
}
