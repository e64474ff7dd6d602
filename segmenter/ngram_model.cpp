// Loading the n-gram files and scoring word transitions.
#include "ngram_model.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lexicon.h"
#include "zul_text.h"

namespace segpin {
namespace {

// Reads little-endian 16-bit units from a byte image.
class UnitReader {
  public:
    explicit UnitReader(std::string_view bytes) : bytes_(bytes) {}
    bool at_end() const { return pos_ >= bytes_.size(); }
    bool read(std::uint16_t& v) {
        if (bytes_.size() - pos_ < 2) return false;
        v = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[pos_]) |
                                       (static_cast<unsigned char>(bytes_[pos_ + 1]) << 8));
        pos_ += 2;
        return true;
    }
    bool read(std::vector<std::uint16_t>& out, std::size_t n) {
        if ((bytes_.size() - pos_) / 2 < n) return false;
        out.resize(n);
        for (auto& v : out) read(v);
        return true;
    }
    bool read(std::vector<std::int16_t>& out, std::size_t n) {
        if ((bytes_.size() - pos_) / 2 < n) return false;
        out.resize(n);
        std::uint16_t u = 0;
        for (auto& v : out) {
            read(u);
            v = static_cast<std::int16_t>(u);
        }
        return true;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

bool StrictlyAscending(const std::vector<std::uint16_t>& ids) {
    return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

}  // namespace

void CNgramModel::clear() {
    order_ = 0;
    base_ = kDefaultBaseScore;
    ids_.clear();
    scores_.clear();
    backoff_.clear();
    successors_.clear();
    index_.clear();
}

bool CNgramModel::load(const char16_t* path, int order) {
    std::string bytes;
    ReadResult read = ReadWholeFile(path, bytes);
    if (read == ReadResult::kCannotOpen) {
        std::printf("model can not open [%s]\n", PathForMessage(path).c_str());
        return false;
    }
    if (read == ReadResult::kFailed) {
        std::printf("model truncated [%s]\n", PathForMessage(path).c_str());
        return false;
    }
    return load_bytes(bytes, order, path);
}

bool CNgramModel::load_bytes(std::string_view bytes, int order, const char16_t* name) {
    auto corrupted = [&] {
        std::printf("model corrupted [%s]\n", PathForMessage(name).c_str());
        return false;
    };
    auto truncated = [&] {
        std::printf("model truncated [%s]\n", PathForMessage(name).c_str());
        return false;
    };
    UnitReader in(bytes);
    if (bytes.size() % 2 != 0) return truncated();

    if (order == 1) {
        int base = kDefaultBaseScore;
        bool have_base = false, have_unigrams = false;
        std::vector<std::uint16_t> ids;
        std::vector<std::int16_t> scores, backoff;
        while (!in.at_end()) {
            std::uint16_t h[4];
            for (auto& v : h) {
                if (!in.read(v)) return truncated();
            }
            if (h[0] != 2 * h[3] + 6) return corrupted();
            if (h[3] == 0 && !have_base && !have_unigrams && h[2] == 1) {
                std::uint16_t v = 0;
                if (!in.read(v)) return truncated();
                base = static_cast<std::int16_t>(v);
                have_base = true;
            } else if (h[3] == 1 && !have_unigrams) {
                if (!in.read(ids, h[2]) || !in.read(scores, h[2]) || !in.read(backoff, h[2])) {
                    return truncated();
                }
                if (!StrictlyAscending(ids)) return corrupted();
                have_unigrams = true;
            } else {
                return corrupted();
            }
        }
        if (!have_unigrams || ids.empty()) return corrupted();
        base_ = base;
        ids_ = std::move(ids);
        scores_ = std::move(scores);
        backoff_ = std::move(backoff);
        successors_.assign(ids_.size(), {});
        index_.assign(0x10000, -1);
        for (std::size_t i = 0; i < ids_.size(); ++i)
            index_[ids_[i]] = static_cast<std::int32_t>(i);
        order_ = 1;
        return true;
    }

    if (order != 2) return corrupted();
    // Build the successor tables aside so that a bad file leaves the model as it was.
    std::vector<Successors> successors(ids_.size());
    int last_context = -1;
    while (!in.at_end()) {
        std::uint16_t h[4];
        for (auto& v : h) {
            if (!in.read(v)) return truncated();
        }
        if (h[0] != 2 * h[3] + 6 || h[3] != 2) return corrupted();
        std::uint16_t w1 = 0;
        if (!in.read(w1)) return truncated();
        int index = find(w1);
        if (index < 0 || static_cast<int>(w1) <= last_context) {
            std::printf("unigram node %d not found to add ngram(%d)\n", w1, 2);
            return false;
        }
        last_context = w1;
        Successors& s = successors[static_cast<std::size_t>(index)];
        if (!in.read(s.ids, h[2]) || !in.read(s.scores, h[2])) return truncated();
        if (!StrictlyAscending(s.ids)) return corrupted();
    }
    successors_ = std::move(successors);
    order_ = 2;
    return true;
}

int CNgramModel::unigram_score(std::uint16_t id) const {
    int i = find(id);
    return i < 0 ? base_ : scores_[static_cast<std::size_t>(i)];
}

int CNgramModel::transition(std::uint16_t b, std::uint16_t c) const {
    if (b == kStartUnit && c == kEndUnit) return base_ - 20;
    if (b == kStartUnit) return unigram_score(c) - 10;
    if (c == kEndUnit) return unigram_score(b) - 10;
    return transition_from(find(b), c, unigram_score(c));
}

int CNgramModel::transition_from(int b_index, std::uint16_t c, int c_unigram) const {
    if (b_index < 0) return base_ + c_unigram;
    const Successors& s = successors_[static_cast<std::size_t>(b_index)];
    if (!s.ids.empty()) {
        auto it = std::lower_bound(s.ids.begin(), s.ids.end(), c);
        if (it != s.ids.end() && *it == c)
            return s.scores[static_cast<std::size_t>(it - s.ids.begin())];
    }
    return (base_ - backoff_[static_cast<std::size_t>(b_index)]) + c_unigram;
}

}  // namespace segpin
