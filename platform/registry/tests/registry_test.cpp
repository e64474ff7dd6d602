// The settings store: values of every type survive a reload, malformed files
// are refused, and concurrent writers (threads and processes) lose nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "registry.h"
#include "testsupport/temp_dir.h"

namespace registry {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Exercises Store and the values file parser: what was written is read back through a new Store,
// bad key paths and bad file text are refused, a damaged file is left as it is, and parallel
// writers keep all their changes. Each test that writes to disk has its own TempDir, so no state
// passes between tests. Store objects on one folder share nothing but that folder, so whatever a
// second one returns must have come from disk.
TEST(Registry, ValuesOfEveryTypeSurviveANewStore) {
    TempDir dir;
    // The length 11 counts q, quote, b, backslash, n, newline, l, byte 1, space and two 0xa4
    // bytes: characters that would break a quoted line format unless escaped, and bytes that are
    // not valid UTF-8.
    const std::string odd_name = std::string("q\"b\\n\nl\x01 \xa4\xa4", 11);
    {
        Store store(dir.path());
        ASSERT_TRUE(store.Set("Software\\Tellbox", "SmsNotify", Value::String("0")));
        ASSERT_TRUE(store.Set("Software\\Tellbox", "", Value::String("")));
        ASSERT_TRUE(store.Set("Software\\Tellbox", odd_name, Value::String(odd_name)));
        // The slash form names the same key, so Count must land beside the other values.
        ASSERT_TRUE(store.Set("Software/Tellbox", "Count", Value::Dword(0xdeadbeef)));
        ASSERT_TRUE(store.Set("Software\\Tellbox", "Blob", Value::Binary({0, 1, 0xff})));
        // Replaces the earlier "0", so six writes leave five names, the size checked below.
        ASSERT_TRUE(store.Set("Software\\Tellbox", "SmsNotify", Value::String("1")));
    }
    Store store(dir.path());
    auto all = store.GetAll("Software\\Tellbox");
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 5u);
    EXPECT_EQ(store.Get("Software\\Tellbox", "SmsNotify")->value().AsString(), "1");
    EXPECT_EQ(store.Get("Software\\Tellbox", "")->value(), Value::String(""));
    EXPECT_EQ(store.Get("Software\\Tellbox", odd_name)->value().AsString(), odd_name);
    EXPECT_EQ(store.Get("Software\\Tellbox", "Count")->value().AsDword(), 0xdeadbeefu);
    EXPECT_EQ(store.Get("Software\\Tellbox", "Blob")->value(), Value::Binary({0, 1, 0xff}));
    EXPECT_FALSE(store.Get("Software\\Tellbox", "Missing")->has_value());
    EXPECT_FALSE(store.Get("Software\\Nothing", "Missing")->has_value());

    ASSERT_TRUE(store.Delete("Software\\Tellbox", "Blob"));
    // Deletes a value that is already gone, then one in a key that never existed; both must
    // succeed, and the second must not create the key.
    ASSERT_TRUE(store.Delete("Software\\Tellbox", "Blob"));
    ASSERT_TRUE(store.Delete("Software\\Nothing", "Blob"));
    EXPECT_FALSE(store.Get("Software\\Tellbox", "Blob")->has_value());
    EXPECT_FALSE(store.KeyExists("Software\\Nothing"));

    // Only the values file and the lock remain: no temporary files, private modes.
    auto key_dir = dir.path() / "Software" / "Tellbox";
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(key_dir))
        files.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".lock", ".values"}));
    struct stat st {};
    ASSERT_EQ(::stat((key_dir / ".values").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(store.CreateKey("Software\\Tellbox\\Sub"));
    ASSERT_TRUE(store.CreateKey("Software\\Tellbox\\Another"));
    EXPECT_EQ(*store.SubKeys("Software\\Tellbox"), (std::vector<std::string>{"Another", "Sub"}));
}

TEST(Registry, KeyPathsAreChecked) {
    for (const char* good : {"Software\\Tellbox", "a", "Registry/Machine/Software/Halvorn/4"})
        EXPECT_TRUE(CheckKeyPath(good)) << good;
    for (const char* bad :
         {"", "\\Software", "Software\\", "a\\\\b", "a\\..\\b", "a\\.", ".hidden"})
        EXPECT_FALSE(CheckKeyPath(bad)) << bad;
    TempDir dir;
    Store store(dir.path());
    // This path would climb out of the root, so the test also looks for a folder beside the
    // temporary one.
    auto set = store.Set("..\\escape", "x", Value::String("y"));
    EXPECT_FALSE(set);
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
}

TEST(Registry, MalformedFilesAreRefusedWithAMessage) {
    const std::string h = "tellbox-registry 1\n";
    ASSERT_TRUE(ParseValues(h));
    ASSERT_TRUE(ParseValues(h + "string \"a\" \"b\\x41\\\"\"\n"));
    EXPECT_EQ(ParseValues(h + "string \"a\" \"b\\x41\\\"\"\n")->at("a").AsString(), "bA\"");
    // Pairs a file text with a fragment of the expected message. The truncated cases lack the
    // final newline, which tells a cut-off file from a complete line with an unclosed quote.
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "not a registry values file"},
        {"tellbox-registry 2\n", "not a registry values file"},
        {h + "string \"a\" \"b\"", "truncated"},
        {h + "string \"a\" \"b", "truncated"},
        {h + "string \"a\" \"b\n", "bad string data"},
        {h + "string \"a\"\n", "no value data"},
        {h + "text \"a\" \"b\"\n", "unknown value type"},
        {h + "string a \"b\"\n", "bad value name"},
        {h + "string \"a\" \"b\" x\n", "text after the value"},
        {h + "string \"a\" \"\\q\"\n", "bad string data"},
        {h + "string \"a\" \"\\x4\"\n", "bad string data"},
        {h + "dword \"a\" 0x123\n", "bad dword data"},
        {h + "dword \"a\" 0x1234567g\n", "bad dword data"},
        {h + "binary \"a\" \"abc\"\n", "bad binary data"},
        {h + "binary \"a\" \"zz\"\n", "bad binary data"},
        {h + "string \"a\" \"b\"\nstring \"a\" \"c\"\n", "value named twice"},
    };
    for (const auto& c : cases) {
        auto r = ParseValues(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.why), std::string::npos)
            << c.text << " -> " << r.error().message;
    }
}

TEST(Registry, ADamagedFileIsReportedAndNotOverwritten) {
    TempDir dir;
    Store store(dir.path());
    ASSERT_TRUE(store.Set("K", "a", Value::String("1")));
    auto file = dir.path() / "K" / ".values";
    std::string whole = ReadFile(file);
    // Cutting three bytes takes the final newline and the end of the last value, so the file no
    // longer parses.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 3);
    auto got = store.Get("K", "a");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(file.string()), std::string::npos) << got.error().message;
    // Set keeps the key's other values, so it must fail when they cannot be read; going on would
    // replace the damaged file and lose what is left in it.
    EXPECT_FALSE(store.Set("K", "b", Value::String("2")));
    EXPECT_EQ(ReadFile(file), whole.substr(0, whole.size() - 3));
}

TEST(Registry, ConcurrentWritersLoseNothing) {
    TempDir dir;
    // Nine writers add 40 entries each, 360 in all, under distinct names such as p0.7 and t3.12,
    // so a lost update shows as a smaller final count.
    constexpr int kThreads = 6, kProcs = 3, kEach = 40;
    // Processes and threads write the same key at the same time.
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        // The children are forked before any thread here starts, because a forked child gets only
        // the calling thread and could inherit a lock that another thread held.
        pid_t pid = ::fork();
        if (pid == 0) {
            Store store(dir.path());
            for (int i = 0; i < kEach; ++i)
                if (!store.Set("Shared", "p" + std::to_string(p) + "." + std::to_string(i),
                               Value::Dword(i)))
                    std::_Exit(1);
            // The exit code is how a failed Set reaches the parent; _Exit also keeps the child
            // from running the exit handlers it inherited.
            std::_Exit(0);
        }
        kids.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the other captures are locals that
        // outlive the joins.
        threads.emplace_back([&, t] {
            Store store(dir.path());
            for (int i = 0; i < kEach; ++i) {
                auto r = store.Update("Shared", [&](ValueMap& v) {
                    v["t" + std::to_string(t) + "." + std::to_string(i)] = Value::Dword(i);
                });
                EXPECT_TRUE(r) << r.error().message;
                auto read = store.GetAll("Shared");
                EXPECT_TRUE(read) << read.error().message;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = Store(dir.path()).GetAll("Shared");
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), static_cast<std::size_t>((kThreads + kProcs) * kEach));
}

}  // namespace
}  // namespace registry
