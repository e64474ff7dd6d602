// Detection table: the attendant's keypad-tone detector (11025 Hz) against
// SpanDSP's DTMF receiver (8000 Hz) on the same generated signals: levels,
// signal-to-noise ratios, twist, frequency offsets, durations, and talk-off
// on speech synthesised by espeak-ng. Prints Markdown tables.
#include <spandsp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/dtmf_analysis.h"
#include "etts/etts.h"
#include "wav_io.h"

namespace {

const char* kKeys = "123A456B789C*0#D";
const double kLow[4] = {697, 770, 852, 941};
const double kHigh[4] = {1209, 1336, 1477, 1633};

struct Press {
    double low_dbfs = -10;  // level of each tone, dB below full scale (peak)
    double high_dbfs = -10;
    double offset = 0;   // relative frequency offset of both tones
    double ms = 100;     // tone length
    double snr_db = 99;  // total tone power over white-noise power
};

// One key press: lead silence, the key, 150 ms of silence, at `rate`.
std::vector<int16_t> Make(int key, const Press& p, double lead_ms, unsigned seed, int rate) {
    const size_t lead = static_cast<size_t>(lead_ms * rate / 1000);
    const size_t tone = static_cast<size_t>(p.ms * rate / 1000);
    const size_t n = lead + tone + static_cast<size_t>(0.15 * rate);
    const double fl = kLow[key / 4] * (1 + p.offset), fh = kHigh[key % 4] * (1 + p.offset);
    const double al = 32767 * std::pow(10, p.low_dbfs / 20);
    const double ah = 32767 * std::pow(10, p.high_dbfs / 20);
    const double tone_power = (al * al + ah * ah) / 2;
    const double noise_rms = std::max(1.0, std::sqrt(tone_power / std::pow(10, p.snr_db / 10)));
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, noise_rms);
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        double v = noise(gen);
        if (i >= lead && i < lead + tone) {
            double t = static_cast<double>(i - lead) / rate;
            v += al * std::sin(2 * M_PI * fl * t) + ah * std::sin(2 * M_PI * fh * t);
        }
        s[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return s;
}

std::string Ours(const std::vector<int16_t>& s) {
    static DtmfTables tables = [] {
        DtmfTables t;
        DtmfBuildTables(&t);
        return t;
    }();
    DtmfKeyState state{};
    std::string keys;
    int16_t block[kDtmfBlockSize];
    for (size_t at = 0; at + kDtmfBlockSize <= s.size(); at += kDtmfBlockSize) {
        memcpy(block, s.data() + at, sizeof block);
        if (char k = DtmfAnalyseBlock(tables, kDtmfSensitivity, block, &state)) keys += k;
    }
    return keys;
}

void OnDigits(void* user, const char* digits, int len) {
    static_cast<std::string*>(user)->append(digits, static_cast<size_t>(len));
}

std::string SpanDsp(const std::vector<int16_t>& s) {
    std::string keys;
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, OnDigits, &keys);
    std::vector<int16_t> padded = s;
    padded.resize(padded.size() + 800, 0);
    for (size_t at = 0; at < padded.size(); at += 160) {
        int n = static_cast<int>(std::min<size_t>(160, padded.size() - at));
        dtmf_rx(rx, padded.data() + at, n);
    }
    dtmf_rx_free(rx);
    return keys;
}

struct Score {
    int correct = 0, missed = 0, wrong = 0, total = 0;
    void Add(const std::string& got, char want) {
        ++total;
        if (got == std::string(1, want))
            ++correct;
        else if (got.empty())
            ++missed;
        else
            ++wrong;
    }
    std::string Text() const {
        char buf[64];
        snprintf(buf, sizeof buf, "%5.1f %% (%d missed, %d wrong)", 100.0 * correct / total, missed,
                 wrong);
        return buf;
    }
};

// Every key at four block phases and noise seeds.
void Row(const std::string& label, const Press& p) {
    Score ours, peer;
    for (int key = 0; key < 16; ++key) {
        for (int trial = 0; trial < 4; ++trial) {
            const double lead = 40 + 5.8 * trial;
            const unsigned seed = static_cast<unsigned>(key * 16 + trial + 1);
            ours.Add(Ours(Make(key, p, lead, seed, kDtmfSampleRate)), kKeys[key]);
            peer.Add(SpanDsp(Make(key, p, lead, seed, 8000)), kKeys[key]);
        }
    }
    printf("| %s | %s | %s |\n", label.c_str(), ours.Text().c_str(), peer.Text().c_str());
}

void Table(const char* title, const std::vector<std::pair<std::string, Press>>& rows) {
    printf("\n### %s\n\n| signal | ours (11025 Hz) | SpanDSP (8000 Hz) |\n|---|---|---|\n", title);
    for (const auto& [label, p] : rows) Row(label, p);
    fflush(stdout);
}

void TalkOff() {
    ETTS_HANDLE h = ETTS_Init();
    if (!h) {
        printf("\n(talk-off skipped: espeak-ng not usable)\n");
        return;
    }
    const char16_t* sentences[] = {
        u"Please enter your four digit PIN, followed by the pound key.",
        u"You have three new Skype voice messages, and two old Skype voice messages.",
        u"To listen to your voice messages, press one. To place a call, press two.",
        u"Who would you like to call? Please say the name after the beep.",
        u"The quick brown fox jumps over the lazy dog, while the birds sing high and clear.",
        u"Eeeee, oooooh, aaaah, mmmmm. Whistling wheels, squealing tyres, seven sheep.",
        u"Hello, this is Tellbox, the personal voice attendant. How may I help you today?",
        u"Nine, eight, seven, six, five, four, three, two, one, zero. Star. Pound.",
    };
    const char16_t* voices[] = {u"English (America)", u"English (Great Britain)",
                                u"Mandarin",          u"German",
                                u"French (France)",   u"Spanish (Spain)"};
    dtmftool::Audio speech;
    speech.rate = kEttsSampleRate;
    for (const char16_t* voice : voices) {
        ETTS_SetVoice(h, voice);
        for (const char16_t* text : sentences) {
            int16_t* samples = nullptr;
            int n = 0;
            ETTS_Synthesis(h, text, &samples, &n);
            if (samples) speech.samples.insert(speech.samples.end(), samples, samples + n);
            free(samples);
        }
    }
    const double minutes = speech.samples.size() / static_cast<double>(speech.rate) / 60;
    printf("\n### Talk-off: %.1f minutes of espeak-ng speech (%zu voices, %zu sentences)\n\n",
           minutes, std::size(voices), std::size(sentences));
    printf("| speech level | ours: false keys | SpanDSP: false keys |\n|---|---|---|\n");
    for (double gain_db : {0.0, 6.0, 12.0}) {
        dtmftool::Audio loud = speech;
        const double g = std::pow(10, gain_db / 20);
        for (int16_t& s : loud.samples)
            s = static_cast<int16_t>(std::clamp(s * g, -32768.0, 32767.0));
        common::Result<dtmftool::Audio> a11 = dtmftool::Resample(loud, kDtmfSampleRate);
        common::Result<dtmftool::Audio> a8 = dtmftool::Resample(loud, 8000);
        if (!a11 || !a8) {
            fprintf(stderr, "dtmf_compare: %s\n", (!a11 ? a11 : a8).error().message.c_str());
            exit(1);
        }
        const std::string ours = Ours(a11->samples), peer = SpanDsp(a8->samples);
        printf("| espeak-ng output %+.0f dB | %zu (\"%s\") | %zu (\"%s\") |\n", gain_db,
               ours.size(), ours.c_str(), peer.size(), peer.c_str());
    }
}

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    printf(
        "Each row: the 16 keys at 4 block phases and noise seeds (64 presses); a press is\n"
        "correct when exactly its key is reported once.\n");
    std::vector<std::pair<std::string, Press>> rows;
    for (double db : {-3.0, -10.0, -20.0, -30.0, -40.0, -50.0}) {
        Press p;
        p.low_dbfs = p.high_dbfs = db;
        p.snr_db = 40;
        rows.push_back(
            {"each tone " + std::to_string(static_cast<int>(db)) + " dBFS, SNR 40 dB", p});
    }
    Table("Level", rows);
    rows.clear();
    for (double snr : {30.0, 20.0, 15.0, 12.0, 9.0, 6.0, 3.0}) {
        Press p;
        p.snr_db = snr;
        rows.push_back({"SNR " + std::to_string(static_cast<int>(snr)) + " dB, tones -10 dBFS", p});
    }
    Table("White noise", rows);
    rows.clear();
    for (double twist : {12.0, 8.0, 4.0, 0.0, -4.0, -8.0, -12.0}) {
        Press p;
        p.high_dbfs = -16 + twist / 2;
        p.low_dbfs = -16 - twist / 2;
        p.snr_db = 30;
        char label[80];
        snprintf(label, sizeof label, "high tone %+.0f dB against low, SNR 30 dB", twist);
        rows.push_back({label, p});
    }
    Table("Twist", rows);
    rows.clear();
    for (double off : {-0.05, -0.035, -0.02, -0.015, -0.01, 0.01, 0.015, 0.02, 0.035, 0.05}) {
        Press p;
        p.offset = off;
        p.snr_db = 30;
        char label[80];
        snprintf(label, sizeof label, "both tones %+.1f %%, SNR 30 dB", off * 100);
        rows.push_back({label, p});
    }
    Table("Frequency offset", rows);
    rows.clear();
    for (double ms : {20.0, 30.0, 40.0, 45.0, 50.0, 60.0, 70.0, 100.0}) {
        Press p;
        p.ms = ms;
        p.snr_db = 30;
        rows.push_back({std::to_string(static_cast<int>(ms)) + " ms of tone, SNR 30 dB", p});
    }
    Table("Duration", rows);
    TalkOff();
    printf("\n(%.1f s)\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
