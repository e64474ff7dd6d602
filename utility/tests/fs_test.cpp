// Path parts, directory creation, listing and walking, copying, threads and the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zul/fs.h"
#include "zul/io.h"

namespace {

namespace fs = std::filesystem;

TEST(ZulPath, Parts) {
    const struct {
        const char* path;
        const char *base, *dir, *name, *ext;
    } cases[] = {
        {"C:\\data\\a.tar.gz", "a.tar.gz", "C:\\data\\", "a.tar", "gz"},
        {"/var/log/syslog", "syslog", "/var/log/", "syslog", "syslog"},
        {"mixed/dir\\file.txt", "file.txt", "mixed/dir\\", "file", "txt"},
        {"bare", "bare", "", "bare", "bare"},
        {"dir/", "", "dir/", "", ""},
    };
    char buf[64];
    for (const auto& c : cases) {
        EXPECT_STREQ(zul_basename(buf, sizeof buf, c.path), c.base) << c.path;
        EXPECT_STREQ(zul_dirname(buf, sizeof buf, c.path), c.dir) << c.path;
        EXPECT_STREQ(zul_filename(buf, sizeof buf, c.path), c.name) << c.path;
        EXPECT_STREQ(zul_extname(buf, sizeof buf, c.path), c.ext) << c.path;
    }
    char four[4];
    EXPECT_EQ(zul_basename(four, sizeof four, "x/abcd"), nullptr);
    EXPECT_STREQ(zul_basename(four, sizeof four, "x/abc"), "abc");

    EXPECT_STREQ(zul_realpath(buf, sizeof buf, "/a/b/../c\\.\\d"), "/a/c/d");
    char cwd[ZUL_MAX_PATH];
    ASSERT_NE(zul_get_cwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), fs::current_path().string());
    EXPECT_EQ(zul_get_cwd(cwd, 2), nullptr);
}

class ZulDir : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("zul_fs_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_);
        saved_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(saved_);
        fs::remove_all(root_);
    }
    static void Touch(const std::string& path, const std::string& data = "") {
        std::ofstream(path, std::ios::binary) << data;
    }
    fs::path root_, saved_;
};

TEST_F(ZulDir, MkdirCreatesEachComponent) {
    EXPECT_TRUE(zul_mkdir("a/b\\c", 0));
    EXPECT_TRUE(zul_is_dir("a/b/c"));
    EXPECT_TRUE(zul_is_dir("a\\b"));
    EXPECT_TRUE(zul_mkdir("a//b/c/", 0));  // existing and empty components are fine
    Touch("f");
    EXPECT_FALSE(zul_mkdir("f/x/y", 0));
    EXPECT_FALSE(zul_file_exists("f/x"));
    // An ordinary file as the last component fails too, with or without a final separator.
    Touch("a/b/g");
    for (const char* path : {"f", "f/", "a/b/g", "a\\b\\g\\"})
        EXPECT_FALSE(zul_mkdir(path, 0)) << path;
    std::string absolute = (root_ / "abs" / "dir").string();
    EXPECT_TRUE(zul_mkdir(absolute.c_str(), 0));
    EXPECT_TRUE(fs::is_directory(absolute));
    EXPECT_FALSE(zul_mkdir(std::string(ZUL_MAX_PATH, 'x').c_str(), 0));
    EXPECT_TRUE(zul_is_file("f"));
    EXPECT_FALSE(zul_is_dir("f"));
    EXPECT_FALSE(zul_file_exists("missing"));
    EXPECT_FALSE(zul_is_executable("f"));
}

TEST_F(ZulDir, ReaddirKeepsAPendingNameThatDidNotFit) {
    zul_mkdir("d", 0);
    Touch("d/long-file-name");
    zul_dir* dir = zul_opendir("d");
    ASSERT_NE(dir, nullptr);
    char tiny[1];
    EXPECT_EQ(zul_readdir(tiny, sizeof tiny, dir), nullptr);
    std::set<std::string> names;
    char buf[64];
    while (zul_readdir(buf, sizeof buf, dir)) names.insert(buf);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "long-file-name"}));
    zul_closedir(dir);

    zul_dir* none = zul_opendir("no-such-dir");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(zul_readdir(buf, sizeof buf, none), nullptr);
    zul_closedir(none);
    zul_closedir(nullptr);
    EXPECT_EQ(zul_readdir(buf, sizeof buf, nullptr), nullptr);
}

struct Visit {
    std::vector<std::pair<std::string, unsigned>> seen;
    std::string stop_at;
    unsigned answer = 0;
    static unsigned Call(const char* path, unsigned depth, void* user) {
        auto* self = static_cast<Visit*>(user);
        self->seen.emplace_back(path, depth);
        return path == self->stop_at ? self->answer : 0;
    }
};

TEST_F(ZulDir, EnumPathWalksPreOrder) {
    zul_mkdir("d/sub", 0);
    Touch("d/x");
    Touch("d/y");
    Touch("d/sub/z");
    fs::create_directory_symlink(root_ / "d", "d/sub/loop");  // not entered
    Visit all;
    EXPECT_EQ(zul_enum_path("d", 0, Visit::Call, &all), 0u);
    ASSERT_EQ(all.seen.front(), std::make_pair(std::string("d"), 0u));
    std::set<std::pair<std::string, unsigned>> got(all.seen.begin(), all.seen.end());
    EXPECT_EQ(
        got,
        (std::set<std::pair<std::string, unsigned>>{
            {"d", 0}, {"d/x", 1}, {"d/y", 1}, {"d/sub", 1}, {"d/sub/z", 2}, {"d/sub/loop", 2}}));

    Visit stop;
    stop.stop_at = "d/x";
    stop.answer = 5;
    EXPECT_EQ(zul_enum_path("d", 0, Visit::Call, &stop), 5u);
    EXPECT_EQ(stop.seen.back().first, "d/x");

    Visit top;
    top.stop_at = "d";
    top.answer = 1;
    EXPECT_EQ(zul_enum_path("d", 0, Visit::Call, &top), 1u);
    EXPECT_EQ(top.seen.size(), 1u);  // the directory that answered is not entered
    Visit ignoring = top;
    ignoring.seen.clear();
    EXPECT_EQ(zul_enum_path("d", ZUL_ENUM_IGNORE_RESULT, Visit::Call, &ignoring), 0u);
    EXPECT_EQ(ignoring.seen.size(), 6u);
}

TEST_F(ZulDir, FileCopy) {
    std::string data(10000, 'q');
    data[0] = '\0';
    Touch("src.bin", data);
    EXPECT_TRUE(zul_file_copy("new/dir\\copy.bin", "src.bin"));  // missing directories made
    EXPECT_EQ(zul::zul_io_readfile("new/dir/copy.bin"), data);
    Touch("small", "old content that is longer");
    Touch("tiny", "t");
    EXPECT_TRUE(zul_file_copy("small", "tiny"));
    EXPECT_EQ(zul::zul_io_readfile("small"), "t");
    EXPECT_FALSE(zul_file_copy("new", "src.bin"));  // dst is a directory
    EXPECT_FALSE(zul_file_copy("x", "new"));        // src is a directory
    EXPECT_FALSE(zul_file_copy("x", "missing"));
    Touch("plain");
    EXPECT_FALSE(zul_file_copy("plain/x", "src.bin"));  // dst's directory is a file
    EXPECT_FALSE(zul_file_copy("src.bin", "src.bin"));  // onto itself: kept intact
    EXPECT_EQ(zul::zul_io_readfile("src.bin"), data);
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(zul_file_copy("/dev/full", "src.bin"));
    }
}

TEST(ZulProgram, PathAndDir) {
    wchar path[ZUL_MAX_PATH], dir[ZUL_MAX_PATH];
    ASSERT_NE(zul_sys_program_path(path, sizeof path), nullptr);
    ASSERT_NE(zul_sys_program_dir(dir, sizeof dir), nullptr);
    std::u16string p(path), d(dir);
    EXPECT_EQ(p.substr(p.size() - 9), u"zul_tests");
    EXPECT_EQ(p.substr(0, d.size()), d);
    EXPECT_EQ(d.back(), u'/');
    wchar small[4];
    EXPECT_EQ(zul_sys_program_path(small, sizeof small), nullptr);
}

}  // namespace
