// Tolerant comparison, alphabet numbers, ROT13, MD5, memory blocks and shared resources.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zul/autorc.h"
#include "zul/math.h"
#include "zul/md5.h"
#include "zul/mem.h"

namespace {

TEST(ZulFloat, ToleranceBoundsAreExclusive) {
    EXPECT_EQ(zul_float_compare(1.00005f, 1.0f, 0.0001f), 0);
    EXPECT_EQ(zul_float_compare(1.0001f, 1.0f, 0.0001f), 1);
    EXPECT_EQ(zul_float_compare(0.5f, 1.0f, 0.0001f), -1);
    EXPECT_EQ(zul_double_compare(1.0 + 5e-8, 1.0, 1e-7), 0);
    EXPECT_FLOAT_EQ(zul_float_get_epsilon(), 0.0001f);
    EXPECT_DOUBLE_EQ(zul_double_get_epsilon(), 1e-7);
    EXPECT_TRUE(zul_float_eq(1.00005f, 1.0f));
    EXPECT_TRUE(zul_float_le(1.00005f, 1.0f));
    EXPECT_TRUE(zul_float_ge(1.00005f, 1.0f));
    EXPECT_TRUE(zul_float_lt(0.9f, 1.0f));
    zul_double_set_epsilon(0.5);
    EXPECT_TRUE(zul_double_eq(1.4, 1.0));
    EXPECT_TRUE(zul_double_gt(1.6, 1.0));
    EXPECT_TRUE(zul_double_ne(1.6, 1.0));
    zul_double_set_epsilon(1e-7);
}

TEST(ZulAlphabet, Numbers) {
    const struct {
        unsigned n;
        const char* name;
    } serials[] = {{0, "a"}, {25, "z"}, {26, "aa"}, {27, "ab"}, {701, "zz"}, {702, "aaa"}};
    for (const auto& s : serials) EXPECT_EQ(zul::alphabet_serial(s.n), s.name);
    EXPECT_EQ(zul::alphabet_serial(UINT_MAX), "mwlqkwv");
    char buf[8];
    EXPECT_STREQ(zul_alphabet_serial(buf, sizeof buf, 26), "aa");
    EXPECT_EQ(zul_alphabet_serial(buf, 2, 26), nullptr);

    using namespace zul::math;
    EXPECT_EQ(uint2alphas(0, "01"), "0");
    EXPECT_EQ(uint2alphas(5, "01"), "101");
    EXPECT_EQ(uint2alphas(255, "0123456789abcdef"), "ff");
    EXPECT_EQ(int2alphas(-5, "01", '-', '+'), "-101");
    EXPECT_EQ(int2alphas(5, "01", '-', '+'), "+101");
    EXPECT_EQ(int2alphas(-5, "01", 0, 0), "101");
    EXPECT_EQ(int2alphas(INT_MIN, "0123456789", '-', 0), "-2147483648");
    EXPECT_EQ(alphas2int("-101", "01", '-', '+'), -5);
    EXPECT_EQ(alphas2int("+101", "01", '-', '+'), 5);
    EXPECT_EQ(alphas2uint("ff", "0123456789abcdef"), 255u);
    EXPECT_EQ(alphas2uint("4294967296", "0123456789"), 0u);  // 32-bit wrap-around
    EXPECT_EQ(alphas2uint("x", "01"), 0xFFFFFFFFu);          // not in the alphabet
    EXPECT_THROW(uint2alphas(3, "x"), std::invalid_argument);

    EXPECT_STREQ(zul_math_uint2alphas(buf, sizeof buf, 5, "01"), "101");
    EXPECT_EQ(zul_math_uint2alphas(buf, 3, 5, "01"), nullptr);
    EXPECT_EQ(zul_math_uint2alphas(buf, sizeof buf, 5, "1"), nullptr);
    EXPECT_STREQ(zul_math_int2alphas(buf, sizeof buf, -5, "01", '-', '+'), "-101");
    int i = 0;
    unsigned u = 0;
    EXPECT_TRUE(zul_math_alphas2int(&i, "-101", "01", '-', '+'));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(zul_math_alphas2uint(&u, "101", "01"));
    EXPECT_EQ(u, 5u);

    EXPECT_EQ(rot13("Hello, World!"), "Uryyb, Jbeyq!");
    EXPECT_EQ(rot13(rot13("Zz\xE9")), "Zz\xE9");
    char small[14];
    EXPECT_STREQ(zul_math_rot13(small, sizeof small, "Hello, World!"), "Uryyb, Jbeyq!");
    EXPECT_EQ(zul_math_rot13(small, 13, "Hello, World!"), nullptr);
}

std::string Md5(const std::string& s) {
    zul::crypto::md5_digest d(reinterpret_cast<const unsigned char*>(s.data()),
                              static_cast<unsigned>(s.size()));
    return d.str();
}

TEST(ZulMd5, TestSuiteOfTheRfc) {
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5(c.text), c.hex) << c.text;
}

TEST(ZulMd5, LengthsAroundThePaddingBoundaries) {
    // Length mod 64 of 55 leaves just room for the length field; 56 to 63 need a second
    // block. Digests computed with another MD5 implementation.
    const struct {
        size_t length;
        const char* hex;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5(std::string(c.length, 'a')), c.hex) << c.length;
        // The same message appended byte by byte.
        zul::crypto::md5_digest d;
        for (size_t i = 0; i < c.length; ++i)
            d.append_data(reinterpret_cast<const unsigned char*>("a"), 1);
        EXPECT_EQ(d.str(), c.hex) << c.length << " bytes one at a time";
    }
}

TEST(ZulMd5, DigestKeepsTheMessageOpen) {
    zul::crypto::md5_digest d;
    d.append_data(reinterpret_cast<const unsigned char*>("ab"), 2);
    d.append_data(reinterpret_cast<const unsigned char*>("c"), 1);
    EXPECT_EQ(d.str(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(d.str(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(d.wstr(), u"900150983cd24fb0d6963f7d28e17f72");
    d.append_data(reinterpret_cast<const unsigned char*>("def"), 3);
    EXPECT_EQ(d.str(), "e80b5017098950fc58aad83c8c14978e");  // "abcdef"
    // Pieces of every size across block boundaries give the digest of the whole.
    std::string big;
    for (int i = 0; i < 1000; ++i) big.push_back(static_cast<char>(i * 7));
    zul::crypto::md5_digest pieces;
    for (size_t at = 0, n = 1; at < big.size(); at += n, n = n % 67 + 1)
        pieces.append_data(reinterpret_cast<const unsigned char*>(big.data()) + at,
                           static_cast<unsigned>(std::min(n, big.size() - at)));
    const char* const big_hex = "de809ff794e91b68f9e91a2b7030bcb0";  // from another implementation
    EXPECT_EQ(pieces.str(), big_hex);
    EXPECT_EQ(Md5(big), big_hex);
    unsigned char raw[16];
    pieces.digest(raw);
    EXPECT_EQ(raw[0], 0xde);
    EXPECT_EQ(raw[15], 0xb0);
    d.reset();
    EXPECT_EQ(d.str(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ZulMem, BlocksAndCopies) {
    auto* p = static_cast<unsigned char*>(zul_mem_allocate(8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0);
    zul_mem_fill(p, 8, 0xAB);
    p = static_cast<unsigned char*>(zul_mem_reallocate(p, 8, 16));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[7], 0xAB);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(p[i], 0);

    unsigned char four[4], eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(zul_mem_copy(four, 4, eight, 8), nullptr);
    EXPECT_EQ(zul_mem_copy(four, 4, eight, 4), four);
    EXPECT_EQ(four[3], 4);
    EXPECT_EQ(zul_mem_copy(eight + 2, 6, eight, 4), nullptr);  // dst inside src
    EXPECT_EQ(zul_mem_copy(eight, 6, eight + 2, 4), nullptr);  // src inside dst
    zul_mem_swap(four, eight + 4, 4);
    EXPECT_EQ(four[0], 5);
    EXPECT_EQ(eight[4], 1);
    zul_mem_bzero(four, 4);
    EXPECT_EQ(four[2], 0);

    char* s = zul_str_duplicate("dup");
    EXPECT_STREQ(s, "dup");
    wchar* w = zul_wcs_duplicate(u"wide");
    EXPECT_EQ(std::u16string(w), u"wide");
    void* block = zul_mem_duplicate(eight, 8);
    EXPECT_EQ(std::memcmp(block, eight, 8), 0);
    zul_mem_deallocate(block);
    zul_mem_deallocate(w);
    zul_mem_deallocate(s);
    zul_mem_deallocate(p);
    EXPECT_EXIT(zul_str_nduplicate("x", 1), ::testing::ExitedWithCode(8), "Not implemented.");
    EXPECT_EXIT(zul_endian_reverse16(1), ::testing::ExitedWithCode(8), "Not implemente.d");
}

std::vector<std::string> g_torn_down;

struct ResourceA : zul::auto_resource {
    ~ResourceA() override { g_torn_down.push_back("A"); }
};
struct ResourceB : zul::auto_resource {
    ~ResourceB() override { g_torn_down.push_back("B"); }
};
struct ResourceC : zul::auto_resource {
    ~ResourceC() override { g_torn_down.push_back("C"); }
};

TEST(ZulAutoResource, TeardownFollowsDependencies) {
    auto& pool = zul::detail::autorc_pool::instance();
    auto* a = new ResourceA;
    pool.put(a);
    pool.put(new ResourceB);
    pool.put(new ResourceC);
    ResourceA second;
    pool.put(&second);  // the type is taken: ignored, still ours
    EXPECT_EQ(pool.get(typeid(ResourceA)), a);
    EXPECT_EQ(pool.get(typeid(int)), nullptr);
    pool.set_uninit_dep(typeid(ResourceA), typeid(ResourceB));
    pool.set_uninit_dep(typeid(ResourceA), typeid(ResourceB));
    pool.set_uninit_dep(typeid(ResourceB), typeid(ResourceC));
    zul::auto_resource::terminate_all();
    EXPECT_EQ(g_torn_down, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(pool.get(typeid(ResourceA)), nullptr);

    // A cycle still ends, in registration order.
    g_torn_down.clear();
    pool.put(new ResourceA);
    pool.put(new ResourceB);
    pool.set_uninit_dep(typeid(ResourceB), typeid(ResourceA));
    zul::detail::autorc_pool::terminate();
    EXPECT_EQ(g_torn_down, (std::vector<std::string>{"A", "B"}));
    g_torn_down.clear();
}

}  // namespace
