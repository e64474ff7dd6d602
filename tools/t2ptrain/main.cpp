// t2ptrain: trains libphonify's letter-to-sound trees from a CMU-style
// pronouncing dictionary, or prints the phones of words with a trained model.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lts_model.h"
#include "lts_train.h"

namespace {

// Asked for (--help): on standard output and a success; else an error.
int Usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: t2ptrain --dict DICT --labels LABELS --tree TREE [--holdout-every N "
                 "--holdout-file FILE] [--arpabet]\n"
                 "       t2ptrain --labels LABELS --tree TREE --predict WORD...\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dict, labels, tree, holdout_file;
    int holdout_every = 0;
    bool predict = false, arpabet = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--dict" && (v = value())) {
            dict = v;
        } else if (a == "--labels" && (v = value())) {
            labels = v;
        } else if (a == "--tree" && (v = value())) {
            tree = v;
        } else if (a == "--holdout-file" && (v = value())) {
            holdout_file = v;
        } else if (a == "--holdout-every" && (v = value())) {
            holdout_every = std::atoi(v);
            if (holdout_every < 2) {
                std::fprintf(stderr, "t2ptrain: --holdout-every needs a number of at least 2\n");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            return Usage(stdout);
        } else if (a == "--arpabet") {
            arpabet = true;
        } else if (a == "--predict") {
            predict = true;
        } else if (predict && !a.starts_with("--")) {
            words.emplace_back(a);
        } else {
            return Usage();
        }
    }
    if (labels.empty() || tree.empty()) return Usage();

    if (predict) {
        phonify::LtsModel model;
        if (auto err = model.Load(labels, tree)) {
            std::fprintf(stderr, "t2ptrain: %s\n", err->c_str());
            return 1;
        }
        for (const auto& w : words) {
            std::string line = w + "\t";
            for (const auto& p : model.Predict(w)) line += p + " ";
            if (line.back() == ' ') line.pop_back();
            std::printf("%s\n", line.c_str());
        }
        return 0;
    }

    if (dict.empty() || (holdout_every != 0) != !holdout_file.empty()) return Usage();
    std::vector<phonify::DictEntry> entries;
    if (auto err = phonify::ReadCmuDict(dict, entries)) {
        std::fprintf(stderr, "t2ptrain: %s\n", err->c_str());
        return 1;
    }
    if (entries.empty()) {
        std::fprintf(stderr, "t2ptrain: %s holds no usable words\n", dict.c_str());
        return 1;
    }
    std::vector<phonify::DictEntry> train;
    if (holdout_every) {
        std::FILE* f = std::fopen(holdout_file.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "t2ptrain: cannot write %s\n", holdout_file.c_str());
            return 1;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i % holdout_every == 0) {
                std::fprintf(f, "%s", entries[i].word.c_str());
                for (const auto& p : entries[i].phones) std::fprintf(f, " %s", p.c_str());
                std::fprintf(f, "\n");
            } else {
                train.push_back(entries[i]);
            }
        }
        std::fclose(f);
    } else {
        train = std::move(entries);
    }
    std::printf("t2ptrain: %zu words from %s\n", train.size(), dict.c_str());
    phonify::TrainOptions options;
    options.progress = [](const std::string& s) {
        std::printf("t2ptrain: %s\n", s.c_str());
        std::fflush(stdout);
    };
    // Phones are named as the recogniser's English models unless asked otherwise.
    if (!arpabet) options.phone_name = phonify::RecognizerPhoneName;
    size_t skipped = 0;
    phonify::LtsModel model = phonify::Train(train, options, &skipped);
    if (skipped)
        std::printf("t2ptrain: %zu words could not be aligned and were left out\n", skipped);
    if (auto err = model.Save(labels, tree)) {
        std::fprintf(stderr, "t2ptrain: %s\n", err->c_str());
        return 1;
    }
    std::printf("t2ptrain: %zu labels written to %s, trees to %s\n", model.labels.size(),
                labels.c_str(), tree.c_str());
    return 0;
}
