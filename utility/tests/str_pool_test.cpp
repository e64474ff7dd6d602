// String pools: sharing of text, removal, compaction and the binary file form.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "zul/str_pool.h"

namespace {

struct PoolFixture : ::testing::Test {
    void SetUp() override { pool = zul_str_pool_create(); }
    void TearDown() override { zul_str_pool_destroy(pool); }
    std::string Get(unsigned index) {
        char buf[64];
        return zul_str_pool_get(buf, sizeof buf, pool, index);
    }
    std::string Binary() {
        std::ostringstream os;
        EXPECT_TRUE(zul_str_pool_write_bin_stream(pool, os));
        return os.str();
    }
    zul_str_pool_t pool = nullptr;
};

std::string U32(uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char(v >> 24)};
}

template <class E, class F>
void ExpectThrow(F f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

TEST_F(PoolFixture, SharedTextAndIndices) {
    EXPECT_EQ(zul_str_pool_add(pool, "abc"), 0u);
    EXPECT_EQ(zul_str_pool_add(pool, "bc"), 1u);
    EXPECT_EQ(zul_str_pool_add(pool, "abc"), 0u);
    EXPECT_EQ(zul_str_pool_add(pool, "b"), 2u);
    EXPECT_EQ(zul_str_pool_size(pool), 3u);
    EXPECT_EQ(Get(1), "bc");
    EXPECT_EQ(zul_str_pool_find(pool, "b"), 2u);
    EXPECT_EQ(zul_str_pool_find(pool, "x"), ZUL_POOL_NPOS);
    // All three live in "abc": entry 1 at offset 1, length 2; entry 2 at offset 1.
    EXPECT_EQ(Binary(), U32(3) + U32(0) + U32(0) + U32(3) + U32(1) + U32(1) + U32(2) + U32(2) +
                            U32(1) + U32(1) + U32(3) + "abc");
    char small[3];
    EXPECT_EQ(zul_str_pool_get(small, sizeof small, pool, 0), nullptr);
}

TEST_F(PoolFixture, RemoveAndOptimize) {
    zul_str_pool_add(pool, "hello");
    zul_str_pool_add(pool, "xyz");
    zul_str_pool_add(pool, "yz");
    zul_str_pool_remove(pool, 0);
    ExpectThrow<std::invalid_argument>([&] { Get(0); }, "no such index.");
    ExpectThrow<std::invalid_argument>([&] { zul_str_pool_remove(pool, 0); },
                                       "index out of range.");
    zul_str_pool_optimize(pool);
    EXPECT_EQ(Get(1), "xyz");
    EXPECT_EQ(Get(2), "yz");
    EXPECT_EQ(Binary(),
              U32(2) + U32(1) + U32(0) + U32(3) + U32(2) + U32(1) + U32(2) + U32(3) + "xyz");
    EXPECT_EQ(zul_str_pool_add(pool, "hello"), 3u);  // removed indices are not reused
    zul_str_pool_purge(pool);
    EXPECT_TRUE(zul_str_pool_empty(pool));
    EXPECT_EQ(zul_str_pool_add(pool, "a"), 0u);
}

TEST_F(PoolFixture, BinaryAndXmlForms) {
    EXPECT_EQ(Binary(), U32(0) + U32(0));
    zul_str_pool_add(pool, "abc");
    zul_str_pool_add(pool, "bc");
    std::string bin = Binary();
    ASSERT_EQ(bin.size(), 35u);  // 8 words of 4 bytes and the 3 text bytes
    EXPECT_EQ(bin, U32(2) + U32(0) + U32(0) + U32(3) + U32(1) + U32(1) + U32(2) + U32(3) + "abc");
    std::ostringstream xml;
    EXPECT_TRUE(zul_str_pool_write_xml_stream(pool, xml));
    EXPECT_EQ(xml.str(), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>" + bin);

    zul_str_pool_t copy = zul_str_pool_create();
    std::istringstream in(bin);
    zul_str_pool_read_bin_stream(copy, in);
    EXPECT_EQ(zul_str_pool_size(copy), 2u);
    EXPECT_EQ(zul_str_pool_find(copy, "bc"), 1u);
    EXPECT_EQ(zul_str_pool_add(copy, "new"), 2u);  // above the largest index read
    zul_str_pool_destroy(copy);
}

TEST_F(PoolFixture, FilesAndWidePools) {
    std::string path = ::testing::TempDir() + "zul_pool_" + std::to_string(getpid()) + ".bin";
    zul_str_pool_add(pool, "one");
    ASSERT_TRUE(zul_str_pool_write_bin_file(pool, path.c_str()));
    zul_wcs_pool_t wide = zul_wcs_pool_create();
    zul_wcs_pool_add(wide, u"\x4E2D\x6587");
    zul_wcs_pool_read_bin_file(wide, path.c_str());
    wchar buf[8];
    EXPECT_EQ(std::u16string(zul_wcs_pool_get(buf, sizeof buf, wide, 0)), u"one");
    std::remove(path.c_str());
    zul_wcs_pool_read_bin_file(wide, path.c_str());  // missing file: empty pool
    EXPECT_TRUE(zul_wcs_pool_empty(wide));
    zul_wcs_pool_add(wide, u"x");
    zul_wcs_pool_read_bin_file(wide, ::testing::TempDir().c_str());  // a folder: the same
    EXPECT_TRUE(zul_wcs_pool_empty(wide));

    // Offsets count 16-bit units even where the UTF-8 form takes more bytes.
    zul_wcs_pool_add(wide, u"\x4E2D\x6587z");
    zul_wcs_pool_add(wide, u"z");
    std::ostringstream os;
    zul_wcs_pool_write_bin_stream(wide, os);
    EXPECT_EQ(os.str(), U32(2) + U32(0) + U32(0) + U32(3) + U32(1) + U32(2) + U32(1) + U32(7) +
                            "\xE4\xB8\xAD\xE6\x96\x87z");
    EXPECT_FALSE(zul_str_pool_write_bin_file(pool, "/no/such/dir/pool.bin"));
    zul_wcs_pool_destroy(wide);
    zul_wcs_pool_destroy(nullptr);
}

TEST_F(PoolFixture, MalformedFormsLeaveThePoolAlone) {
    zul_str_pool_add(pool, "keep");
    const std::string good_text = U32(1) + "x";
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"", "Invalid string pool data: truncated entry count."},
        {U32(1) + U32(0), "Invalid string pool data: truncated entry record."},
        {U32(0), "Invalid string pool data: truncated text length."},
        {U32(0) + U32(5) + "ab", "Invalid string pool data: truncated text."},
        {U32(1) + U32(0) + U32(0) + U32(2) + good_text,
         "Invalid string pool data: entry outside the text."},
        {U32(1) + U32(0) + U32(0xFFFFFFFF) + U32(2) + good_text,
         "Invalid string pool data: entry outside the text."},
        {U32(2) + U32(1) + U32(0) + U32(1) + U32(1) + U32(0) + U32(1) + good_text,
         "Invalid string pool data: entries not in ascending index order."},
        {U32(2) + U32(0) + U32(0) + U32(1) + U32(1) + U32(0) + U32(1) + good_text,
         "Invalid string pool data: two entries with the same content."},
        {U32(0xFFFFFFFF), "Invalid string pool data: truncated entry record."},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        ExpectThrow<std::runtime_error>([&] { zul_str_pool_read_bin_stream(pool, in); }, c.message);
        EXPECT_EQ(zul_str_pool_size(pool), 1u);
        EXPECT_EQ(Get(0), "keep");
    }
}

TEST_F(PoolFixture, DumpAndUnfinishedXmlReader) {
    zul_str_pool_add(pool, "abc");
    zul_str_pool_add(pool, "c");
    ::testing::internal::CaptureStdout();
    zul_str_pool_debug_dump(pool);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "pool_: abc\nentries_:\n    0:(0,3): abc\n    1:(2,1): c\n");
    std::istringstream in("");
    EXPECT_EXIT(zul_str_pool_read_xml_stream(pool, in), ::testing::ExitedWithCode(10),
                "Not implemented: str_pool<CharT>::read_xml_stream\\(\\)");
}

}  // namespace
