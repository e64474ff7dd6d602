// Per-user key/value store: values files under a root folder, replaced
// atomically (write a temporary file, flush it, rename it over the old one)
// and serialised between writers with a lock file per key.
#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace registry {
namespace {

constexpr std::string_view kHeader = "tellbox-registry 1\n";
constexpr const char* kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";
// A values file larger than this is not a values file.
constexpr std::size_t kMaxFileBytes = 64u << 20;

std::string SysError(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

void AppendQuoted(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one quoted field at the start of line, advancing it past the field.
bool TakeQuoted(std::string_view& line, std::string& out) {
    out.clear();
    if (line.empty() || line[0] != '"') return false;
    std::size_t i = 1;
    while (i < line.size()) {
        char c = line[i];
        if (c == '"') {
            line.remove_prefix(i + 1);
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= line.size()) return false;
        char e = line[i + 1];
        if (e == '"' || e == '\\') {
            out += e;
            i += 2;
        } else if (e == 'x' && i + 3 < line.size() && HexDigit(line[i + 2]) >= 0 &&
                   HexDigit(line[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
            i += 4;
        } else {
            return false;
        }
    }
    return false;
}

Result<std::optional<std::string>> ReadWholeFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error{SysError("cannot open", path, errno)};
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{SysError("cannot read", path, errno)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) return Error{path.string() + ": file too large"};
    }
    return std::optional<std::string>(std::move(text));
}

Result<ValueMap> LoadValues(const std::filesystem::path& file) {
    auto text = ReadWholeFile(file);
    if (!text) return Error{text.error()};
    if (!text.value()) return ValueMap();
    auto values = ParseValues(**text);
    if (!values) return Error{file.string() + ": " + values.error().message};
    return values;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Status ReplaceFile(const std::filesystem::path& dir, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    auto final_path = dir / kValuesFile;
    auto tmp = dir / (std::string(kValuesFile) + "." + std::to_string(::getpid()) + "." +
                      std::to_string(counter.fetch_add(1)));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Error{SysError("cannot create", tmp, errno)};
    if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error{SysError("cannot write", tmp, err)};
    }
    if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error{SysError("cannot replace", final_path, err)};
    }
    // Make the rename itself durable.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return Ok{};
}

Status MakeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return Error{SysError("cannot create", partial, errno)};
    }
    if (!std::filesystem::is_directory(dir, ec)) return Error{dir.string() + ": not a folder"};
    return Ok{};
}

}  // namespace

Value Value::String(std::string_view text) {
    return Value{ValueType::kString, std::vector<std::uint8_t>(text.begin(), text.end())};
}

Value Value::Binary(std::vector<std::uint8_t> bytes) {
    return Value{ValueType::kBinary, std::move(bytes)};
}

Value Value::Dword(std::uint32_t n) {
    return Value{ValueType::kDword,
                 {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}

std::string Value::AsString() const {
    if (type != ValueType::kString) return {};
    return std::string(data.begin(), data.end());
}

std::optional<std::uint32_t> Value::AsDword() const {
    if (type != ValueType::kDword || data.size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::filesystem::path XdgBase(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / fallback;
}

std::filesystem::path DefaultRoot() {
    return XdgBase("XDG_CONFIG_HOME", ".config") / "tellbox" / "registry";
}

Status CheckKeyPath(std::string_view key) {
    if (key.empty()) return Error{"empty key name"};
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view part = key.substr(start, end - start);
        if (part.empty()) return Error{"key name \"" + std::string(key) + "\" has an empty part"};
        if (part[0] == '.')
            return Error{"key name \"" + std::string(key) + "\" has a part starting with \".\""};
        if (part.find('\0') != std::string_view::npos) return Error{"key name holds a NUL"};
        if (part.size() > 255) return Error{"key name part longer than 255 bytes"};
        start = end + 1;
    }
    return Ok{};
}

std::string FormatValues(const ValueMap& values) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(kHeader);
    for (const auto& [name, value] : values) {
        switch (value.type) {
            case ValueType::kString:
                out += "string ";
                AppendQuoted(out, name);
                out += ' ';
                AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                                   value.data.size()));
                break;
            case ValueType::kDword: {
                out += "dword ";
                AppendQuoted(out, name);
                char num[16];
                std::snprintf(num, sizeof num, " 0x%08x", value.AsDword().value_or(0));
                out += num;
                break;
            }
            case ValueType::kBinary:
                out += "binary ";
                AppendQuoted(out, name);
                out += " \"";
                for (auto b : value.data) {
                    out += kHex[b >> 4];
                    out += kHex[b & 15];
                }
                out += '"';
                break;
        }
        out += '\n';
    }
    return out;
}

Result<ValueMap> ParseValues(std::string_view text) {
    if (text.substr(0, kHeader.size()) != kHeader) return Error{"not a registry values file"};
    text.remove_prefix(kHeader.size());
    ValueMap values;
    int line_no = 1;
    while (!text.empty()) {
        ++line_no;
        auto bad = [&](std::string_view why) {
            return Error{"line " + std::to_string(line_no) + ": " + std::string(why)};
        };
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return bad("truncated (no line end)");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return bad("no value type");
        std::string_view type = line.substr(0, sp);
        line.remove_prefix(sp + 1);
        std::string name;
        if (!TakeQuoted(line, name)) return bad("bad value name");
        if (name.size() > kMaxNameBytes) return bad("value name too long");
        if (line.empty() || line[0] != ' ') return bad("no value data");
        line.remove_prefix(1);
        Value value;
        if (type == "string") {
            std::string data;
            if (!TakeQuoted(line, data)) return bad("bad string data");
            value = Value::String(data);
        } else if (type == "dword") {
            if (line.size() != 10 || line.substr(0, 2) != "0x") return bad("bad dword data");
            std::uint32_t n = 0;
            for (char c : line.substr(2)) {
                int d = HexDigit(c);
                if (d < 0) return bad("bad dword data");
                n = n << 4 | static_cast<std::uint32_t>(d);
            }
            line = {};
            value = Value::Dword(n);
        } else if (type == "binary") {
            std::string hex;
            if (!TakeQuoted(line, hex) || hex.size() % 2 != 0) return bad("bad binary data");
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
                if (hi < 0 || lo < 0) return bad("bad binary data");
                bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
            value = Value::Binary(std::move(bytes));
        } else {
            return bad("unknown value type \"" + std::string(type) + "\"");
        }
        if (!line.empty()) return bad("text after the value");
        if (value.data.size() > kMaxValueBytes) return bad("value too large");
        if (!values.emplace(std::move(name), std::move(value)).second)
            return bad("value named twice");
    }
    return values;
}

Store::Store(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::filesystem::path> Store::KeyDir(std::string_view key) const {
    if (auto ok = CheckKeyPath(key); !ok) return Error{ok.error()};
    std::filesystem::path dir = root_;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = key.size();
        dir /= std::string(key.substr(start, end - start));
        start = end + 1;
    }
    return dir;
}

Result<std::optional<Value>> Store::Get(std::string_view key, std::string_view name) const {
    auto all = GetAll(key);
    if (!all) return Error{all.error()};
    auto it = all->find(std::string(name));
    if (it == all->end()) return std::optional<Value>();
    return std::optional<Value>(it->second);
}

Result<ValueMap> Store::GetAll(std::string_view key) const {
    auto dir = KeyDir(key);
    if (!dir) return Error{dir.error()};
    return LoadValues(*dir / kValuesFile);
}

Status Store::CreateKey(std::string_view key) {
    auto dir = KeyDir(key);
    if (!dir) return Error{dir.error()};
    return MakeDirs(*dir);
}

bool Store::KeyExists(std::string_view key) const {
    auto dir = KeyDir(key);
    std::error_code ec;
    return dir && std::filesystem::is_directory(*dir, ec);
}

Status Store::Set(std::string_view key, std::string_view name, const Value& value) {
    if (name.size() > kMaxNameBytes) return Error{"value name too long"};
    if (value.data.size() > kMaxValueBytes) return Error{"value too large"};
    if (value.type == ValueType::kDword && value.data.size() != 4)
        return Error{"a dword value holds 4 bytes"};
    return Update(key, [&](ValueMap& values) { values[std::string(name)] = value; });
}

Status Store::Delete(std::string_view key, std::string_view name) {
    if (!KeyExists(key)) return Ok{};
    return Update(key, [&](ValueMap& values) { values.erase(std::string(name)); });
}

Status Store::Update(std::string_view key, const std::function<void(ValueMap&)>& change) {
    auto dir = KeyDir(key);
    if (!dir) return Error{dir.error()};
    if (auto made = MakeDirs(*dir); !made) return made;
    auto lock_path = *dir / kLockFile;
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return Error{SysError("cannot open", lock_path, errno)};
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Error{SysError("cannot lock", lock_path, errno)};
    }
    // A damaged file is reported and left as it is rather than overwritten.
    auto values = LoadValues(*dir / kValuesFile);
    if (!values) return Error{values.error()};
    change(values.value());
    return ReplaceFile(*dir, FormatValues(*values));
}

Result<std::vector<std::string>> Store::SubKeys(std::string_view key) const {
    auto dir = KeyDir(key);
    if (!dir) return Error{dir.error()};
    std::vector<std::string> names;
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
        auto leaf = entry.path().filename().string();
        if (!leaf.empty() && leaf[0] != '.' && entry.is_directory(ec)) names.push_back(leaf);
    }
    if (ec) return Error{SysError("cannot list", *dir, ec.value())};
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace registry
