// Lexicon and word look-ahead writers. They build the tree with the
// recogniser's own builder, so the dictionary ("-Dict") must be loaded.
#pragma once

#include <string>
#include <vector>

#include "recognizer/writers.h"

namespace recogwrite {

// words: the vocabulary in word-id order without the filler (appended as
// "<dfr> <dfr>"). fsn/voc2class: the network the look-ahead is for. Words
// the dictionary cannot resolve are dropped with a warning (counted in
// *dropped) and keep their id.
common::Status CompileLexicon(const std::vector<std::string>& words, const Bytes& fsn,
                              const Bytes& voc2class, Bytes* lexicon, Bytes* lookahead,
                              int* dropped);

}  // namespace recogwrite
