// N-best backtrace with alternatives, confidence, accept policies, "-CM"
// thresholds and the post-processing of run-time vocabulary results.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recog_internal.h"
#include "search_internal.h"

// Turns the finished search into a ranked list of word sequences and decides how many of them to
// accept. GetRecogNBest drives it: NBestBacktrace fills the caller's records from the beam
// history, an optional tone hook reranks them, ComputeConfidence scores the words whose labels
// match the domain's pattern, and ApplyCmPolicy returns the length of the accepted part. Words are
// stored last spoken first, so loops that need spoken order run from nW - 1 down to 0. Texts and
// labels are pointers into pools inside their own record, which is why records are reordered by
// pointer and copied through CopyNBest. For run-time vocabularies, AssignJitSmtic then replaces
// the labels.
const RecogToneHooks* ActiveToneHooks();

namespace {

// Number of hypotheses before the accept policy, so it can exceed what GetRecogNBest returns.
int g_nNBestNum = 0;

// Arc probabilities are stored as codes that step and offset turn into a score; a grammar without
// arcs adds nothing.
inline float ArcScore(const Fsn& f, int a) {
    return f.nArcs > 0 ? f.step * f.prob[a] + f.offset : 0.0f;
}

// Number of consecutive arcs, from st on, that one search state stands for. A missing table or a
// zero entry counts as a single arc.
inline int RunLen(const Fsn& f, uint32_t st) {
    return f.shCnt.empty() ? 1 : std::max<int>(f.shCnt[st], 1);
}

// Within 2 units in the last place.
bool NearlyEqual(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    // Bit patterns can be compared as integers only within one sign. Across signs the values
    // themselves are compared, which makes 0.0 equal to -0.0.
    if ((ia < 0) != (ib < 0)) return a == b;
    int64_t diff = int64_t(ia) - int64_t(ib);
    // Accepts equal patterns and direct neighbours.
    return diff > -2 && diff < 2;
}

// Entry k + 1 is the word spoken before k, so its end is where k starts. End frames 100, 60, 25
// give durations 40, 35, 25.
int WordDur(const NBestEntry* h, int k) {
    return k + 1 < h->nW ? h->endFrame[k] - h->endFrame[k + 1] : h->endFrame[k];
}

const char* WordText(const Domain* d, int w) {
    if (w < 0 || w >= int(d->lex.words.size()) || d->lex.words[w].empty()) return "";
    const auto& rec = d->lex.words[w];
    // Skips the count byte and the packed tones: with 3 tones the text starts at byte 3. The
    // pointer refers into the lexicon and lasts only as long as that record.
    return reinterpret_cast<const char*>(rec.data() + 1 + (rec[0] + 1) / 2);
}

// Copies s into a pool; nullptr when it does not fit.
char* PoolAdd(char* pool, int* used, const char* s) {
    size_t n = std::strlen(s) + 1;
    if (size_t(*used) + n > size_t(kNBestPoolSize)) return nullptr;
    char* p = pool + *used;
    std::memcpy(p, s, n);
    *used += int(n);
    return p;
}

// A logistic curve scaled to rejectNorm2: a raw confidence equal to rejectRaw maps to half of
// rejectNorm2.
float MapConfidence(const Domain* d, float c) {
    return d->rejectNorm2 / (1.0f + std::exp(-(c - d->rejectRaw) * d->confScale));
}

// Works in three steps: pick the best final records, trace each one back while inserting the
// alternatives met on the way, then fill in texts, labels and per-frame scores. It reorders the
// pointers in nb, so a caller cannot rely on a record staying in its slot. Returns the number of
// usable hypotheses, best first, and sets the score of the remaining slots to kLogZero.
int NBestBacktrace(NBestEntry** nb, int N) {
    Domain* d = g_pCurDomain;
    SearchShared& s = g_Search;
    if (!d || !s.uttValid || s.frame < 2 || N < 1) return 0;
    const Fsn& f = d->fsn;
    const uint32_t bits = d->ss.lmBmBitN, mask = d->ss.lmBmMask;
    const int T = s.frame - 1;  // last completed frame
    PathRecord* pr = s.pr[s.prBuf].data();
    const int nPr = s.prCount[s.prBuf];
    const int filler = d->lex.V - 1;
    std::vector<float> saved;
    std::vector<int> usedRec;
    int produced = 0;
    // Final hypotheses: each record ends at most one.
    for (int i = 0; i < N; ++i) {
        float best = kLogZero;
        int br = -1;
        uint32_t ba = 0, be = 0;
        // Since a total must be strictly better to win, equal totals go to the record with the
        // higher index.
        for (int r = nPr - 1; r >= 0; --r) {
            if (!(pr[r].score > kLogZero)) continue;
            uint32_t st = pr[r].packed >> bits;
            for (int a = int(st) + RunLen(f, st) - 1; a >= int(st); --a) {
                uint32_t e;
                if (FsnFindArc(d, uint32_t(a), kClassEnd, &e) != 0.0f) continue;
                float total =
                    pr[r].score +
                    (f.nArcs > 0 ? f.step * (f.prob[a] + f.prob[e]) + 2 * f.offset : 0.0f);
                // A member that does not improve lets the next one try.
                if (total > best) {
                    best = total;
                    br = r;
                    ba = uint32_t(a);
                    be = e;
                    break;
                }
            }
        }
        if (br < 0) {
            // The unused slots must rank below real scores, because the insertion below looks for
            // a place between two neighbouring scores.
            for (int k = i; k < N; ++k) nb[k]->score = kLogZero;
            break;
        }
        NBestEntry* h = nb[i];
        h->score = best;
        h->frame = uint16_t(T);
        h->entryIdx = uint16_t(br);
        h->nW = 1;
        h->word[0] = pr[br].word;
        // A filler has no grammar arc of its own and takes the one that follows it, so the word
        // before the filler is matched against what comes after it.
        h->wordState[0] = pr[br].word == filler ? be : ba;
        h->endFrame[0] = uint16_t(T + 1);
        // For now this is the score of the path up to the end of the word; the trace later
        // subtracts the part that belongs to earlier words.
        h->wordScore[0] = best - ArcScore(f, int(be));
        h->state = pr[br].packed >> bits;
        usedRec.push_back(br);
        saved.push_back(pr[br].score);
        // Hides the record from the next round, so each hypothesis starts from a different one.
        // The scores are put back after the loop, as the records belong to the search.
        pr[br].score = kLogZero;
        ++produced;
    }
    for (size_t k = 0; k < usedRec.size(); ++k) pr[usedRec[k]].score = saved[k];
    std::vector<bool> dropped(N, false);
    // Backtrace, inserting alternatives below the slot being traced.
    for (int i = 0; i < N; ++i) {
        NBestEntry* h = nb[i];
        if (!(h->score > kLogZero)) {
            N = i;
            break;
        }
        bool atLast = true;  // h->entryIdx indexes the last frame's records
        // An alternative resumes at an earlier frame, whose entries are in the beam history and
        // not among the last frame's records.
        if (h->frame != T) atLast = false;
        for (;;) {
            int fr = h->frame, e = h->entryIdx;
            const BeamEntry* beF = &s.beam[size_t(fr) * s.beamCap];
            int dur = atLast ? pr[e].dur : beF[e].dur;
            uint32_t packed = atLast ? pr[e].packed : beF[e].packed;
            atLast = false;
            // p is the frame where the previous word ended. With fr = 99 and a duration of 40 it
            // is 59, and the previous word gets end frame 60. A negative p means the utterance's
            // start is reached.
            int p = fr - dur;
            if (p < 0) break;
            // The low bits of packed index the predecessor in frame p's beam; the high bits hold
            // the grammar state.
            int b = int(packed & mask);
            const BeamEntry* beP = &s.beam[size_t(p) * s.beamCap];
            int nP = s.beamCount[p];
            if (b >= nP || h->nW >= kNBestMaxWords) {
                dropped[i] = true;  // inconsistent or too long: drop it
                break;
            }
            uint32_t cur = h->wordState[h->nW - 1];
            auto findMember = [&](int entry, int* member) {
                uint32_t st = beP[entry].packed >> bits;
                for (int a = int(st) + RunLen(f, st) - 1; a >= int(st); --a)
                    if (FsnArcInRange(d, uint32_t(a), cur) == 0.0f) {
                        *member = a;
                        return true;
                    }
                return false;
            };
            int a1 = int(beP[b].packed >> bits);
            // Selects the arc of the predecessor's run that leads on to cur. If none does, a1
            // keeps the first arc of the run.
            findMember(b, &a1);
            float g = ArcScore(f, a1);
            // Score of all that follows the junction, which an alternative shares. With a total of
            // -100, a predecessor at -60 and an arc of -2 it is -38; another entry at -61 with an
            // arc of -3 then totals -102.
            float residual = h->score - beP[b].score - g;
            float before = h->wordScore[h->nW - 1];
            int n = h->nW;
            h->word[n] = beP[b].word;
            h->wordState[n] = beP[b].word == filler ? cur : uint32_t(a1);
            h->endFrame[n] = uint16_t(p + 1);
            h->wordScore[n] = g + beP[b].score;
            // Taking the path before the junction out of the running score leaves the share of
            // this word alone.
            h->wordScore[n - 1] = before - h->wordScore[n];
            h->nW = uint16_t(n + 1);
            h->frame = uint16_t(p);
            h->entryIdx = uint16_t(b);
            // Each other entry that ended in frame p and can lead on to cur is a candidate for the
            // same later words.
            for (int j = nP - 1; j >= 0; --j) {
                if (j == b) continue;
                uint32_t st = beP[j].packed >> bits;
                for (int a = int(st) + RunLen(f, st) - 1; a >= int(st); --a) {
                    if (FsnArcInRange(d, uint32_t(a), cur) != 0.0f) continue;
                    float ga = ArcScore(f, a);
                    float alt = ga + beP[j].score + residual;
                    int k = -1;
                    // The slots are sorted by falling score, so the place is where alt fits
                    // strictly between two neighbours. An alternative worse than the last slot
                    // finds none and is discarded.
                    for (int q = i + 1; q < N; ++q)
                        if (nb[q - 1]->score > alt && alt > nb[q]->score) {
                            k = q;
                            break;
                        }
                    // A score almost equal to a neighbour's is taken as a repeat of that
                    // hypothesis and left out.
                    if (k < 0 || NearlyEqual(alt, nb[k - 1]->score) ||
                        NearlyEqual(alt, nb[k]->score))
                        continue;
                    // The last record gives up its content and is reused for the new entry. Only
                    // pointers and their dropped flags shift, so no record ends up in two slots.
                    NBestEntry* spare = nb[N - 1];
                    bool spareDropped = dropped[N - 1];
                    (void)spareDropped;
                    for (int q = N - 1; q > k; --q) {
                        nb[q] = nb[q - 1];
                        dropped[q] = dropped[q - 1];
                    }
                    nb[k] = spare;
                    dropped[k] = false;
                    if (nb[k]->score <= kLogZero) {
                    }
                    NBestEntry* alt_h = nb[k];
                    // Copies the later words, including the score just settled for word n - 1;
                    // position n is then overwritten with the alternative's own word.
                    std::memcpy(alt_h->word, h->word, sizeof(uint16_t) * (n + 1));
                    std::memcpy(alt_h->wordState, h->wordState, sizeof(uint32_t) * (n + 1));
                    std::memcpy(alt_h->endFrame, h->endFrame, sizeof(uint16_t) * (n + 1));
                    std::memcpy(alt_h->wordScore, h->wordScore, sizeof(float) * (n + 1));
                    alt_h->nW = uint16_t(n + 1);
                    alt_h->word[n] = beP[j].word;
                    alt_h->wordState[n] = beP[j].word == filler ? cur : uint32_t(a);
                    // The later words keep slot i's own scores: only the path
                    // before them differs.
                    alt_h->wordScore[n] = ga + beP[j].score;
                    alt_h->score = alt;
                    // Frame and entry tell the trace where to resume when the outer loop reaches
                    // this slot.
                    alt_h->frame = uint16_t(p);
                    alt_h->entryIdx = uint16_t(j);
                    break;
                }
            }
        }
    }
    // Texts, per-frame word scores and labels.
    int out = 0;
    for (int i = 0; i < N; ++i) {
        NBestEntry* h = nb[i];
        if (!(h->score > kLogZero)) break;
        bool ok = !dropped[i];
        int tu = 0, lu = 0;
        h->cm = -300.0f;
        for (int k = 0; ok && k < h->nW; ++k) {
            h->text[k] = PoolAdd(h->textPool, &tu, WordText(d, h->word[k]));
            int dur = WordDur(h, k);
            // From here on a word score is an average per frame, the form the confidence code
            // expects.
            h->wordScore[k] /= float(dur > 0 ? dur : 1);
            const char* lab = "";
            if (!d->classNames.empty()) {
                int cid = kClassFiller;
                if (h->word[k] != filler) {
                    // A word's class is the label of the node its arc leads to; without a grammar
                    // the first user class is used.
                    int node = f.nArcs > 0 ? f.targetOf(f, int(h->wordState[k])) : 0;
                    cid = f.nArcs > 0 ? f.labelOf(f, node) : kClassFirstUser;
                }
                h->classId[k] = uint16_t(cid);
                if (cid < int(d->classNames.size())) lab = d->classNames[cid].c_str();
            } else {
                h->classId[k] = 0;
            }
            h->label[k] = PoolAdd(h->labelPool, &lu, lab);
            ok = h->text[k] && h->label[k];
        }
        if (!ok) continue;  // drop a hypothesis that does not fit its record
        // Swapping pointers closes the gaps left by dropped hypotheses and keeps the order by
        // score.
        if (out != i) std::swap(nb[out], nb[i]);
        ++out;
    }
    for (int i = out; i < N; ++i) nb[i]->score = kLogZero;
    (void)produced;
    return out;
}

bool Contains(const std::string& label, const std::u16string& pat) {
    // An empty pattern matches each label, so confidence then covers the whole hypothesis, fillers
    // included.
    if (pat.empty()) return true;
    std::u16string w(label.begin(), label.begin() + std::min<size_t>(label.size(), 260));
    for (size_t i = 0; i < w.size(); ++i) w[i] = char16_t(uint8_t(label[i]));
    return w.find(pat) != std::u16string::npos;
}

// Averages the word scores weighted by duration over the matching words: 40 frames at -2 and 10 at
// -7 give -150 / 50 = -3. Without a matching word the confidence is -300.
void ComputeConfidence(NBestEntry** nb, int n) {
    const Domain* d = g_pCurDomain;
    for (int i = 0; i < n; ++i) {
        NBestEntry* h = nb[i];
        float sd = 0, ss = 0;
        h->nSem = 0;
        for (int k = h->nW - 1; k >= 0; --k) {
            if (!Contains(h->label[k] ? h->label[k] : "", d->confPattern)) continue;
            // The loop runs in spoken order, so semIdx lists the matching words as they were said.
            h->semIdx[h->nSem++] = uint16_t(k);
            int dur = WordDur(h, k);
            sd += float(dur);
            ss += float(dur) * h->wordScore[k];
        }
        h->cm = sd < 1 ? -300.0f : ss / sd;
        h->ncm = MapConfidence(d, h->cm);
    }
}

// A word outside the table has the threshold 0.
float Thresh(const Domain* d, int w) {
    return w >= 0 && w < int(d->cmThresh.size()) ? d->cmThresh[w] : 0.0f;
}

}  // namespace

// Returns how many hypotheses from the front are accepted; the first refusal ends the count, even
// if a later one would pass. It reads nb[0] without a check, so n must be at least 1.
int ApplyCmPolicy(NBestEntry** nb, int n) {
    const Domain* d = g_pCurDomain;
    for (int i = 0; i < n; ++i) {
        nb[i]->c = nb[i]->cm;
        nb[i]->nc = nb[i]->ncm;
    }
    // Without thresholds the best hypothesis decides for the whole list.
    if (d->cmThresh.empty()) return nb[0]->cm < d->rejectRaw ? 0 : n;
    // Keeps the first m matching words and recomputes c and nc from them, as a plain mean without
    // durations. The words themselves and cm stay as they were; m must be at least 1.
    auto shorten = [&](NBestEntry* h, int m) {
        float sum = 0;
        for (int q = 0; q < m; ++q) sum += h->wordScore[h->semIdx[q]];
        h->nSem = uint16_t(m);
        h->c = sum / float(m);
        h->nc = MapConfidence(d, h->c);
    };
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
        NBestEntry* h = nb[i];
        if (d->cmPolicyByWord) {
            if (h->nSem == 0) {
                ++accepted;
                continue;
            }
            int below = 0, firstBelow = -1;
            for (int q = 0; q < h->nSem; ++q) {
                int k = h->semIdx[q];
                if (h->wordScore[k] < Thresh(d, h->word[k])) {
                    if (firstBelow < 0) firstBelow = q;
                    ++below;
                }
            }
            if (below == 0) {
                ++accepted;
                continue;
            }
            // One weak word can be cut off together with what follows it; a second one refuses the
            // hypothesis.
            if (below >= 2) break;
            float margin = 0;
            for (int q = 0; q < firstBelow; ++q) {
                int k = h->semIdx[q];
                margin += h->wordScore[k] - Thresh(d, h->word[k]);
            }
            // The words before the weak one must clear their thresholds by more than cmMargin on
            // average. With a margin of 0.5, two words at 0.8 and 0.4 above give 1.2, more than
            // 1.0, and the hypothesis is cut to two.
            if (firstBelow >= 1 && margin > float(firstBelow) * d->cmMargin) {
                shorten(h, firstBelow);
                ++accepted;
                continue;
            }
            break;
        } else {
            float sumT = 0;
            for (int q = 0; q < h->nSem; ++q) sumT += Thresh(d, h->word[h->semIdx[q]]);
            // The sum of thresholds is held against the mean confidence times the word count. A
            // hypothesis without matching words is refused here, while the policy by word accepts
            // it.
            if (h->nSem == 0 || float(h->nSem) * h->cm < sumT) break;
            int cut = -1;
            for (int q = 0; q < h->nSem; ++q) {
                int k = h->semIdx[q];
                // Even when the total passes, a word more than cmMargin under its threshold ends
                // the accepted part. If that is the first word, nothing is left to keep.
                if (Thresh(d, h->word[k]) - h->wordScore[k] > d->cmMargin) {
                    cut = q;
                    break;
                }
            }
            if (cut < 0) {
                ++accepted;
                continue;
            }
            if (cut == 0) break;
            shorten(h, cut);
            ++accepted;
        }
    }
    return accepted;
}

// Traces, reranks if the tone hook can run, scores and filters. The hook needs audio, a rescoring
// depth T of at least 2 and that many scratch records; otherwise the acoustic order stands.
int GetRecogNBest(NBestEntry** nbest, int maxN, const short* pcm, int pcmBytes) {
    g_nNBestNum = 0;
    Domain* d = g_pCurDomain;
    if (!d || !nbest || maxN < 1) return 0;
    const RecogToneHooks* tone = ActiveToneHooks();
    int T = d->toneRescoreNbest;
    int n = 0;
    if (!tone || !tone->rerank || T < 2 || !pcm || int(d->toneScratch.size()) < T) {
        n = NBestBacktrace(nbest, maxN);
    } else if (maxN < T) {
        // The caller asked for fewer than T hypotheses, so the trace goes to the scratch records.
        // The hook can then bring up one that would have fallen outside the caller's list.
        std::vector<NBestEntry*> scratch;
        for (auto& e : d->toneScratch) scratch.push_back(e.get());
        int got = NBestBacktrace(scratch.data(), T);
        int rr =
            got > 0 ? tone->rerank(scratch.data(), got, pcm, pcmBytes, d->toneRescoreWeight) : 0;
        n = rr < 0 ? 0 : std::min(maxN, got);
        if (n > 0 && !CopyNBest(nbest, scratch.data(), n)) {
            std::printf("CopyNBest() failed !!\n");
            n = 0;
        }
    } else {
        n = NBestBacktrace(nbest, maxN);
        int k = std::min(T, n);
        // The hook sees only the first T entries; a negative result discards the whole list.
        if (k > 0 && tone->rerank(nbest, k, pcm, pcmBytes, d->toneRescoreWeight) < 0) n = 0;
    }
    g_nNBestNum = n;
    if (n < 1) return 0;
    ComputeConfidence(nbest, n);
    return ApplyCmPolicy(nbest, n);
}

int GetNBestNum() { return g_nNBestNum; }

int CopyNBest(NBestEntry** dst, NBestEntry** src, int n) {
    for (int i = 0; i < n; ++i) {
        // Copying a record onto itself is skipped, as its pointers are already right.
        if (dst[i] == src[i]) continue;
        std::memcpy(dst[i], src[i], sizeof(NBestEntry));
        for (int k = 0; k < src[i]->nW; ++k) {
            if (src[i]->text[k])
                dst[i]->text[k] = dst[i]->textPool + (src[i]->text[k] - src[i]->textPool);
            if (src[i]->label[k])
                dst[i]->label[k] = dst[i]->labelPool + (src[i]->label[k] - src[i]->labelPool);
        }
    }
    return 1;
}

// Rebuilds the label pool from the semantics of the run-time vocabulary, overwriting the labels
// NBestBacktrace wrote. Returns 0 when the current domain has no such vocabulary.
int AssignJitSmtic(NBestEntry** nb, int n) {
    Domain* d = g_pCurDomain;
    if (!d || !d->jit || d->semantics.empty()) return 0;
    const int filler = d->lex.V - 1;
    for (int i = 0; i < n; ++i) {
        NBestEntry* h = nb[i];
        // "#" and an empty text open the pool; labels that do not fit stay empty.
        std::memcpy(h->labelPool, "#\0", 3);
        // The three bytes are "#", its terminator and a lone zero, so offset 2 is an empty string
        // and new labels start at 3.
        int used = 3;
        for (int k = 0; k < h->nW; ++k) {
            int w = h->word[k];
            if (w == filler) {
                h->label[k] = h->labelPool;
                continue;
            }
            const char* sem = w < int(d->semantics.size()) ? d->semantics[w].c_str() : "";
            char* p = PoolAdd(h->labelPool, &used, sem);
            h->label[k] = p ? p : h->labelPool + 2;
        }
    }
    // The filter comes after the labels are set, since it replaces some of them with the filler's.
    if (d->jitExclusiveFilter > 0 && !ApplyExclusiveFilter(nb, n)) {
        AsrErr("ApplyExclusiveFilter() failed");
        return 0;
    }
    return 1;
}

namespace {

// "#" in the label pool: AssignJitSmtic's, else appended after the labels in
// use, so that no other word's label is overwritten.
char* FillerLabel(NBestEntry* h) {
    if (std::strcmp(h->labelPool, "#") == 0) return h->labelPool;
    int used = 0;
    for (int k = 0; k < h->nW; ++k) {
        const char* l = h->label[k];
        // Only labels inside this pool count, and the end of the furthest one marks where free
        // space begins.
        if (l >= h->labelPool && l < h->labelPool + kNBestPoolSize)
            used = std::max(used, int(l - h->labelPool + std::strlen(l) + 1));
    }
    if (char* p = PoolAdd(h->labelPool, &used, "#")) return p;
    h->labelPool[kNBestPoolSize - 1] = 0;  // full: an empty label
    return h->labelPool + kNBestPoolSize - 1;
}

}  // namespace

// Lets each source supply one word per hypothesis. Walking in spoken order, it keeps the first
// word of a source and turns later ones from that source into fillers labelled "#".
int ApplyExclusiveFilter(NBestEntry** nb, int n) {
    Domain* d = g_pCurDomain;
    if (!d || d->jitMap.empty() || int(d->jitUsed.size()) < d->nSource) return 0;
    const int filler = d->lex.V - 1;
    for (int i = 0; i < n; ++i) {
        NBestEntry* h = nb[i];
        // The marks start afresh for each hypothesis, as the limit holds within one result.
        std::fill(d->jitUsed.begin(), d->jitUsed.end(), 0);
        char* hash = nullptr;
        for (int k = h->nW - 1; k >= 0; --k) {
            int w = h->word[k];
            if (w == filler || w >= int(d->jitMap.size())) continue;
            int src = d->jitMap[w];
            if (!d->jitUsed[src]) {
                d->jitUsed[src] = 1;
                continue;
            }
            h->word[k] = uint16_t(filler);
            if (!hash) hash = FillerLabel(h);
            h->label[k] = hash;
        }
    }
    return 1;
}

// Reads one threshold per word, so the lexicon has to be loaded first. The domain's table is
// replaced only when the data was read to the end, and a filled table switches ApplyCmPolicy from
// the single rejection level to thresholds per word.
int LoadMultiCMMem(const uint8_t* data, size_t size, float cmwDev2Mk, float mkCmTuner, Domain* d) {
    ByteReader r(data, size);
    int32_t mode;
    int V = d->lex.V;
    std::vector<float> t(V, 0.0f);
    auto fail = []() {
        std::printf("fread() failed !!\n");
        return 0;
    };
    if (!r.Get(&mode)) return fail();
    for (int w = 0; w < V; ++w) {
        if (!r.Get(&t[w])) return fail();
        // In mode 0 the data is bare floats; in other modes a flag byte follows each one.
        if (mode == 0) continue;
        uint8_t flags;
        if (!r.Get(&flags)) return fail();
        // An odd flag value means a second float follows. It must be read to stay in step, though
        // only flag 5 uses it.
        if (flags & 1) {
            float x;
            if (!r.Get(&x)) return fail();
            // A second value not above the first replaces it. Otherwise the two are blended: with
            // 1 and 3 and a factor of 0.5 the result is (1 - 3) * 0.5 + 3 = 2.
            if (flags == 5) t[w] = x <= t[w] ? x : (t[w] - x) * cmwDev2Mk + x;
        }
    }
    for (auto& v : t) v += mkCmTuner;
    d->cmThresh = std::move(t);
    return 1;
}

int LoadMultiCM(const char* path, float rejectRaw, float cmwDev2Mk, float mkCmTuner, Domain* d) {
    (void)rejectRaw;
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Cannot open %s !!\n", path);
        return 0;
    }
    return LoadMultiCMMem(data.data(), data.size(), cmwDev2Mk, mkCmTuner, d);
}

// --- words of the current domain ------------------------------------------------

int GetVocSize() { return g_pCurDomain ? g_pCurDomain->lex.V : 0; }

// Writes at most cap tones but returns the full count, so a result above cap tells the caller that
// the array was too small.
int GetWordTones(int word, uint8_t* tones, int cap) {
    const Domain* d = g_pCurDomain;
    if (!d || word < 0 || word >= int(d->lex.words.size()) || d->lex.words[word].empty()) return 0;
    const auto& rec = d->lex.words[word];
    int n = rec[0];
    for (int k = 0; k < n && k < cap; ++k) {
        uint8_t b = rec[1 + k / 2];
        // Two tones share a byte, the even position in the high half: 0x34 holds 3 and then 4.
        tones[k] = k % 2 == 0 ? uint8_t(b >> 4) : uint8_t(b & 15);
    }
    return n;
}

const char* GetWordText(int word) { return g_pCurDomain ? WordText(g_pCurDomain, word) : ""; }

int IsFillerWord(int word) { return g_pCurDomain && word == g_pCurDomain->lex.V - 1; }

int HasClassInfo() { return g_pCurDomain && !g_pCurDomain->classNames.empty(); }

int GetUttFrameNum() { return g_Search.uttValid ? g_Search.frame : 0; }
