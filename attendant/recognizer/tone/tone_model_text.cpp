// Tone model text format:
//   tonemodel <models> <states=7> <dim=6>
//   then for each model and each of its states:
//     <stay> <leave> <mixtures>
//     and per mixture: <C> <mean x dim> <weight x dim>
// '#' starts a comment to the end of the line.
#include "recognizer/tone/tone_model_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "recognizer/tone/tone_recog.h"

namespace {

// Compiles a tone model from text into the binary layout that LoadToneModel reads back. Tokens
// splits the whole input up front, dropping comments and tagging each word with its line number,
// and CompileToneModel then pulls the words in strict order through its number and integer
// helpers. Line breaks therefore matter only for ending comments and locating errors. The binary
// is gathered in memory and written out once the entire text has passed, so a bad text leaves an
// existing binary as it was.
class Tokens {
  public:
    explicit Tokens(std::istream& in) {
        std::string line;
        int no = 0;
        while (std::getline(in, line)) {
            ++no;
            const auto hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            std::istringstream ls(line);
            std::string tok;
            while (ls >> tok) toks_.push_back({tok, no});
        }
    }
    bool Next(std::string* tok, int* line) {
        if (pos_ >= toks_.size()) return false;
        *tok = toks_[pos_].first;
        *line = toks_[pos_++].second;
        return true;
    }
    bool AtEnd() const { return pos_ >= toks_.size(); }

  private:
    std::vector<std::pair<std::string, int>> toks_;
    size_t pos_ = 0;
};

}  // namespace

std::string CompileToneModel(const std::string& text_path, const std::string& bin_path) {
    std::ifstream in(text_path);
    if (!in) return "cannot open " + text_path;
    Tokens toks(in);
    std::string tok;
    int line = 0;
    auto where = [&]() { return text_path + ":" + std::to_string(line) + ": "; };
    // Returns an empty string on success and the error text otherwise, as the compiler itself
    // does. tok and line are shared with where(), so a message names the token read last.
    auto number = [&](double* v, const char* what) -> std::string {
        if (!toks.Next(&tok, &line)) return text_path + ": missing " + what + " at the end";
        char* end = nullptr;
        *v = std::strtod(tok.c_str(), &end);
        // strtod stops at the first character it cannot use, so "1.5x" fails on *end, while "nan"
        // and "inf" parse in full and fail the finite test.
        if (end == tok.c_str() || *end || !std::isfinite(*v))
            return where() + "'" + tok + "' is not a number (" + what + ")";
        return "";
    };
    auto integer = [&](int* v, const char* what, int lo, int hi) -> std::string {
        double d;
        std::string e = number(&d, what);
        if (!e.empty()) return e;
        if (d != std::floor(d) || d < lo || d > hi)
            return where() + what + " must be a whole number from " + std::to_string(lo) + " to " +
                   std::to_string(hi);
        *v = static_cast<int>(d);
        return "";
    };
    if (!toks.Next(&tok, &line) || tok != "tonemodel")
        return text_path + ": must start with 'tonemodel'";
    int models, states, dim;
    std::string e;
    if (!(e = integer(&models, "model count", 1, TONE_MODEL_N)).empty()) return e;
    if (!(e = integer(&states, "state count", TONE_MODEL_STATE, TONE_MODEL_STATE)).empty())
        return e;
    if (!(e = integer(&dim, "dimension", TONE_DIMENSION, TONE_DIMENSION)).empty()) return e;
    std::vector<char> out;
    auto put = [&out](const void* p, size_t n) {
        out.insert(out.end(), (const char*)p, (const char*)p + n);
    };
    // The header takes 12 bytes and a state 12 bytes plus 52 per mixture: 31 models of 7 states
    // with one mixture each give 12 + 217 * 64 = 13900 bytes.
    const int32_t head[3] = {models, states, dim};
    put(head, sizeof head);
    for (int m = 0; m < models; ++m)
        for (int s = 0; s < states; ++s) {
            double stay, leave;
            int mix;
            if (!(e = number(&stay, "stay score")).empty()) return e;
            if (!(e = number(&leave, "leave score")).empty()) return e;
            if (!(e = integer(&mix, "mixture count", 1, MAX_MIX_TONE)).empty()) return e;
            const float tr[2] = {static_cast<float>(stay), static_cast<float>(leave)};
            const int32_t nmix = mix;
            put(tr, sizeof tr);
            put(&nmix, sizeof nmix);
            // A mixture is one constant, dim means and dim weights, 13 values at dimension 6, so a
            // state with 2 mixtures reads 26.
            for (int k = 0; k < mix * (1 + 2 * dim); ++k) {
                double v;
                if (!(e = number(&v, "mixture value")).empty()) return e;
                const float f = static_cast<float>(v);
                put(&f, sizeof f);
            }
        }
    if (!toks.AtEnd()) {
        toks.Next(&tok, &line);
        return where() + "unexpected '" + tok + "' after the last model";
    }
    const std::string tmp = bin_path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return "cannot write " + tmp;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose is tested first so that the file is closed even after a short write, and because
    // buffered data may fail to reach the disk only then.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), bin_path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "cannot write " + bin_path;
    }
    return "";
}
