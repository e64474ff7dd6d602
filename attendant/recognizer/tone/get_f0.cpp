// RAPT/get_f0 pitch tracker.
#include "recognizer/tone/get_f0.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// Turns a stretch of samples into pitch, voicing and level per frame. Init must succeed first: it
// checks the parameters and sizes the buffers for a maximum length. For each frame, Track finds
// coarse lag peaks on a decimated signal, correlates again around them at the full rate, and
// stores the surviving peaks plus one unvoiced candidate with their cheapest accumulated cost. It
// then follows the stored predecessors back from the cheapest end, which is why the newest frame
// comes out first. The scratch buffers are shared by both passes and overwritten frame by frame,
// so one tracker cannot run two Track calls at once.
constexpr float kStatWindow = 0.030f;    // s, windows compared for voicing changes
constexpr float kStatInterval = 0.020f;  // s, distance between their centres
constexpr int kLpcOrder = 10;

// Adding a half before truncating gives the nearest integer for values from 0 up: 8000 / 550 =
// 14.55 becomes 15.
int Round(double v) { return static_cast<int>(v + 0.5); }

// Parabola through y[0..2]: offset of the vertex from y[1] and its value.
void Vertex(const float* y, float* offset, float* value) {
    // The curve is y[1] + b*t + a*t*t. For 1, 3, 2 this gives a = -1.5 and b = 0.5, so the vertex
    // lies at 0.167 with value 3.042.
    const float a = 0.5f * (y[0] + y[2]) - y[1];
    const float b = 0.5f * (y[2] - y[0]);
    // Three points on a line have no vertex and would divide by almost zero, so the middle point
    // stands.
    if (std::fabs(a) < 1e-12f) {
        *offset = 0;
        *value = y[1];
        return;
    }
    *offset = -b / (2 * a);
    // The points say nothing about the curve beyond themselves, so the vertex stays within one
    // sample of the middle.
    if (*offset > 1) *offset = 1;
    if (*offset < -1) *offset = -1;
    *value = y[1] + b * *offset + a * *offset * *offset;
}

// Local maxima (and plateaus) above clip, skipping the ends.
int Peaks(const float* corr, int n, int first_lag, float clip, float* val, int* lag, int max) {
    int count = 0;
    // Both neighbours must exist, here and later when Vertex reads them around the peak; max
    // bounds the writes to val and lag.
    for (int i = 1; i < n - 2 && count < max; ++i)
        if (corr[i] > clip && corr[i] >= corr[i - 1] && corr[i] >= corr[i + 1]) {
            val[count] = corr[i];
            lag[count++] = i + first_lag;
        }
    return count;
}

// Keeps the keep highest peaks, in falling order of value.
int Prune(float* val, int* lag, int count, int keep) {
    // A list that is short enough comes back unsorted, still in the order of rising lag that Peaks
    // produced.
    if (count <= keep) return count;
    // A selection sort stopped after keep places; value and lag are swapped together so that the
    // pairs stay matched.
    for (int i = 0; i < keep; ++i) {
        int best = i;
        for (int j = i + 1; j < count; ++j)
            if (val[j] > val[best]) best = j;
        std::swap(val[i], val[best]);
        std::swap(lag[i], lag[best]);
    }
    return keep;
}

// Autocorrelation LPC by Levinson; returns the prediction error.
double Lpc(const double* r, int order, double* a) {
    double err = r[0];
    a[0] = 1;
    for (int i = 1; i <= order; ++i) a[i] = 0;
    // Without energy the predictor stays 1, 0, 0... and the error 0 tells Stationarity that there
    // is nothing to divide by.
    if (err <= 0) return 0;
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        // Reflection coefficient of this order. With r = 1, 0.5 the first step gives k = -0.5,
        // a[1] = -0.5 and an error of 0.75.
        const double k = -acc / err;
        // The update reads a[i - j] from the previous order, so it works from a copy. The array
        // size limits order to kLpcOrder.
        double tmp[kLpcOrder + 1];
        for (int j = 0; j <= order; ++j) tmp[j] = a[j];
        for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
        a[i] = k;
        err *= 1 - k * k;
        // Rounding can push the error of a highly predictable signal to 0 or below; a tiny
        // positive value keeps it distinct from the no-energy case.
        if (err <= 0) return 1e-12;
    }
    return err;
}

// Autocorrelation of a Hann-windowed stretch; window holds n weights.
void Autocorr(const float* x, int n, const float* window, double* r) {
    double wx[512];
    // The stack buffer holds 512 samples, and a longer stretch is cut to that. Init caps the
    // window table at the same length.
    const int m = n < 512 ? n : 512;
    for (int i = 0; i < m; ++i) wx[i] = x[i] * window[i];
    for (int k = 0; k <= kLpcOrder; ++k) {
        double acc = 0;
        for (int i = k; i < m; ++i) acc += wx[i] * wx[i - k];
        r[k] = acc;
    }
}

}  // namespace

// At 8000 Hz these values become a step of 80 samples, a window of 200 and lags from 15 to 160.
F0Params ToneF0Params() {
    F0Params p{};
    p.cand_thresh = 0.3f;
    p.lag_weight = 0.3f;
    p.freq_weight = 0.02f;
    p.trans_cost = 0.005f;
    p.trans_amp = 0.5f;
    p.trans_spec = 0.5f;
    p.voice_bias = 0.0f;
    p.double_cost = 0.35f;
    p.mean_f0 = 200;
    p.mean_f0_weight = 0;
    p.min_f0 = 50;
    p.max_f0 = 550;
    p.frame_step = 0.01f;
    p.wind_dur = 0.025f;
    p.n_cands = 20;
    p.conditioning = 0;
    return p;
}

// Besides counting problems this rewrites par->frame_step, even when it reports errors.
int CheckF0Params(F0Params* par, double rate) {
    int errors = 0;
    if (par->cand_thresh < 0.01f || par->cand_thresh > 0.99f) ++errors;
    if (par->wind_dur > 0.1f || par->wind_dur < 0.0001f) ++errors;
    if (par->n_cands > 100 || par->n_cands < 3) ++errors;
    // The lower pitch limit keeps the longest lag within 10000 samples; the three conditions count
    // as one problem.
    if (par->max_f0 <= par->min_f0 || par->max_f0 >= rate / 2 || par->min_f0 < rate / 10000)
        ++errors;
    // The step is made an exact number of samples.
    par->frame_step = static_cast<float>(Round(rate * par->frame_step) / rate);
    // Tested after the rounding, so a step that became 0 samples is caught before FrameCount would
    // divide by it.
    if (par->frame_step > 0.1f || par->frame_step < 1 / rate) ++errors;
    return errors;
}

bool F0Tracker::Init(const F0Params& par, double rate, int max_samples) {
    par_ = par;
    // The check works on the member copy, so the rounded step is the one used from here on and the
    // caller's record is unchanged.
    if (CheckF0Params(&par_, rate) || max_samples <= 0) return false;
    rate_ = rate;
    step_ = Round(par_.frame_step * rate);
    size_ = Round(par_.wind_dur * rate);
    // Pitch and lag are inverse: the highest pitch sets the shortest lag and the lowest pitch the
    // longest.
    start_ = Round(rate / par_.max_f0);
    stop_ = Round(rate / par_.min_f0);
    nlags_ = stop_ - start_ + 1;
    decimate_ = std::max(1, static_cast<int>(rate / 2000.0));
    // Hann-windowed sinc lowpass at half the decimated Nyquist rate's share.
    int taps = static_cast<int>(rate * 0.005) | 1;
    // Cutoff in cycles per sample. At 8000 Hz decimate_ is 4 and fc 0.125, or 1000 Hz, the highest
    // frequency a 2000 Hz signal can carry.
    const double fc = 0.5 / decimate_;
    fir_.assign(taps, 0);
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
        // The tap count is odd, so there is a true centre tap and the filter adds no delay. There
        // the sinc takes its limit 2 * fc instead of 0 / 0.
        const int k = i - taps / 2;
        const double s = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 1) / (taps + 1));
        fir_[i] = static_cast<float>(s * w);
        sum += s * w;
    }
    // Weights that sum to 1 leave a constant level unchanged by the filter.
    for (float& c : fir_) c = static_cast<float>(c / sum);
    down_.assign(max_samples / decimate_ + 2, 0);
    corr_.assign(nlags_ + 2, 0);
    // FrameCount relies on step_, size_ and stop_, so they must be set by now. Each frame gets
    // n_cands slots, the last of which is left for the unvoiced candidate by pruning to n_cands -
    // 1.
    frames_.assign(FrameCount(max_samples) + 1, std::vector<Cand>(par_.n_cands));
    ncands_.assign(frames_.size(), 0);
    peak_val_.assign(2 + nlags_ / 2, 0);
    peak_lag_.assign(2 + nlags_ / 2, 0);
    max_samples_ = max_samples;
    const int w = std::min(static_cast<int>(kStatWindow * rate), 512);
    stat_window_.resize(w);
    for (int i = 0; i < w; ++i)
        stat_window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / w));
    return true;
}

int F0Tracker::FrameCount(int n) const {
    // At 8000 Hz need is 200 + 160 + 1 = 361: 360 samples give no frame, 361 give one, and 4000
    // give 3639 / 80 + 1 = 46.
    const int need = size_ + stop_ + 1;  // reference window plus the longest lag
    return n < need ? 0 : (n - need) / step_ + 1;
}

void F0Tracker::Downsample(const float* x, int n) {
    const int taps = static_cast<int>(fir_.size()), half = taps / 2;
    const int m = n / decimate_;
    for (int o = 0; o < m; ++o) {
        const int c = o * decimate_;
        float acc = 0;
        for (int t = 0; t < taps; ++t) {
            // Taps that fall outside the signal add nothing, as if it were surrounded by zeros; no
            // samples carry over from an earlier call.
            const int i = c + t - half;
            if (i >= 0 && i < n) acc += fir_[t] * x[i];
        }
        down_[o] = acc;
    }
}

// Normalised cross-correlation of the reference window at ref with the
// windows lag samples later, mean of the reference removed. With only set,
// just the lags within 3 of those listed are computed; the rest are 0.
void F0Tracker::Correlate(const float* x, int n_avail, int ref, int size, int first_lag, int n_lags,
                          const int* only, int n_only, float* corr, float* max_value,
                          float* energy) const {
    // The reference window itself is read without a bound check, so ref + size must not exceed
    // n_avail; FrameCount sees to that for the full-rate calls.
    const int last = std::min(ref + size + first_lag + n_lags, n_avail);
    double mean = 0;
    for (int i = 0; i < size; ++i) mean += x[ref + i];
    mean /= size;
    double e0 = 0;
    for (int i = 0; i < size; ++i) {
        const double v = x[ref + i] - mean;
        e0 += v * v;
    }
    *energy = static_cast<float>(e0);
    *max_value = 0;
    // Cleared before the early returns, so skipped lags and flat windows read as no correlation
    // instead of values from the previous frame.
    std::fill(corr, corr + n_lags, 0.0f);
    if (e0 <= 0) return;
    for (int l = 0; l < n_lags; ++l) {
        const int lag = first_lag + l;
        if (only) {
            bool near = false;
            for (int c = 0; c < n_only && !near; ++c) near = std::abs(only[c] - lag) <= 3;
            if (!near) continue;
        }
        // Later lags reach further still, so the loop can stop here.
        if (ref + lag + size > last) break;
        double xy = 0, e1 = 0;
        for (int i = 0; i < size; ++i) {
            // Both windows lose the mean of the reference. A level shift in the later window
            // therefore leaves xy alone but raises e1, which lowers the correlation.
            const double a = x[ref + i] - mean, b = x[ref + lag + i] - mean;
            xy += a * b;
            e1 += b * b;
        }
        const float v = e1 > 0 ? static_cast<float>(xy / std::sqrt(e0 * e1)) : 0.0f;
        corr[l] = v;
        if (v > *max_value) *max_value = v;
    }
}

// Spectral and level change around a frame, for the voicing transition costs.
void F0Tracker::Stationarity(const float* x, int n, int frame, float* sta, float* rms_ratio) const {
    const int w = static_cast<int>(kStatWindow * rate_);
    const int gap = static_cast<int>(kStatInterval * rate_);
    const int centre = frame * step_ + size_ / 2;
    int a = centre - gap / 2 - w / 2, b = centre + gap / 2 - w / 2;
    // Near the ends of the signal the windows are pushed inwards, so they may overlap more than
    // usual.
    a = std::clamp(a, 0, std::max(0, n - w));
    b = std::clamp(b, 0, std::max(0, n - w));
    const int len = std::min({w, n, static_cast<int>(stat_window_.size())});
    double ra[kLpcOrder + 1], rb[kLpcOrder + 1], pa[kLpcOrder + 1], pb[kLpcOrder + 1];
    Autocorr(x + a, len, stat_window_.data(), ra);
    Autocorr(x + b, len, stat_window_.data(), rb);
    const double ea = Lpc(ra, kLpcOrder, pa);
    Lpc(rb, kLpcOrder, pb);
    // Itakura distance of the later window's predictor on the earlier window.
    double cross = 0;
    for (int i = 0; i <= kLpcOrder; ++i)
        for (int j = 0; j <= kLpcOrder; ++j) cross += pb[i] * pb[j] * ra[std::abs(i - j)];
    double d = ea > 0 ? cross / ea : 1.0;
    // The earlier window's own predictor has the least error on it, so a smaller d is rounding.
    // The floor keeps the divisor at 0.2 or more: d = 1 gives 1, d = 2 gives 0.17.
    if (d < 1) d = 1;
    *sta = static_cast<float>(0.2 / (d - 0.8));
    // The 1 added to both levels keeps the ratio finite in silence. Above 1 the level is rising,
    // below 1 it is falling.
    const double rms_a = std::sqrt(ra[0] / len), rms_b = std::sqrt(rb[0] / len);
    *rms_ratio = static_cast<float>((rms_b + 1) / (rms_a + 1));
}

bool F0Tracker::Track(const float* x, int n, std::vector<F0Frame>& out) {
    out.clear();
    // Samples beyond the length given to Init are ignored, since the buffers end there.
    if (n > max_samples_) n = max_samples_;
    const int nframes = FrameCount(n);
    if (nframes <= 0) return false;
    Downsample(x, n);
    const int nd = n / decimate_;
    // Lag 0 would match the window with itself and give a perfect peak, so the coarse search
    // starts at 1 or later.
    const int dec_start = std::max(1, start_ / decimate_);
    const int dec_lags = 1 + nlags_ / decimate_;
    const int dec_size = 1 + size_ / decimate_;
    const float lag_wt_coarse = par_.lag_weight / nlags_;
    const float lag_wt = par_.lag_weight / stop_;
    const float freq_wt = par_.freq_weight / par_.frame_step;
    const float ln2 = std::log(2.0f);
    const int max_peaks = 2 + nlags_ / 2;
    float* val = peak_val_.data();
    int* lag = peak_lag_.data();

    for (int f = 0; f < nframes; ++f) {
        float maxv, energy;
        // Coarse candidates on the decimated signal.
        Correlate(down_.data(), nd, (f * step_) / decimate_, dec_size, dec_start, dec_lags, nullptr,
                  0, corr_.data(), &maxv, &energy);
        int count =
            Peaks(corr_.data(), dec_lags, dec_start, par_.cand_thresh * maxv, val, lag, max_peaks);
        for (int c = 0; c < count; ++c) {
            // Index of the peak's left neighbour; Peaks skips index 0, so this cannot go negative.
            const int j = lag[c] - dec_start - 1;
            float off, v;
            Vertex(&corr_[j], &off, &v);
            // Converted to full-rate samples first, because the weight below expects them: coarse
            // lag 10 with offset 0.25 becomes 40 + 1 = 41. That weight only decides which coarse
            // peaks survive.
            lag[c] = lag[c] * decimate_ + Round(off * decimate_);
            val[c] = v * (1.0f - lag_wt_coarse * lag[c]);
        }
        count = Prune(val, lag, count, par_.n_cands - 1);
        // Refined at the full rate around the coarse candidates.
        Correlate(x, n, f * step_, size_, start_, nlags_, lag, count, corr_.data(), &maxv, &energy);
        // The coarse list has served its purpose by now, so val and lag are reused for the refined
        // peaks.
        count = Peaks(corr_.data(), nlags_, start_, par_.cand_thresh * maxv, val, lag, max_peaks);
        count = Prune(val, lag, count, par_.n_cands - 1);

        std::vector<Cand>& cur = frames_[f];
        // Longer lags cost more, which favours the true period over its double. With lag_wt = 0.3
        // / 160, a peak of 0.9 costs 0.235 at lag 80 but 0.37 at lag 160.
        for (int c = 0; c < count; ++c)
            cur[c] = {lag[c], val[c], 1.0f - val[c] * (1.0f - lag[c] * lag_wt), 0, 0};
        // A strong best peak makes the unvoiced choice dear, a weak one makes it cheap: 0.9
        // against 0.3 with no bias.
        cur[count] = {-1, maxv, par_.voice_bias + maxv, 0, 0};
        const int ncand = count + 1;
        ncands_[f] = ncand;

        float sta, rms_ratio;
        Stationarity(x, n, f, &sta, &rms_ratio);
        if (f == 0) {
            for (int k = 0; k < ncand; ++k) {
                cur[k].total = cur[k].local;
                cur[k].back = 0;
            }
            continue;
        }
        const std::vector<Cand>& prev = frames_[f - 1];
        const int nprev = ncands_[f - 1];
        for (int k = 0; k < ncand; ++k) {
            float best = FLT_MAX;
            int arg = 0;
            for (int j = 0; j < nprev; ++j) {
                float cost;
                if (cur[k].lag > 0) {
                    if (prev[j].lag > 0) {
                        const float r = std::log(static_cast<float>(cur[k].lag) / prev[j].lag);
                        float d = std::fabs(r);
                        // A jump near an octave pays double_cost plus its distance from the octave
                        // if that is less. From lag 80 to 160 this is 0.35 instead of 0.69, times
                        // freq_wt.
                        d = std::min(d, par_.double_cost + std::fabs(r + ln2));
                        d = std::min(d, par_.double_cost + std::fabs(r - ln2));
                        cost = d * freq_wt;
                    } else {
                        // Dividing by the ratio makes voicing cheap to start as the level rises;
                        // stopping multiplies by it and is cheap as the level falls. At ratio 2
                        // and weight 0.5 the terms are 0.25 and 1.
                        cost = par_.trans_cost + par_.trans_spec * sta + par_.trans_amp / rms_ratio;
                    }
                } else {
                    cost = prev[j].lag > 0 ? par_.trans_cost + par_.trans_spec * sta +
                                                 par_.trans_amp * rms_ratio
                                           : 0.0f;
                }
                const float total = cost + prev[j].total;
                if (total < best) {
                    best = total;
                    arg = j;
                }
            }
            cur[k].total = best + cur[k].local;
            cur[k].back = arg;
        }
    }

    // Best final candidate, then back along the path: newest frame first.
    const int nlast = ncands_[nframes - 1];
    int best = 0;
    for (int k = 1; k < nlast; ++k)
        if (frames_[nframes - 1][k].total < frames_[nframes - 1][best].total) best = k;
    out.resize(nframes);
    for (int f = nframes - 1, i = 0; f >= 0; --f, ++i) {
        const Cand& c = frames_[f][best];
        F0Frame& o = out[i];
        double mean = 0, e = 0;
        for (int s = 0; s < size_; ++s) mean += x[f * step_ + s];
        mean /= size_;
        for (int s = 0; s < size_; ++s) e += (x[f * step_ + s] - mean) * (x[f * step_ + s] - mean);
        o.rms = static_cast<float>(std::sqrt(e / size_));
        // For an unvoiced frame this is the highest correlation found in it, not 0.
        o.peak = c.value;
        if (c.lag > 0) {
            // Parabolic refinement of the period on the full-rate correlation.
            float maxv, energy;
            // corr_ holds another frame's values by now, so the lags around the chosen period are
            // computed again.
            const int only[1] = {c.lag};
            Correlate(x, n, f * step_, size_, start_, nlags_, only, 1, corr_.data(), &maxv,
                      &energy);
            float period = static_cast<float>(c.lag);
            const int j = c.lag - start_;
            // At either end of the lag range a neighbour is missing, and the whole-sample period
            // is kept.
            if (j > 0 && j < nlags_ - 1) {
                float off, v;
                Vertex(&corr_[j - 1], &off, &v);
                period += off;
            }
            o.f0 = static_cast<float>(rate_ / period);
            o.voiced = 1;
        } else {
            o.f0 = 0;
            o.voiced = 0;
        }
        // The predecessor index refers to the candidates of frame f - 1, the next one visited.
        best = c.back;
    }
    return true;
}
