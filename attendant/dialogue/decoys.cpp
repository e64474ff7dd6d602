// Decoys beside the contacts: the list's parser and the rule that keeps them
// away from the contacts' own names.
#include "decoys.h"

#include <algorithm>
#include <cstddef>

namespace dialogue {

namespace {

std::vector<std::string_view> SplitOn(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(sep, at);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// "/m/_/aa/": phone names of lower-case letters between slashes, joined by
// single "_" (a decoy is one word: no pause marks).
bool IsPhoneString(std::string_view text) {
    for (std::string_view p : SplitOn(text, '_')) {
        if (p.size() < 3 || p.front() != '/' || p.back() != '/') return false;
        for (char c : p.substr(1, p.size() - 2))
            if (c < 'a' || c > 'z') return false;
    }
    return true;
}

// The units of each alternative of a vocabulary text; "__" (a word gap) is a
// join like "_".
std::vector<std::vector<std::string_view>> Alternatives(std::string_view entry) {
    std::vector<std::vector<std::string_view>> out;
    std::size_t at = 0;
    auto is_sep = [](char c) {
        return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '[' || c == ']';
    };
    while (at < entry.size()) {
        while (at < entry.size() && is_sep(entry[at])) ++at;
        std::size_t end = at;
        while (end < entry.size() && !is_sep(entry[end])) ++end;
        if (end > at) {
            std::vector<std::string_view> units;
            for (std::string_view u : SplitOn(entry.substr(at, end - at), '_'))
                if (!u.empty()) units.push_back(u);
            out.push_back(std::move(units));
        }
        at = end;
    }
    return out;
}

// Whether a and b are fewer than two insertions, deletions or substitutions apart.
bool WithinOneEdit(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    const std::size_t na = a.size(), nb = b.size();
    if ((na > nb ? na - nb : nb - na) > 1) return false;
    std::vector<std::size_t> prev(nb + 1), cur(nb + 1);
    for (std::size_t j = 0; j <= nb; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= na; ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= nb; ++j)
            cur[j] = std::min(
                {prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), prev[j] + 1, cur[j - 1] + 1});
        std::swap(prev, cur);
    }
    return prev[nb] <= 1;
}

}  // namespace

bool ParseDecoys(std::string_view text, std::vector<Decoy>* out, std::string* error) {
    out->clear();
    int line_no = 0;
    for (std::string_view line : SplitOn(text, '\n')) {
        ++line_no;
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> f = Fields(line);
        if (f.empty()) continue;
        if (f.size() != 2 || !IsPhoneString(f[1])) {
            *error = "line " + std::to_string(line_no) +
                     ": not a word and its phones joined by _ (\"cat /k/_/ae/_/t/\")";
            out->clear();
            return false;
        }
        out->push_back({std::string(f[0]), std::string(f[1])});
    }
    return true;
}

std::vector<Decoy> DecoysApartFrom(const std::vector<Decoy>& decoys,
                                   const std::vector<std::string>& entries) {
    std::vector<std::vector<std::string_view>> names;
    for (const std::string& e : entries)
        for (auto& alt : Alternatives(e)) names.push_back(std::move(alt));
    std::vector<Decoy> kept;
    for (const Decoy& d : decoys) {
        const auto phones = Alternatives(d.phones);
        if (phones.empty()) continue;
        const bool close = std::any_of(names.begin(), names.end(), [&](const auto& name) {
            return WithinOneEdit(phones[0], name);
        });
        if (!close) kept.push_back(d);
    }
    return kept;
}

}  // namespace dialogue
