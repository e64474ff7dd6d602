// Decoys beside the contacts: the list's format and which decoys a contact
// list keeps out.
#include "decoys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using dialogue::Decoy;

std::vector<std::string> Words(const std::vector<Decoy>& decoys) {
    std::vector<std::string> out;
    for (const Decoy& d : decoys) out.push_back(d.word);
    return out;
}

TEST(Decoys, ParsesWordsAndPhonesWithCommentsAndBlankLines) {
    std::vector<Decoy> d;
    std::string error;
    ASSERT_TRUE(
        dialogue::ParseDecoys("# a comment\n\ncheap /ch/_/iy/_/p/   # trailing\r\n"
                              "  shelf\t/sh/_/eh/_/l/_/f/\n",
                              &d, &error))
        << error;
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].word, "cheap");
    EXPECT_EQ(d[0].phones, "/ch/_/iy/_/p/");
    EXPECT_EQ(d[1].word, "shelf");
    EXPECT_EQ(d[1].phones, "/sh/_/eh/_/l/_/f/");
}

TEST(Decoys, RefusesALineOfAnotherFormAndNamesIt) {
    struct Case {
        const char* line;
    } cases[] = {
        {"cheap"},                      // no phones
        {"cheap /ch/_/iy/_/p/ extra"},  // a third field
        {"cheap ch_iy_p"},              // no slashes
        {"cheap /ch/__/iy/"},           // a word gap: a decoy is one word
        {"cheap /ch/_/iy/_"},           // a trailing join
        {"cheap /CH/_/iy/"},            // not a phone name
        {"cheap //_/iy/"},              // an empty phone
        {"cheap (/ch/_/iy/)"},          // alternatives are not the list's form
    };
    for (const auto& c : cases) {
        std::vector<Decoy> d;
        std::string error;
        const std::string text = std::string("shelf /sh/_/eh/_/l/_/f/\n# note\n") + c.line + "\n";
        EXPECT_FALSE(dialogue::ParseDecoys(text, &d, &error)) << c.line;
        EXPECT_TRUE(d.empty()) << c.line;
        EXPECT_EQ(error.rfind("line 3:", 0), 0u) << c.line << ": " << error;
    }
}

TEST(Decoys, OnesWithinAPhoneOfAContactsAlternativeAreLeftOut) {
    const std::vector<Decoy> decoys = {
        {"cheap", "/ch/_/iy/_/p/"},          {"shelf", "/sh/_/eh/_/l/_/f/"},
        {"pocket", "/p/_/aa/_/k/_/ah/_/t/"}, {"yellow", "/y/_/eh/_/l/_/ow/"},
        {"bridge", "/b/_/r/_/ih/_/jh/"},
    };
    // Cheap: the second alternative is the decoy itself. Shelf: one phone
    // substituted. Pocket: one phone more, across a word gap. Yellow: two
    // phones away stays. Bridge: one phone missing.
    const std::vector<std::string> contacts = {
        "(/k/_/aa/_/r/_/l/ /ch/_/iy/_/p/)", "(/sh/_/eh/_/l/_/v/)", "(/p/_/aa/__/k/_/ah/_/t/_/s/)",
        "(/y/_/ae/_/l/_/ow/_/z/)",          "(/b/_/r/_/ih/)",
    };
    EXPECT_EQ(Words(dialogue::DecoysApartFrom(decoys, contacts)),
              (std::vector<std::string>{"yellow"}));
    // Each contact alone keeps every decoy but its own.
    EXPECT_EQ(Words(dialogue::DecoysApartFrom(decoys, {contacts[1]})),
              (std::vector<std::string>{"cheap", "pocket", "yellow", "bridge"}));
    EXPECT_EQ(Words(dialogue::DecoysApartFrom(decoys, {})).size(), decoys.size());
}

// The shipped list parses, and none of its words is within a phone of another:
// each one covers ground of its own.
TEST(Decoys, TheShippedListParses) {
    std::ifstream in(dialogue::kDecoyFile, std::ios::binary);
    ASSERT_TRUE(in) << dialogue::kDecoyFile << ": run from build/*/run";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Decoy> d;
    std::string error;
    ASSERT_TRUE(dialogue::ParseDecoys(text, &d, &error)) << error;
    EXPECT_GE(d.size(), 5u);
    for (size_t i = 0; i < d.size(); ++i) {
        std::vector<Decoy> others = d;
        others.erase(others.begin() + static_cast<long>(i));
        EXPECT_EQ(dialogue::DecoysApartFrom(others, {"(" + d[i].phones + ")"}).size(),
                  others.size())
            << d[i].word;
    }
}

}  // namespace
