// Custom prompt files: complete, damaged and odd ones; placeholder passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "custom_prompts.h"

namespace {

const char* const kTags[] = {
    "<MainGreeting>",
    "<Prompt_NameRecognized>",
    "<Prompt_NameNotRecognized_1>",
    "<Prompt_NameNotRecognized_2>",
    "<Prompt_NameNotRecognized_3>",
    "<Prompt_ConfirmOkRecognized>",
    "<Prompt_ConfirmCancelRecognized>",
    "<Prompt_ConfirmRetryRecognized>",
    "<Prompt_ConfirmNotRecognized_1>",
    "<Prompt_ConfirmNotRecognized_2>",
    "<Prompt_ConfirmNotRecognized_3>",
    "<Prompt_CallTransferNotAnswered>",
    "<PIN_NUMBER>",
};

std::string Complete() {
    std::string s = "comment before the first tag\n";
    for (int i = 0; i < 13; ++i)
        s += std::string(kTags[i]) + "text " + std::to_string(i) + "\n#####\nbetween\n";
    return s;
}

class CustomPrompts : public ::testing::Test {
  protected:
    std::string Write(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::string path_ = (std::filesystem::temp_directory_path() /
                         ("cfgTellbox." + std::to_string(::getpid()) + ".txt"))
                            .string();
    CustomPromptTable table_;
};

TEST_F(CustomPrompts, ACompleteFileFillsEveryEntryWithItsBytes) {
    ASSERT_EQ(LoadCustomPrompts(Write(Complete()).c_str(), table_), 0);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(table_[i], "text " + std::to_string(i) + "\n");

    // An empty entry stays empty; a tag occurring twice: the first after the
    // previous separator wins.
    std::string s = Complete();
    s.replace(s.find("text 1\n"), 7, "");
    s.replace(s.find("<Prompt_NameNotRecognized_1>"), 0, "<Prompt_NameNotRecognized_1>early#####");
    ASSERT_EQ(LoadCustomPrompts(Write(s).c_str(), table_), 0);
    EXPECT_EQ(table_[1], "");
    EXPECT_EQ(table_[2], "early");
    EXPECT_EQ(table_[3], "text 3\n");

    // The next tag is looked for from the separator on: one inside a text is
    // part of that text.
    s = Complete();
    s.replace(s.find("text 0\n"), 7, "say <Prompt_NameRecognized>x");
    ASSERT_EQ(LoadCustomPrompts(Write(s).c_str(), table_), 0);
    EXPECT_EQ(table_[0], "say <Prompt_NameRecognized>x");
    EXPECT_EQ(table_[1], "text 1\n");
}

TEST_F(CustomPrompts, ADamagedFileCountsAsAbsent) {
    EXPECT_EQ(LoadCustomPrompts("/nonexistent/cfgTellbox.txt", table_), -1);
    std::string missing_tag = Complete();
    missing_tag.erase(missing_tag.find("<PIN_NUMBER>"), 12);
    EXPECT_EQ(LoadCustomPrompts(Write(missing_tag).c_str(), table_), -1);
    EXPECT_EQ(table_[11], "text 11\n");  // entries before the failure stay
    EXPECT_FALSE(table_[12].has_value());

    std::string swapped = Complete();
    std::size_t a = swapped.find("<MainGreeting>");
    swapped.replace(a, 14, "<XMainGreeting>");
    swapped += "<MainGreeting>late#####";
    EXPECT_EQ(LoadCustomPrompts(Write(swapped).c_str(), table_), -1);

    std::string no_separator = Complete();
    no_separator.erase(no_separator.rfind("#####"), 5);
    EXPECT_EQ(LoadCustomPrompts(Write(no_separator).c_str(), table_), -1);
}

TEST(FormatCustomPrompt, PlaceholdersAreReplacedInTurn) {
    g_szRecognizedValue.Set("Bob");
    g_szUserNameValue.Set("Ann %EXAMPLE%");
    g_szExampleValue.Set("Carl");
    std::string out = "stale";
    FormatCustomPrompt("%RECOGNIZED% %USERNAME% and %EXAMPLE%, %RECOGNIZED%!", &out);
    EXPECT_EQ(out, "Bob Ann Carl and Carl, Bob!");
    FormatCustomPrompt("no placeholder", &out);
    EXPECT_EQ(out, "no placeholder");
    g_szRecognizedValue.Set("%RECOGNIZED%");
    FormatCustomPrompt("%RECOGNIZED%", &out);
    EXPECT_EQ(out, "%RECOGNIZED%");
}

}  // namespace
