// Sealing the PIN: only the owner's key opens it, and changed bytes are caught.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "protect.h"
#include "testsupport/temp_dir.h"

namespace registry {
namespace {

// Seals a short PIN with a key file in a temporary folder, opens it again, then shows what makes
// opening fail: altered or shortened bytes, another key, a missing key file and loose file modes.
// The steps share state and depend on their order: the first seal brings the key file into being,
// and the closing loop loosens the mode of that same file, so it has to come last.
std::span<const std::uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Protect, SealsAndOpensWithTheUsersKeyOnly) {
    const testsupport::TempDir tmp("prottest");
    const std::filesystem::path dir = tmp.path();
    auto key = dir / "data" / "tellbox" / "protect.key";
    auto a = Protect(Bytes("4926"), key);
    ASSERT_TRUE(a) << a.error().message;
    auto b = Protect(Bytes("4926"), key);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_TRUE(LooksProtected(*a));
    EXPECT_EQ(std::string(a->begin(), a->end()).find("4926"), std::string::npos);
    auto plain = Unprotect(*a, key);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "4926");
    auto empty = Protect({}, key);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(Unprotect(*empty, key)->empty());

    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    auto changed = *a;
    // Flipping one bit keeps the length, so this case tests content and the next one length.
    changed.back() ^= 1;
    EXPECT_FALSE(Unprotect(changed, key));
    auto cut = *a;
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(Unprotect(cut, key));
    EXPECT_FALSE(Unprotect(Bytes("4926"), key));
    EXPECT_FALSE(LooksProtected(Bytes("4926")));

    auto other = dir / "other.key";
    // Sealing anything here creates a second usable key file, so the failure below comes from a
    // wrong key, not an absent one.
    ASSERT_TRUE(Protect(Bytes("x"), other));
    auto wrong = Unprotect(*a, other);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("cannot be opened"), std::string::npos);
    EXPECT_FALSE(Unprotect(*a, dir / "missing.key"));

    // Readable by the group, or by others alone: either way refused.
    for (mode_t mode : {0644, 0604, 0640}) {
        ::chmod(key.c_str(), mode);
        auto loose = Unprotect(*a, key);
        ASSERT_FALSE(loose) << std::oct << mode;
        EXPECT_NE(loose.error().message.find("0600"), std::string::npos) << loose.error().message;
    }
}

}  // namespace
}  // namespace registry
