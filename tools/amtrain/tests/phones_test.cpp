// ipa-phones.awk: espeak-ng's IPA of a foreign word onto our phone names, or
// nothing when one of its sounds has no clean counterpart.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/process.h"

namespace {

std::string Map(const std::string& lang, const std::string& ipa) {
    auto r = testsupport::RunProgram(
        {"/usr/bin/awk", "-v", "lang=" + lang, "-f", AMTRAIN_DIR "/ipa-phones.awk"},
        {.env = {"LC_ALL=C"}, .input = ipa + "\n"});
    EXPECT_EQ(r.status, 0) << r.output;
    if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

TEST(IpaPhones, MapsCleanSoundsAndRefusesTheRest) {
    struct Case {
        const char *lang, *ipa, *phones;
    } cases[] = {
        // stress and length marks go; longest match: tʃ is one phone, not t + ʃ
        {"it", "ditʃannˈɔve", "/d/ /iy/ /ch/ /aa/ /n/ /n/ /ao/ /v/ /ey/"},
        {"es", "sˈeɪs", "/s/ /ey/ /s/"},
        {"it", "dʒˈɛnːa", "/jh/ /eh/ /n/ /aa/"},
        // one sound onto two phones
        {"es", "ɲˈo", "/n/ /y/ /ow/"},
        {"it", "tsˈio", "/t/ /s/ /iy/ /ow/"},
        // palatalisation is dropped; Russian y is a close central vowel
        {"ru", "pʲˈatʲ", "/p/ /aa/ /t/"},
        {"ru", "bˈyl", "/b/ /ih/ /l/"},
        // no clean counterpart: taps and trills, uvular r, front rounded and
        // nasal vowels, a language switch
        {"es", "θˈeɾo", ""},
        {"it", "trˈɛ", ""},
        {"fr", "zeʁˈo", ""},
        {"fr", "ˈy", ""},
        {"fr", "sˈɛ̃k", ""},
        {"ru", "(en)bˈiː(ru)", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Map(c.lang, c.ipa), c.phones) << c.lang << " " << c.ipa;
}

}  // namespace
