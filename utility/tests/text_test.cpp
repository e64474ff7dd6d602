// Text layer of libZUL: bounded copies, locales, conversions, Big5 tests, whole files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "zul/big5.h"
#include "zul/encoding.h"
#include "zul/io.h"
#include "zul/locale.h"
#include "zul/mem.h"
#include "zul/string.h"

namespace {

// Unfinished members report in a message box when a display is set; the tests
// read their text from stderr instead, and a developer's desktop stays quiet.
const int kNoDisplay = unsetenv("DISPLAY");

using ::testing::HasSubstr;

// Runs body with the given runtime locale and restores "C" after it.
struct LocaleScope {
    explicit LocaleScope(const char* id) { ok = zul_set_locale(LC_ALL, id); }
    ~LocaleScope() { zul_set_locale(LC_ALL, "C"); }
    bool ok;
};

template <class F>
void ExpectRuntimeError(F f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
}

TEST(ZulCopy, StrCopyFitsOrLeavesBufferUntouched) {
    char buf[5];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zul_str_copy(buf, 5, "abcd"), buf);
    EXPECT_EQ(std::string(buf, 5), std::string("abcd\0", 5));

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zul_str_copy(buf, 5, "abcde"), nullptr);
    EXPECT_EQ(std::string(buf, 5), "xxxxx");
    EXPECT_EQ(zul_str_copy(buf, 0, ""), nullptr);
    EXPECT_EQ(zul_str_copy(buf, 1, ""), buf);
}

TEST(ZulCopy, StrNcopyZeroesWholeBuffer) {
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zul_str_ncopy(buf, 10, "abcdef", 3), buf);
    EXPECT_EQ(std::string(buf, 10), std::string("abc\0\0\0\0\0\0\0", 10));
    // n bounds the read: src need not be terminated within n bytes.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(zul_str_ncopy(buf, 10, unterminated, 3), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(zul_str_ncopy(buf, 3, "abcdef", 3), nullptr);
}

TEST(ZulCopy, WcsCopyCountsUnitsAgainstBytes) {
    wchar buf[4];
    EXPECT_EQ(zul_wcs_copy(buf, sizeof buf, u"abc"), buf);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(zul_wcs_copy(buf, sizeof buf, u"abcd"), nullptr);
    EXPECT_EQ(zul_wcs_ncopy(buf, 7, u"abcdef", 3), nullptr);  // 7 / 2 = 3 units
    EXPECT_EQ(zul_wcs_ncopy(buf, 8, u"abcdef", 3), buf);
}

TEST(ZulLocale, TableAndSelection) {
    EXPECT_STREQ(zul_sys_locale("zh_TW.Big5"), "zh_TW.BIG5");
    EXPECT_STREQ(zul_sys_locale(""), "");
    EXPECT_EQ(zul_sys_locale("fr_FR"), nullptr);
    EXPECT_STREQ(zul_lib_locale("zh_TW.BIG5"), "zh_TW.Big5");
    EXPECT_EQ(zul_lib_locale("fr_FR.UTF-8"), nullptr);
    EXPECT_TRUE(zul_has_locale(""));
    EXPECT_TRUE(zul_has_locale("zh_tw.big5.x"));
    EXPECT_FALSE(zul_has_locale("fr_FR"));

    EXPECT_TRUE(zul_set_locale(LC_ALL, nullptr));
    {
        LocaleScope big5("zh_tw.big5.x");
        ASSERT_TRUE(big5.ok);
        EXPECT_STREQ(zul_get_locale(LC_CTYPE), "zh_TW.Big5");
        EXPECT_EQ(std::locale().name(), "zh_TW.BIG5");
        EXPECT_FALSE(zul_set_locale(LC_ALL, "fr_FR"));
        EXPECT_STREQ(zul_get_locale(LC_CTYPE), "zh_TW.Big5");
    }
    EXPECT_STREQ(zul_get_locale(LC_ALL), "C");

    static std::string seen;
    seen.clear();
    zul_enum_locales([](const char* id) { seen += std::string(id) + ";"; });
    EXPECT_EQ(seen, "C;zh_TW.Big5;");
}

TEST(ZulLocale, EnvironmentDefault) {
    setenv("LC_ALL", "zh_TW.BIG5", 1);
    EXPECT_TRUE(zul_set_env_locale(LC_ALL));
    EXPECT_STREQ(zul_get_locale(LC_CTYPE), "zh_TW.Big5");
    unsetenv("LC_ALL");
    zul_set_locale(LC_ALL, "C");
}

TEST(ZulConvert, NamespaceConversions) {
    EXPECT_EQ(zul::u8s2wcs("\xE4\xB8\xAD"), u"\x4E2D");
    EXPECT_EQ(zul::u8s2wcs(""), u"");
    EXPECT_EQ(zul::u8s2wcs("a\xFF"
                           "b"),
              u"a\xFFFD"
              "b");  // malformed -> U+FFFD
    EXPECT_EQ(zul::u8s2wcs("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
    EXPECT_EQ(zul::wcs2u8s(u"\x4E2D\xD83D\xDE00"), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(zul::wcs2u8s(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate

    EXPECT_EQ(zul::mbs2wcs("abc"), u"abc");
    EXPECT_EQ(zul::mbs2wcs(std::string("a\0b", 3)), u"a");  // up to the first zero
    ExpectRuntimeError([] { zul::mbs2wcs("a\xE9"); }, "Encountered invalid MBCS character.");
    ExpectRuntimeError([] { zul::wcs2mbs(u"\x4E2D"); },
                       "Encountered a WCCS character that cannot be convert to a MBCS character.");
    {
        LocaleScope big5("zh_TW.Big5");
        ASSERT_TRUE(big5.ok);
        EXPECT_EQ(zul::mbs2wcs("\xA4\xA4x"), u"\x4E2Dx");  // Big5 A4 A4 is U+4E2D
        EXPECT_EQ(zul::wcs2mbs(u"\x4E2Dx"), "\xA4\xA4x");
        EXPECT_EQ(zul::u8s2mbs("\xE4\xB8\xAD"), "\xA4\xA4");
        EXPECT_EQ(zul::mbs2u8s("\xA4\xA4"), "\xE4\xB8\xAD");
        ExpectRuntimeError([] { zul::mbs2wcs("\xA4"); }, "Encountered invalid MBCS character.");
    }
    std::istringstream in("  word rest");
    zul::wstring w;
    zul::operator>>(in, w);
    EXPECT_EQ(w, u"word");
    std::ostringstream out;
    zul::operator<<(out, zul::wstring(u"ok"));
    EXPECT_EQ(out.str(), "ok");
}

TEST(ZulConvert, FlatConversionsRespectSize) {
    wchar w[4];
    EXPECT_EQ(zul_mbs2wcs_required(nullptr, "abc"), 8);
    EXPECT_EQ(zul_mbs2wcs_required(ZUL_LOCALE_ID_UTF8, ""), -1);
    EXPECT_EQ(zul_mbs2wcs_required(nullptr, "\xE9"), -1);
    EXPECT_EQ(zul_mbs2wcs(w, sizeof w, "abc"), 3);
    EXPECT_EQ(std::u16string(w), u"abc");
    EXPECT_EQ(zul_mbs2wcs(w, sizeof w, "abcd"), -1);
    EXPECT_EQ(zul_u8s2wcs(w, sizeof w, "\xE4\xB8\xAD"), 1);
    EXPECT_EQ(w[0], 0x4E2D);
    EXPECT_EQ(w[1], 0);

    char n[4];
    EXPECT_EQ(zul_wcs2mbs_required(nullptr, u"abc"), 4);
    EXPECT_EQ(zul_wcs2mbs(n, sizeof n, u"abc"), 4);  // bytes + 1
    EXPECT_STREQ(n, "abc");
    EXPECT_EQ(zul_wcs2mbs(n, sizeof n, u"abcd"), -1);
    EXPECT_EQ(zul_wcs2u8s(n, sizeof n, u"\x4E2D"), 4);
    EXPECT_STREQ(n, "\xE4\xB8\xAD");
    EXPECT_EQ(zul_wcs2mbs_nconv(nullptr, n, sizeof n, u"abcdef", 2), 3);
    EXPECT_STREQ(n, "ab");

    wchar* dup = zul_mbs2wcs_dup("xyz");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::u16string(dup), u"xyz");
    zul_mem_deallocate(dup);
    EXPECT_EQ(zul_mbs2wcs_dup("\xE9"), nullptr);

    // wctomb forms the bytes locally: a one-byte buffer never receives two.
    LocaleScope big5("zh_TW.Big5");
    char one[1] = {'x'};
    EXPECT_EQ(zul_wcc2mbc(one, 1, 0x4E2D), -1);
    EXPECT_EQ(one[0], 'x');
    char two[2];
    EXPECT_EQ(zul_wcc2mbc(two, 2, 0x4E2D), 2);
    wchar c = 0;
    EXPECT_EQ(zul_mbc2wcc(&c, "\xA4\xA4", 2), 2);
    EXPECT_EQ(c, 0x4E2D);
}

TEST(ZulConvert, NamedLocaleIsNotImplemented) {
    EXPECT_EXIT(zul_mbs2wcs_required("zh_TW.Big5", "a"), ::testing::ExitedWithCode(10),
                "NOT IMPLEMENTED @ encoding.cpp\\([0-9]+\\)\\[\\(mbs_locale_id != NULL\\)\\]: "
                "Unless we can link with something like libiconv.");
    EXPECT_EXIT(zul::cch2mbc(nullptr, 0, 'a'), ::testing::ExitedWithCode(10), "NOT IMPLEMENTED");
    EXPECT_EXIT(zul::u8c2cch("a"), ::testing::ExitedWithCode(10), "NOT IMPLEMENTED");
}

TEST(ZulConvert, Characters) {
    EXPECT_EQ(zul::cch2wcc('A'), u'A');
    EXPECT_EQ(zul::cch2wcc('\xE9'), 0xFFE9);  // sign-extended
    EXPECT_EQ(zul::wcc2cch(u'A'), 'A');
    ExpectRuntimeError([] { zul::wcc2cch(0x4E2D); }, "Failed to narrow c.");
    ExpectRuntimeError([] { zul::wcc2cch(0); }, "Failed to narrow c.");
    EXPECT_EQ(zul::mbc2wcc("b"), u'b');
    EXPECT_EQ(zul::mbc2cch("b"), 'b');
}

TEST(ZulLength, Table) {
    EXPECT_EQ(zul_str_length("abc"), 3u);
    EXPECT_EQ(zul_str_nlength("abc", 2), 2u);
    EXPECT_EQ(zul_wcslen(u"ab"), 2u);
    EXPECT_EQ(zul_mbslen(""), 0);
    EXPECT_EQ(zul_mbslen("ab\xE9"), -1);
    EXPECT_EQ(zul_u8c_nbytes(nullptr), 0u);
    EXPECT_EQ(zul_u8c_nbytes("\xF0"), 4u);
    EXPECT_EQ(zul_u8c_nbytes("\xFC"), 6u);
    EXPECT_EQ(zul_u8s_length("a\xE4\xB8\xAD"
                             "b"),
              3u);
    EXPECT_EQ(zul_u8s_length("a\xE4"), 2u);  // cut short by the terminator
    LocaleScope big5("zh_TW.Big5");
    EXPECT_EQ(zul_mbslen("\xA4\xA4x"), 2);
    EXPECT_EQ(zul_mbs_length("\xA4\xA4x"), 2u);
}

TEST(ZulLength, InvalidUtf8LeadIsFatal) {
    EXPECT_EXIT(zul_u8c_nbytes("\x80"), ::testing::ExitedWithCode(8),
                "FATAL ERROR @ string.cpp\\([0-9]+\\): Invalid UTF-8 character.");
}

struct Big5Case {
    const char* bytes;
    int flags;
    bool valid;
};

TEST(ZulBig5, CharacterVariants) {
    const Big5Case cases[] = {
        {"A", 63, true},
        {"\xA4\xA1", 1, true},
        {"\xC6\xA1", 1, false},
        {"\xC6\xA1", 2, true},
        {"\xC6\xA1", 3, false},
        {"\xA3\xE1", 4, true},
        {"\xA3\xE1", 2, false},
        {"\xF9\xD6", 2, true},
        {"\xF9\xD6", 32, false},
        {"\xC8\x40", 32, false},
        {"\xC8\x40", 2, true},
        {"\x88\x40", 8, true},
        {"\xFD\xF0", 8, true},
        {"\x81\x40", 16, true},
        {"\x9E\x4A", 16, true},
        {"\xA1\xC0", 1, false},
        {"\xA4", 63, false},
        {"\xA4\xA1", 0, false},
        {"\xF9\xD5", 1, true},
        {"\xC6\x7E", 1, true},
        // Range edges and the extra pairs of HKSCS and Big5-E.
        {"\x87\x40", 8, false},
        {"\xFA\x40", 8, false},
        {"\xFB\x69", 8, true},
        {"\xFB\x46", 16, true},
        {"\xF9\xD6", 16, true},
        {"\x8E\xFE", 16, true},
        {"\x8F\x40", 16, false},
        {"\xC7\xA1", 32, true},
        {"\xA3\xE1", 32, false},
    };
    for (const Big5Case& c : cases)
        EXPECT_EQ(zul_b5c_is_valid(c.bytes, c.flags), c.valid)
            << "bytes " << std::hex << (unsigned char)c.bytes[0] << " flags " << c.flags;
    EXPECT_TRUE(zul_mbc_is_hkscs("A\xA4\xA1"));
    EXPECT_TRUE(zul_b5c_is_portable("\xC6\xA1", 1));
    EXPECT_TRUE(zul_b5c_is_portable("\xA3\xE1", 1));
    EXPECT_FALSE(zul_b5c_is_portable("\xA3\xE1", 2));  // CP950 only
    // Bits 2 to 0x1000 all test Big5 with Unicode mapping; higher bits test nothing.
    EXPECT_TRUE(zul_b5c_is_portable("\xC8\x40", 1));
    EXPECT_FALSE(zul_b5c_is_portable("\xC8\x40", 0x1000));
    EXPECT_TRUE(zul_b5c_is_portable("\xC8\x40", 0x2000));
    EXPECT_FALSE(zul_mbc_is_ascii(nullptr));
}

TEST(ZulBig5, Strings) {
    EXPECT_TRUE(zul_mbs_is_big5("\xA4\xA1"));
    EXPECT_FALSE(zul_mbs_is_big5("\xA4"));
    EXPECT_TRUE(zul_mbs_is_big5(""));
    EXPECT_FALSE(zul_mbs_is_big5(nullptr));
    EXPECT_EQ(zul_b5s_nbytes("\xA4\x40\x41"), 3u);
    EXPECT_EQ(zul_b5s_nbytes("a\xA4"), 1u);  // the lone lead ends the walk
    EXPECT_FALSE(zul_mbs_is_ascii("ab\xA4\xA1"));
    EXPECT_TRUE(zul_b5s_is_valid("ab\xC6\xA1", 2));

    using namespace zul::locale::charsets;
    EXPECT_THAT(b5c_split_characters("a\xA4\xA1"
                                     "b"),
                ::testing::ElementsAre("a", "\xA4\xA1", "b"));
    ExpectRuntimeError([] { b5c_split_characters("a\xA4"); },
                       "Invalid big5 character encountered.");
    EXPECT_EQ(b5c_strip_invalid("a\xC6\xA1"
                                "b\xA4",
                                1),
              "a\xA1"
              "b");
    EXPECT_EQ(b5c_strip_invalid("a\xC8\x40\xA4\xA1", 32), "a@\xA4\xA1");
    EXPECT_EQ(b5c_strip_nonportable("a\xF9\xD6"
                                    "b",
                                    2),
              "a\xD6"
              "b");
    EXPECT_EQ(b5c_strip_chars_of("a\xA4\xA1\xA1\xA4"
                                 "b",
                                 "\xA1\xA4"
                                 "b"),
              "a\xA4\xA1");
}

class ZulFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zul_io_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(ZulFiles, ReadAndWriteWholeFiles) {
    std::string missing = Path("missing.bin");
    ExpectRuntimeError([&] { zul::zul_io_readfile(missing.c_str()); },
                       "Failed to open file: " + missing);
    // A directory opens on this system but is no file to read.
    std::string folder = dir_.string();
    ExpectRuntimeError([&] { zul::zul_io_readfile(folder.c_str()); },
                       "Failed to open file: " + folder);

    std::string data("\0a\r\n\0", 5);
    data.append(2000, 'z');  // more than one 512-byte block
    std::string path = Path("data.bin");
    zul::zul_io_writefile(data, path.c_str());
    EXPECT_EQ(zul::zul_io_readfile(path.c_str()), data);
    zul::zul_io_writefile("xy", 2, path.c_str());  // replaces the old content
    EXPECT_EQ(zul::zul_io_readfile(path.c_str()), "xy");

    std::string bad = Path("no/such/dir/f");
    ExpectRuntimeError([&] { zul::zul_io_writefile("x", bad.c_str()); }, "Failed to open file.");
}

TEST_F(ZulFiles, Streams) {
    std::istringstream failed("abc");
    failed.setstate(std::ios::failbit);
    ExpectRuntimeError([&] { zul::zul_io_readstream(failed); }, "Failed to open stream.");
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    ExpectRuntimeError([&] { zul::zul_io_writestream("x", out); }, "Stream is not opened.");
    std::ostringstream good;
    zul::zul_io_writestream(std::string("a\0b", 3), good);
    EXPECT_EQ(good.str(), std::string("a\0b", 3));
    // /dev/full accepts the open and refuses the data.
    if (std::filesystem::exists("/dev/full"))
        ExpectRuntimeError([] { zul::zul_io_writefile(std::string(10000, 'x'), "/dev/full"); },
                           "Failed to write file: /dev/full");
}

}  // namespace
