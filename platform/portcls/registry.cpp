// The registry stand-in: a tree of keys with 32-bit and binary values, Zw*Key on top,
// and its text file, replaced atomically when saved.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "portcls/kernel.h"
#include "portcls/registry_store.h"

namespace {

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

struct Value {
    std::string name;
    ULONG type = REG_DWORD;
    std::vector<uint8_t> data;
};

struct Key {
    std::string name;
    std::map<std::string, std::unique_ptr<Key>> children;  // by lower-case name
    std::map<std::string, Value> values;                   // by lower-case name
};

struct Tree {
    std::mutex m;
    Key root;
    bool dirty = false;
    std::string fail_name;  // lower case
    NTSTATUS fail_status = 0;
};

Tree& T() {
    static Tree t;
    return t;
}

std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

Key* Find(std::string_view path) {
    Key* k = &T().root;
    for (const std::string& p : Split(path)) {
        auto it = k->children.find(Lower(p));
        if (it == k->children.end()) return nullptr;
        k = it->second.get();
    }
    return k;
}

Key* Make(std::string_view path) {
    Key* k = &T().root;
    for (const std::string& p : Split(path)) {
        auto& slot = k->children[Lower(p)];
        if (!slot) {
            slot = std::make_unique<Key>();
            slot->name = p;
            T().dirty = true;
        }
        k = slot.get();
    }
    return k;
}

struct KeyHandle {
    Key* key;
};

void DumpKey(const Key& k, const std::string& path, std::ostringstream& out) {
    if (!path.empty() && (!k.values.empty() || k.children.empty())) {
        out << "[" << path << "]\n";
        for (const auto& [lower, v] : k.values) {
            out << "\"" << v.name << "\"=";
            if (v.type == REG_DWORD && v.data.size() == 4) {
                uint32_t d;
                std::memcpy(&d, v.data.data(), 4);
                char buf[16];
                std::snprintf(buf, sizeof buf, "%08x", d);
                out << "dword:" << buf << "\n";
            } else {
                out << "hex(" << v.type << "):";
                for (size_t i = 0; i < v.data.size(); ++i) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
                    out << (i ? "," : "") << buf;
                }
                out << "\n";
            }
        }
        out << "\n";
    }
    for (const auto& [lower, child] : k.children) {
        DumpKey(*child, path + "\\" + child->name, out);
    }
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK, const std::string& path) {
    std::lock_guard<std::mutex> lock(T().m);
    *key = nullptr;
    Key* k = Find(path);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = new KeyHandle{k};
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK, const std::string& path) {
    std::lock_guard<std::mutex> lock(T().m);
    *key = nullptr;
    std::vector<std::string> parts = Split(path);
    if (parts.empty()) return STATUS_INVALID_PARAMETER;
    Key* parent = &T().root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = parent->children.find(Lower(parts[i]));
        // The root "\Registry\Machine" always exists; below it parents must be created first.
        if (it == parent->children.end()) {
            if (i < 2) {
                parent = Make(std::string("\\") + parts[0] + (i == 1 ? "\\" + parts[1] : ""));
                continue;
            }
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        parent = it->second.get();
    }
    auto& slot = parent->children[Lower(parts.back())];
    if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = parts.back();
        T().dirty = true;
    }
    *key = new KeyHandle{slot.get()};
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, const std::string& name, KEY_VALUE_INFORMATION_CLASS cls,
                         void* info, ULONG length, ULONG* result_length) {
    std::lock_guard<std::mutex> lock(T().m);
    if (!key) return STATUS_INVALID_HANDLE;
    if (cls != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    std::string lower = Lower(name);
    if (T().fail_status != 0 && lower == T().fail_name) return T().fail_status;
    Key* k = static_cast<KeyHandle*>(key)->key;
    auto it = k->values.find(lower);
    if (it == k->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const Value& v = it->second;
    constexpr ULONG kHead = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG need = kHead + static_cast<ULONG>(v.data.size());
    if (result_length) *result_length = need;
    if (length < kHead) return STATUS_BUFFER_TOO_SMALL;
    auto* p = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
    p->TitleIndex = 0;
    p->Type = v.type;
    p->DataLength = static_cast<ULONG>(v.data.size());
    ULONG copy = std::min<ULONG>(length - kHead, p->DataLength);
    std::memcpy(p->Data, v.data.data(), copy);
    return copy < p->DataLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, const std::string& name, ULONG type, const void* data,
                       ULONG size) {
    std::lock_guard<std::mutex> lock(T().m);
    if (!key) return STATUS_INVALID_HANDLE;
    Key* k = static_cast<KeyHandle*>(key)->key;
    Value& v = k->values[Lower(name)];
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
                               static_cast<const uint8_t*>(data) + size);
    if (v.name != name || v.type != type || v.data != bytes) T().dirty = true;
    v.name = name;
    v.type = type;
    v.data = std::move(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE key) {
    delete static_cast<KeyHandle*>(key);
    return STATUS_SUCCESS;
}

namespace portcls::registry {

void Reset() {
    std::lock_guard<std::mutex> lock(T().m);
    T().root.children.clear();
    T().root.values.clear();
    T().dirty = false;
    T().fail_status = 0;
}

common::Status Load(const std::string& path) {
    Reset();
    std::ifstream in(path);
    if (!in) {
        if (access(path.c_str(), F_OK) != 0) return common::Ok{};
        return common::Error{path + ": cannot be read"};
    }
    std::lock_guard<std::mutex> lock(T().m);
    Key* current = nullptr;
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) -> common::Status {
        T().root.children.clear();
        T().dirty = false;
        return common::Error{path + ":" + std::to_string(number) + ": " + why};
    };
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3 || line[1] != '\\')
                return fail("malformed key line");
            current = Make(line.substr(1, line.size() - 2));
            continue;
        }
        if (!current) return fail("value outside a key");
        if (line[0] != '"') return fail("expected \"name\"=...");
        size_t close = line.find('"', 1);
        if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=')
            return fail("expected \"name\"=...");
        std::string name = line.substr(1, close - 1);
        std::string data = line.substr(close + 2);
        Value v;
        v.name = name;
        if (data.rfind("dword:", 0) == 0) {
            std::string hex = data.substr(6);
            if (hex.size() != 8 ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return fail("dword needs 8 hexadecimal digits");
            uint32_t d = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
            v.type = REG_DWORD;
            v.data.resize(4);
            std::memcpy(v.data.data(), &d, 4);
        } else if (data.rfind("hex(", 0) == 0) {
            size_t rp = data.find("):");
            if (rp == std::string::npos) return fail("malformed hex value");
            std::string type = data.substr(4, rp - 4);
            if (type.empty() || type.size() > 9 ||
                type.find_first_not_of("0123456789") != std::string::npos)
                return fail("malformed hex type");
            v.type = static_cast<ULONG>(std::stoul(type));
            std::string bytes = data.substr(rp + 2);
            for (size_t i = 0; i < bytes.size();) {
                if (i + 2 > bytes.size() || !std::isxdigit(static_cast<unsigned char>(bytes[i])) ||
                    !std::isxdigit(static_cast<unsigned char>(bytes[i + 1])))
                    return fail("malformed hex byte");
                v.data.push_back(static_cast<uint8_t>(std::stoul(bytes.substr(i, 2), nullptr, 16)));
                i += 2;
                if (i < bytes.size()) {
                    if (bytes[i] != ',') return fail("malformed hex list");
                    ++i;
                }
            }
        } else {
            return fail("unknown value type");
        }
        current->values[Lower(name)] = std::move(v);
    }
    T().dirty = false;
    return common::Ok{};
}

common::Status Save(const std::string& path) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(T().m);
        if (!T().dirty) return common::Ok{};
        std::ostringstream out;
        out << "# Parameters of the loop-back cable driver; written by lwcabled.\n\n";
        DumpKey(T().root, "", out);
        text = out.str();
        T().dirty = false;
    }
    // A save that fails leaves the tree dirty, so the next one writes it again.
    auto fail = [](const std::string& what) -> common::Status {
        common::Error e{what + ": " + std::strerror(errno)};
        std::lock_guard<std::mutex> lock(T().m);
        T().dirty = true;
        return e;
    };
    std::string tmp = path + ".tmp";
    // A file left by an interrupted save would keep its own mode (and could be a link): the
    // store is always a new file.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(tmp);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(tmp);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            common::Status s = fail(tmp);
            close(fd);
            unlink(tmp.c_str());
            return s;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        common::Status s = fail(tmp);
        close(fd);
        unlink(tmp.c_str());
        return s;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        common::Status s = fail(path);
        unlink(tmp.c_str());
        return s;
    }
    return common::Ok{};
}

bool Dirty() {
    std::lock_guard<std::mutex> lock(T().m);
    return T().dirty;
}

std::string Dump() {
    std::lock_guard<std::mutex> lock(T().m);
    std::ostringstream out;
    DumpKey(T().root, "", out);
    return out.str();
}

void SetDword(std::string_view key, std::string_view name, uint32_t value) {
    std::lock_guard<std::mutex> lock(T().m);
    Key* k = Make(key);
    Value& v = k->values[Lower(name)];
    v.name = std::string(name);
    v.type = REG_DWORD;
    v.data.resize(4);
    std::memcpy(v.data.data(), &value, 4);
    T().dirty = true;
}

std::optional<uint32_t> GetDword(std::string_view key, std::string_view name) {
    std::lock_guard<std::mutex> lock(T().m);
    Key* k = Find(key);
    if (!k) return std::nullopt;
    auto it = k->values.find(Lower(name));
    if (it == k->values.end() || it->second.data.size() < 4) return std::nullopt;
    uint32_t d;
    std::memcpy(&d, it->second.data.data(), 4);
    return d;
}

bool KeyExists(std::string_view key) {
    std::lock_guard<std::mutex> lock(T().m);
    return Find(key) != nullptr;
}

void DeleteValue(std::string_view key, std::string_view name) {
    std::lock_guard<std::mutex> lock(T().m);
    Key* k = Find(key);
    if (k && k->values.erase(Lower(name))) T().dirty = true;
}

void FailQueriesOf(std::string_view name, int32_t status) {
    std::lock_guard<std::mutex> lock(T().m);
    T().fail_name = Lower(name);
    T().fail_status = status;
}

}  // namespace portcls::registry
