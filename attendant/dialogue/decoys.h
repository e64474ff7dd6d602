// Decoys: words installed beside the contacts that name nobody. Speech that is
// no contact's name (another word, a cough) often fits one of them better than
// any contact, and a decoy that wins comes out as "not recognised".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dialogue {

struct Decoy {
    std::string word;    // as the list spells it; for the log only
    std::string phones;  // the recogniser's form: "/m/_/aa/_/d/"
};

// The decoy list name dialling reads, relative to the attendant's working
// directory. A missing file means no decoys.
inline constexpr const char* kDecoyFile = "config/recog/decoys.txt";

// Parses a decoy list: one "word phones" a line; "#" starts a comment, blank
// lines are skipped. False, with *error naming the line, when a line is not
// of that form; *out is then empty.
bool ParseDecoys(std::string_view text, std::vector<Decoy>* out, std::string* error);

// The decoys at least two phones (edits) away from every alternative of every
// entry (vocabulary texts "(alt alt ...)"): one closer to a contact's name
// would take that contact's own callers.
std::vector<Decoy> DecoysApartFrom(const std::vector<Decoy>& decoys,
                                   const std::vector<std::string>& entries);

}  // namespace dialogue
