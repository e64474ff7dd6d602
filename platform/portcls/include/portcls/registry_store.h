// The registry tree behind Zw*Key, and its file: a text file replaced atomically on save.
//   [\Registry\Machine\Software\Halvorn\Loopwire\4\Cable 1]
//   "Minimum sampling rate"=dword:00001f40
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace portcls::registry {

// Empties the tree (tests, and before loading).
void Reset();
// Replaces the tree with the file's contents. A missing file gives an empty tree;
// a malformed one leaves the tree empty and fails with its line ("registry:3: ...").
common::Status Load(const std::string& path);
// Writes the tree if it changed since the last save (temporary file, fsync, rename).
// After a failure the tree stays unsaved, and the next save tries again.
common::Status Save(const std::string& path);
bool Dirty();
std::string Dump();

// Direct access for the host's installation values and for tests; keys are created as needed.
void SetDword(std::string_view key, std::string_view name, uint32_t value);
std::optional<uint32_t> GetDword(std::string_view key, std::string_view name);
bool KeyExists(std::string_view key);
void DeleteValue(std::string_view key, std::string_view name);
// Makes every ZwQueryValueKey of `name` fail with `status` until cleared (0); for tests.
void FailQueriesOf(std::string_view name, int32_t status);

}  // namespace portcls::registry
