// Trains small models from fixture dictionaries and checks the exported calls
// and the file checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lts_model.h"
#include "lts_train.h"
#include "phonify/phonify.h"

namespace fs = std::filesystem;

namespace {

class PhonifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("phonify-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        labels_ = (dir_ / "labels.t2p").string();
        tree_ = (dir_ / "tree.t2p").string();
    }
    void TearDown() override {
        PhonifyRelease();
        fs::remove_all(dir_);
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    phonify::LtsModel TrainFixture(const phonify::TrainOptions& options = {}) {
        std::vector<phonify::DictEntry> entries;
        auto err = phonify::ReadCmuDict(Write("dict",
                                              ";;; fixture\n"
                                              "cat K AE1 T\n"
                                              "cats K AE1 T S\n"
                                              "tax T AE1 K S\n"
                                              "taxi T AE1 K S IY0\n"
                                              "kit K IH1 T\n"
                                              "kite K AY1 T\n"
                                              "site S AY1 T\n"
                                              "sit S IH1 T\n"
                                              "sit(2) S IY1 T\n"
                                              "x-ray EH1 K S R EY2\n"),
                                        entries);
        EXPECT_FALSE(err) << *err;
        EXPECT_EQ(entries.size(), 8u);  // the alternate and the word with "-" are skipped
        return phonify::Train(entries, options);
    }
    fs::path dir_;
    std::string labels_, tree_;
};

TEST_F(PhonifyTest, TrainedModelReproducesItsWordsThroughTheFiles) {
    phonify::LtsModel model = TrainFixture();
    ASSERT_FALSE(model.Save(labels_, tree_));
    ASSERT_EQ(PhonifyInit(labels_.c_str(), tree_.c_str()) & 1, 1);
    const std::pair<const char*, const char*> cases[] = {
        {"cat", "K AE T"},       {"tax", "T AE K S"},  {"kite", "K AY T"}, {"sit", "S IH T"},
        {"taxi", "T AE K S IY"}, {"c-a-t!", "K AE T"}, {"", ""},
    };
    for (auto [word, phones] : cases) {
        char out[256];
        int n = PhonifyWord(word, out, sizeof out);
        EXPECT_STREQ(out, phones) << word;
        const int expected =
            *phones ? 1 + static_cast<int>(std::count(phones, phones + std::strlen(phones), ' '))
                    : 0;
        EXPECT_EQ(n, expected) << word;
    }
}

TEST_F(PhonifyTest, PhonesCanCarryTheRecognizersNames) {
    phonify::TrainOptions options;
    options.phone_name = phonify::RecognizerPhoneName;
    ASSERT_FALSE(TrainFixture(options).Save(labels_, tree_));
    ASSERT_EQ(PhonifyInit(labels_.c_str(), tree_.c_str()) & 1, 1);
    char out[64];
    PhonifyWord("taxi", out, sizeof out);
    EXPECT_STREQ(out, "/t/ /ae/ /k/ /s/ /iy/");
}

TEST_F(PhonifyTest, OutputIsCutAtAPhoneBoundary) {
    ASSERT_FALSE(TrainFixture().Save(labels_, tree_));
    ASSERT_EQ(PhonifyInit(labels_.c_str(), tree_.c_str()) & 1, 1);
    char out[8];
    EXPECT_EQ(PhonifyWord("taxi", out, 8), 3);  // "T AE K" fits, " S" would not
    EXPECT_STREQ(out, "T AE K");
    EXPECT_EQ(PhonifyWord("taxi", out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(PhonifyWord("taxi", out, 0), -1);
    EXPECT_EQ(PhonifyWord(nullptr, out, 8), -1);
}

TEST_F(PhonifyTest, WithoutAModelNothingIsPredicted) {
    char out[16] = "x";
    EXPECT_EQ(PhonifyWord("cat", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(PhonifyInit((dir_ / "none").c_str(), (dir_ / "none2").c_str()) & 1, 0);
}

TEST_F(PhonifyTest, DamagedFilesAreRejectedAndTheLoadedModelKept) {
    phonify::LtsModel model = TrainFixture();
    ASSERT_FALSE(model.Save(labels_, tree_));
    ASSERT_EQ(PhonifyInit(labels_.c_str(), tree_.c_str()) & 1, 1);
    std::ifstream in(tree_, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    std::string bad_node = good;
    // Tree 0 (the boundary) is empty; the first node of tree 1 follows its count.
    bad_node[24 + 4 + 4] = 9;
    const std::pair<std::string, std::string> trees[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 3)},
        {"trailing", good + "x"},
        {"magic", "T2PXREE" + good.substr(7)},
        {"question", bad_node},
    };
    for (const auto& [what, data] : trees) {
        std::string path = Write("tree-" + what, data);
        phonify::LtsModel m;
        EXPECT_TRUE(m.Load(labels_, path).has_value()) << what;
        EXPECT_EQ(PhonifyInit(labels_.c_str(), path.c_str()) & 1, 0) << what;
    }
    // Hand-made trees on the real header: every tree one node, tree 1's node as given.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    uint32_t label_count = 0;
    std::memcpy(&label_count, good.data() + 16, 4);
    auto node = [&](uint8_t question, int8_t offset, uint8_t value, uint32_t yes, uint32_t no,
                    uint32_t label) {
        return std::string{static_cast<char>(question), static_cast<char>(offset),
                           static_cast<char>(value), '\0'} +
               u32(yes) + u32(no) + u32(label);
    };
    auto with_tree1 = [&](uint32_t count, const std::string& nodes) {
        std::string t = good.substr(0, 24);
        for (int tree = 0; tree < 28; ++tree)
            t += tree == 1 ? u32(count) + nodes : u32(1) + node(0, 0, 0, 0, 0, 0);
        return t;
    };
    const std::string leaf0 = node(0, 0, 0, 0, 0, 0);
    ASSERT_FALSE(phonify::LtsModel().Load(labels_, Write("tree-valid", with_tree1(1, leaf0))))
        << "the hand-made baseline must load";
    const std::pair<std::string, std::string> made[] = {
        {"label past the labels", with_tree1(1, node(0, 0, 0, 0, 0, label_count))},
        {"symbol past the alphabet", with_tree1(3, node(1, 0, 28, 1, 2, 0) + leaf0 + leaf0)},
        {"offset past the context", with_tree1(3, node(1, 5, 1, 1, 2, 0) + leaf0 + leaf0)},
        {"child past the tree", with_tree1(3, node(1, 0, 1, 1, 3, 0) + leaf0 + leaf0)},
        {"child before its parent", with_tree1(3, node(1, 0, 1, 0, 2, 0) + leaf0 + leaf0)},
        {"count past the file", with_tree1(0xFFFFFFFFu, leaf0)},
    };
    for (const auto& [what, data] : made) {
        phonify::LtsModel m;
        EXPECT_TRUE(m.Load(labels_, Write("tree-made", data)).has_value()) << what;
    }
    const std::string labels_cases[] = {"", "t2p-labels 1\n", "t2p-labels 2\nK\n",
                                        "t2p-labels 1\nK S\n", "t2p-labels 1\nK__S\n"};
    for (const auto& text : labels_cases) {
        std::string path = Write("labels-bad", text);
        phonify::LtsModel m;
        EXPECT_TRUE(m.Load(path, tree_).has_value()) << text;
    }
    // A label file with one label too many no longer matches the trees.
    std::ifstream lin(labels_, std::ios::binary);
    std::string labels((std::istreambuf_iterator<char>(lin)), {});
    phonify::LtsModel m;
    EXPECT_TRUE(m.Load(Write("labels-extra", labels + "ZH\n"), tree_).has_value());

    char out[64];
    EXPECT_GT(PhonifyWord("cat", out, sizeof out), 0);  // the first model is still loaded
}

}  // namespace
