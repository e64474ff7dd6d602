// Per-user hierarchical key/value store: the stand-in for the current user's
// registry hive. Keys are folders under a root, each holding one values file
// that is replaced atomically on every write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace registry {

// The error of an operation that failed: a message a user can act on. The store never throws
// across its interface.
using common::Error;
using common::Ok;
using common::Result;
using common::Status;

// The value types the callers use, with the numbers the registry gives them.
enum class ValueType : std::uint32_t {
    kString = 1,  // REG_SZ: bytes of text, stored without the terminating zero
    kBinary = 3,  // REG_BINARY
    kDword = 4,   // REG_DWORD, held as 4 little-endian bytes
};

struct Value {
    ValueType type = ValueType::kString;
    std::vector<std::uint8_t> data;  // raw bytes; for kDword exactly 4

    static Value String(std::string_view text);
    static Value Binary(std::vector<std::uint8_t> bytes);
    static Value Dword(std::uint32_t number);
    // The text of a kString value (empty for other types).
    std::string AsString() const;
    // The number of a kDword value.
    std::optional<std::uint32_t> AsDword() const;
    bool operator==(const Value&) const = default;
};

// All values of one key, by name (names compare as bytes).
using ValueMap = std::map<std::string, Value>;

// Largest value name and value the store accepts (the registry's own limits).
inline constexpr std::size_t kMaxNameBytes = 16383;
inline constexpr std::size_t kMaxValueBytes = 1 << 20;

// An XDG base folder: the variable when it holds an absolute path, else
// $HOME/<fallback> (for example "XDG_CONFIG_HOME" and ".config").
std::filesystem::path XdgBase(const char* variable, const char* fallback);

// $XDG_CONFIG_HOME/tellbox/registry, or ~/.config/tellbox/registry.
std::filesystem::path DefaultRoot();

// Checks a key path such as "Software\\Tellbox" (backslash or slash between
// components; no empty, "." or ".." component, none starting with ".", no NUL).
Status CheckKeyPath(std::string_view key);

// The values file format, exposed for tests and fuzzing: a header line, then
// one line per value. Parse rejects anything malformed with a message.
std::string FormatValues(const ValueMap& values);
Result<ValueMap> ParseValues(std::string_view text);

class Store {
  public:
    explicit Store(std::filesystem::path root = DefaultRoot());

    const std::filesystem::path& root() const { return root_; }

    // Reads one value; nullopt when the key or the value does not exist.
    Result<std::optional<Value>> Get(std::string_view key, std::string_view name) const;
    // Reads every value of a key; empty when the key does not exist.
    Result<ValueMap> GetAll(std::string_view key) const;
    // Creates the key (and its parents) when missing.
    Status CreateKey(std::string_view key);
    bool KeyExists(std::string_view key) const;
    // Writes one value, creating the key when missing.
    Status Set(std::string_view key, std::string_view name, const Value& value);
    // Removes one value; removing a missing value is no error.
    Status Delete(std::string_view key, std::string_view name);
    // Reads, changes and writes back the values of a key as one step: writers
    // of the same key, in this or another process, never lose each other's
    // changes, and readers see the old or the new file, never a mix.
    Status Update(std::string_view key, const std::function<void(ValueMap&)>& change);
    // Names of the direct sub-keys, sorted.
    Result<std::vector<std::string>> SubKeys(std::string_view key) const;

  private:
    Result<std::filesystem::path> KeyDir(std::string_view key) const;
    std::filesystem::path root_;
};

}  // namespace registry
