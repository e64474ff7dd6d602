// String pools: entries point into one shared UTF-16 text; binary and XML forms.
#include "zul/str_pool.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "zul/assert.h"
#include "zul/encoding.h"
#include "zul/string.h"

struct zul_pool_object {
    struct Entry {
        uint32_t offset;  // 16-bit units into text
        uint32_t length;  // 16-bit units
    };
    uint32_t next_index = 0;                                  // given to the next new entry
    std::map<uint32_t, Entry> entries;                        // index -> where its string lies
    std::unordered_map<std::u16string, uint32_t> by_content;  // content -> index
    std::u16string text;                                      // all stored strings

    std::u16string Content(const Entry& e) const { return text.substr(e.offset, e.length); }

    uint32_t Add(const std::u16string& s) {
        if (auto it = by_content.find(s); it != by_content.end()) return it->second;
        size_t at = text.find(s);
        if (at == std::u16string::npos) {
            at = text.size();
            text += s;
        }
        // After a read the counter may meet indices of read entries only by wrapping.
        while (entries.count(next_index)) ++next_index;
        uint32_t index = next_index++;
        entries[index] = {static_cast<uint32_t>(at), static_cast<uint32_t>(s.size())};
        by_content.emplace(s, index);
        return index;
    }

    uint32_t Find(const std::u16string& s) const {
        auto it = by_content.find(s);
        return it == by_content.end() ? ZUL_POOL_NPOS : it->second;
    }

    const Entry& At(uint32_t index) const {
        auto it = entries.find(index);
        if (it == entries.end()) throw std::invalid_argument("no such index.");
        return it->second;
    }

    void Remove(uint32_t index) {
        auto it = entries.find(index);
        if (it == entries.end()) throw std::invalid_argument("index out of range.");
        by_content.erase(Content(it->second));
        entries.erase(it);
    }

    void Purge() {
        entries.clear();
        by_content.clear();
        text.clear();
        next_index = 0;
    }

    void Optimize() {
        std::vector<std::pair<uint32_t, std::u16string>> items;
        for (const auto& [index, e] : entries) items.emplace_back(index, Content(e));
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return a.second.size() > b.second.size();
        });
        std::u16string rebuilt;
        for (const auto& [index, s] : items) {
            size_t at = rebuilt.find(s);
            if (at == std::u16string::npos) {
                at = rebuilt.size();
                rebuilt += s;
            }
            entries[index].offset = static_cast<uint32_t>(at);
        }
        text = std::move(rebuilt);
    }
};

namespace {

using Pool = zul_pool_object;

Pool& Get(zul_pool_object** handle) {
    if (!handle || !*handle) throw std::invalid_argument("Invalid string pool handle.");
    return **handle;
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string BinaryForm(const Pool& pool) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(pool.entries.size()));
    for (const auto& [index, e] : pool.entries) {
        PutU32(out, index);
        PutU32(out, e.offset);
        PutU32(out, e.length);
    }
    std::string text = zul::wcs2u8s(pool.text);
    PutU32(out, static_cast<uint32_t>(text.size()));
    out += text;
    return out;
}

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

bool WriteStream(std::ostream& os, const std::string& bytes) {
    if (!os) return false;
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(os);
}

bool WriteFile(const char* path, const std::string& bytes) {
    if (!path) return false;
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    if (!WriteStream(os, bytes)) return false;
    os.close();
    return !os.fail();
}

[[noreturn]] void Malformed(const char* what) {
    throw std::runtime_error(std::string("Invalid string pool data: ") + what);
}

uint32_t GetU32(std::istream& is, const char* what) {
    unsigned char b[4];
    if (!is.read(reinterpret_cast<char*>(b), 4)) Malformed(what);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Builds a complete pool from the binary form before anything is replaced.
Pool ReadBinary(std::istream& is) {
    Pool pool;
    uint32_t count = GetU32(is, "truncated entry count.");
    std::vector<std::pair<uint32_t, Pool::Entry>> records;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = GetU32(is, "truncated entry record.");
        uint32_t offset = GetU32(is, "truncated entry record.");
        uint32_t length = GetU32(is, "truncated entry record.");
        if (!records.empty() && index <= records.back().first)
            Malformed("entries not in ascending index order.");
        records.push_back({index, {offset, length}});
    }
    uint32_t bytes = GetU32(is, "truncated text length.");
    std::string text;
    char block[512];
    while (text.size() < bytes) {
        size_t want = std::min<size_t>(sizeof block, bytes - text.size());
        is.read(block, static_cast<std::streamsize>(want));
        text.append(block, static_cast<size_t>(is.gcount()));
        if (static_cast<size_t>(is.gcount()) != want) Malformed("truncated text.");
    }
    pool.text = zul::u8s2wcs(text);
    for (const auto& [index, e] : records) {
        if (e.offset > pool.text.size() || e.length > pool.text.size() - e.offset)
            Malformed("entry outside the text.");
        if (!pool.by_content.emplace(pool.Content(e), index).second)
            Malformed("two entries with the same content.");
        pool.entries.emplace(index, e);
    }
    // The binary form keeps no counter: continue above the largest index read.
    pool.next_index = records.empty() ? 0 : records.back().first + 1;
    return pool;
}

// The system opens a directory for reading too; here it counts as a file that
// cannot be opened.
bool IsDirectory(const char* path) {
    std::error_code ec;
    return path && std::filesystem::is_directory(path, ec);
}

std::u16string Wide(const char* s) { return zul::mbs2wcs(s ? s : ""); }
std::u16string Wide(const wchar* s) { return s ? std::u16string(s) : std::u16string(); }

char* CopyOut(char* dst, unsigned size, const std::u16string& s) {
    return zul_str_copy(dst, size, zul::wcs2mbs(s).c_str());
}
wchar* CopyOut(wchar* dst, unsigned size, const std::u16string& s) {
    return zul_wcs_copy(dst, size, s.c_str());
}

std::string Printable(const std::u16string& s) {
    std::string out;
    if (zul::detail::u16_to_locale(s, out)) return out;
    return zul::detail::u16_to_utf8(s);
}

void DebugDump(const Pool& pool) {
    std::cout << "pool_: " << Printable(pool.text) << '\n' << "entries_:" << '\n';
    for (const auto& [index, e] : pool.entries)
        std::cout << "    " << index << ":(" << e.offset << "," << e.length
                  << "): " << Printable(pool.Content(e)) << '\n';
    std::cout.flush();
}

}  // namespace

#define ZUL_DEFINE_POOL(P, CharT)                                                             \
    P##_t P##_create(void) {                                                                  \
        auto* cell = new (std::nothrow) Pool*(nullptr);                                       \
        if (!cell) return nullptr;                                                            \
        *cell = new (std::nothrow) Pool;                                                      \
        if (!*cell) {                                                                         \
            delete cell;                                                                      \
            return nullptr;                                                                   \
        }                                                                                     \
        return cell;                                                                          \
    }                                                                                         \
    void P##_destroy(P##_t pool) {                                                            \
        if (!pool) return;                                                                    \
        delete *pool;                                                                         \
        delete pool;                                                                          \
    }                                                                                         \
    unsigned P##_add(P##_t pool, const CharT* s) { return Get(pool).Add(Wide(s)); }           \
    unsigned P##_find(P##_t pool, const CharT* s) { return Get(pool).Find(Wide(s)); }         \
    CharT* P##_get(CharT* dst, unsigned size, P##_t pool, unsigned index) {                   \
        const Pool& p = Get(pool);                                                            \
        return CopyOut(dst, size, p.Content(p.At(index)));                                    \
    }                                                                                         \
    void P##_remove(P##_t pool, unsigned index) { Get(pool).Remove(index); }                  \
    unsigned P##_size(P##_t pool) { return static_cast<unsigned>(Get(pool).entries.size()); } \
    bool P##_empty(P##_t pool) { return Get(pool).entries.empty(); }                          \
    void P##_purge(P##_t pool) { Get(pool).Purge(); }                                         \
    void P##_optimize(P##_t pool) { Get(pool).Optimize(); }                                   \
    bool P##_write_bin_file(P##_t pool, const char* path) {                                   \
        return WriteFile(path, BinaryForm(Get(pool)));                                        \
    }                                                                                         \
    bool P##_write_bin_stream(P##_t pool, std::ostream& os) {                                 \
        return WriteStream(os, BinaryForm(Get(pool)));                                        \
    }                                                                                         \
    void P##_read_bin_stream(P##_t pool, std::istream& is) { Get(pool) = ReadBinary(is); }    \
    void P##_read_bin_file(P##_t pool, const char* path) {                                    \
        Pool& p = Get(pool);                                                                  \
        std::ifstream is;                                                                     \
        if (!IsDirectory(path)) is.open(path ? path : "", std::ios::binary);                  \
        if (!is.is_open()) {                                                                  \
            p.Purge();                                                                        \
            return;                                                                           \
        }                                                                                     \
        p = ReadBinary(is);                                                                   \
    }                                                                                         \
    bool P##_write_xml_file(P##_t pool, const char* path) {                                   \
        return WriteFile(path, kXmlDeclaration + BinaryForm(Get(pool)));                      \
    }                                                                                         \
    bool P##_write_xml_stream(P##_t pool, std::ostream& os) {                                 \
        return WriteStream(os, kXmlDeclaration + BinaryForm(Get(pool)));                      \
    }                                                                                         \
    void P##_read_xml_file(P##_t, const char*) {                                              \
        ZUL_NOT_IMPLEMENTED("Not implemented: str_pool<CharT>::read_xml_file()");             \
    }                                                                                         \
    void P##_read_xml_stream(P##_t, std::istream&) {                                          \
        ZUL_NOT_IMPLEMENTED("Not implemented: str_pool<CharT>::read_xml_stream()");           \
    }                                                                                         \
    void P##_debug_dump(P##_t pool) { DebugDump(Get(pool)); }

ZUL_DEFINE_POOL(zul_str_pool, char)
ZUL_DEFINE_POOL(zul_wcs_pool, wchar)
