// Shared option parsing of the cable tools.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/result.h"
#include "lwcabled/client.h"

namespace lwcable_tools {

inline bool ParseUnsigned(const std::string& s, unsigned long lo, unsigned long hi,
                          unsigned long* out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The 0-based index of a cable given as its product name or its number (1-based).
inline common::Result<uint32_t> FindCable(lwcabled::Connection& c, const std::string& which) {
    auto cables = c.ListCables();
    if (!cables) return common::Error{cables.error().message};
    unsigned long n = 0;
    bool numeric = ParseUnsigned(which, 1, 256, &n);
    for (const auto& cs : cables.value()) {
        if (cs.name == which || (numeric && cs.index + 1 == n)) return cs.index;
    }
    return common::Error{"no cable \"" + which + "\" (see lwcablectl list)"};
}

}  // namespace lwcable_tools
