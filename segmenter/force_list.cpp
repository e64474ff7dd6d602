// Reading the force list and applying its rules.
#include "force_list.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "lexicon.h"
#include "zul_text.h"

namespace segpin {
namespace {

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
           c == 0x3000;
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Written as multibyte text: mixing wide and narrow output on one C stream loses one of them.
}  // namespace

void ForceList::report(std::u16string_view text) const {
    std::string out;
    try {
        out = zul::wcs2mbs(zul::wstring(text));
    } catch (const std::exception&) {
        for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    std::fputs(out.c_str(), report_);
}

namespace {

std::u16string Number(std::size_t n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

bool ForceList::load(const char16_t* path, bool report_rules) {
    try {
        std::string narrow = zul::wcs2mbs(zul::wstring(path));
        std::string bytes = zul::zul_io_readfile(narrow.c_str());
        add_rules(zul::u8s2wcs(bytes), report_rules);
        return true;
    } catch (const std::exception& e) {
        std::printf("force list %s not loaded: %s\n", PathForMessage(path).c_str(), e.what());
        return false;
    }
}

void ForceList::add_rules(std::u16string_view text, bool report_rules) {
    if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);  // a byte-order mark
    std::size_t line_no = 0;
    while (!text.empty() || line_no == 0) {
        std::size_t end = text.find(u'\n');
        std::u16string_view line = text.substr(0, end);
        text = end == std::u16string_view::npos ? std::u16string_view{} : text.substr(end + 1);
        ++line_no;
        line = Trim(line);
        if (line.empty()) {
            if (text.empty()) break;
            continue;
        }
        std::size_t colon = line.find(u':');
        std::u16string_view key = colon == std::u16string_view::npos ? std::u16string_view{}
                                                                     : Trim(line.substr(0, colon));
        // An empty key would match everywhere and never let the replacement loop end.
        if (colon == std::u16string_view::npos || key.empty()) {
            report(u"Invalid force list format at line " + Number(line_no) + u"\n");
            continue;
        }
        std::u16string_view value = Trim(line.substr(colon + 1));
        auto [it, added] = rules_.emplace(std::u16string(key), std::u16string(value));
        if (added) {
            if (report_rules) report(u"Rule: " + it->first + u" => " + it->second + u"\n");
        } else {
            // Written without a line end: the established form of this note.
            report(u"Duplicate entry found at line " + Number(line_no) + u".  Pick first entry.");
        }
    }
}

std::u16string ForceList::apply(std::u16string text) const {
    if (rules_.empty()) return text;
    std::size_t pos = 0;
    for (;;) {
        const std::pair<const std::u16string, std::u16string>* chosen = nullptr;
        std::size_t chosen_at = 0;
        for (const auto& rule : rules_) {
            std::size_t at = text.find(rule.first, pos);
            if (at == std::u16string::npos) continue;
            if (chosen == nullptr) {
                chosen = &rule;
                chosen_at = at;
                continue;
            }
            bool overlaps =
                at < chosen_at + chosen->first.size() && chosen_at < at + rule.first.size();
            if ((overlaps && rule.first.size() > chosen->first.size()) ||
                (!overlaps && at < chosen_at)) {
                chosen = &rule;
                chosen_at = at;
            }
        }
        if (chosen == nullptr) break;
        text.replace(chosen_at, chosen->first.size(), chosen->second);
        pos = chosen_at + chosen->second.size();
    }
    return text;
}

}  // namespace segpin
