// RIFF/WAVE reading with one set of checks: the header before the samples,
// every chunk against the end of the file, every read bounded.
#include "wavfile/wavfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace wavfile {
namespace {

uint32_t U32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A file read front to back; a regular file knows its size, a pipe or a
// device only what it has delivered so far.
class Input {
  public:
    explicit Input(int fd) : fd_(fd) {}
    ~Input() {
        if (fd_ >= 0) ::close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool regular = false;
    uint64_t size = 0;  // regular files only
    uint64_t pos = 0;   // bytes consumed

    // Reads exactly n bytes; false at the end of the input or on an error.
    bool ReadExactly(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            ssize_t got = ::read(fd_, p, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
            pos += static_cast<uint64_t>(got);
        }
        return true;
    }
    // Skips n bytes (seeking where it can).
    bool Skip(uint64_t n) {
        if (regular) {
            if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return false;
            pos += n;
            return true;
        }
        uint8_t buf[4096];
        while (n > 0) {
            size_t step = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
            if (!ReadExactly(buf, step)) return false;
            n -= step;
        }
        return true;
    }
    // Whether n more bytes can be there: a regular file's size says; other
    // inputs are held to the read limit.
    bool Holds(uint64_t n) const {
        if (regular) return n <= size - pos;
        return pos + n <= kMaxDataBytes + (1u << 20);
    }

  private:
    int fd_;
};

bool CheckFormat(const uint8_t* body, uint32_t len, Format* f, std::string* why) {
    if (len < 16) return *why = "format chunk too short", false;
    uint16_t tag = U16(body);
    f->channels = U16(body + 2);
    f->rate = U32(body + 4);
    f->block_align = U16(body + 12);
    f->bits = U16(body + 14);
    if (tag == 0xFFFE && len >= 26) tag = U16(body + 24);  // extensible: the sub-format's tag
    const bool pcm = tag == 1 && (f->bits == 8 || f->bits == 16 || f->bits == 24 || f->bits == 32);
    const bool flt = tag == 3 && (f->bits == 32 || f->bits == 64);
    if (!pcm && !flt)
        return *why = "unsupported sample format (format " + std::to_string(tag) + ", " +
                      std::to_string(f->bits) + " bits); use integer PCM or IEEE float",
               false;
    f->encoding = pcm ? Encoding::kPcm : Encoding::kFloat;
    if (f->channels < 1 || f->channels > kMaxChannels)
        return *why = "bad channel count " + std::to_string(f->channels) + " (1 to " +
                      std::to_string(kMaxChannels) + ")",
               false;
    if (f->rate < kMinRate || f->rate > kMaxRate)
        return *why = "unsupported sampling rate " + std::to_string(f->rate) + " Hz (" +
                      std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + ")",
               false;
    const uint32_t align = f->channels * (f->bits / 8u);
    if (f->block_align != align)
        return *why = "bad block align " + std::to_string(f->block_align) + " (" +
                      std::to_string(f->channels) + " channels of " + std::to_string(f->bits) +
                      " bits take " + std::to_string(align) + ")",
               false;
    return true;
}

bool ReadChunks(Input& in, Wav* wav, std::string* why) {
    uint8_t head[12];
    if (!in.ReadExactly(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return *why = "not a RIFF/WAVE file", false;
    bool have_format = false;
    uint8_t chunk[8];
    while (in.ReadExactly(chunk, sizeof chunk)) {
        const std::string id(reinterpret_cast<const char*>(chunk), 4);
        const uint32_t len = U32(chunk + 4);
        if (!in.Holds(len)) {
            if (!in.regular && id == "data")
                return *why = "data chunk of " + std::to_string(len) +
                              " bytes is larger than this reader takes (" +
                              std::to_string(kMaxDataBytes >> 20) + " MiB)",
                       false;
            return *why = "chunk '" + id + "' runs past the end of the file (truncated?)", false;
        }
        if (id == "fmt ") {
            if (have_format) return *why = "two format chunks", false;
            // Only the first 40 bytes carry anything we use.
            uint8_t body[40] = {};
            const uint32_t keep = len < sizeof body ? len : sizeof body;
            if (!in.ReadExactly(body, keep) || !in.Skip(len - keep + (len & 1)))
                return *why = "chunk 'fmt ' runs past the end of the file (truncated?)", false;
            if (!CheckFormat(body, len, &wav->format, why)) return false;
            have_format = true;
        } else if (id == "data") {
            if (!have_format) return *why = "data chunk before the format chunk", false;
            if (len > kMaxDataBytes)
                return *why = "data chunk of " + std::to_string(len) +
                              " bytes is larger than this reader takes (" +
                              std::to_string(kMaxDataBytes >> 20) + " MiB)",
                       false;
            const uint32_t whole = len - len % wav->format.block_align;
            wav->data.resize(whole);
            if (!in.ReadExactly(wav->data.data(), whole)) {
                wav->data.clear();
                return *why = "chunk 'data' runs past the end of the file (truncated?)", false;
            }
            return true;
        } else if (!in.Skip(uint64_t{len} + (len & 1))) {
            return *why = "chunk '" + id + "' runs past the end of the file (truncated?)", false;
        }
    }
    return *why = have_format ? "no data chunk" : "no format chunk", false;
}

}  // namespace

double Wav::Sample(size_t frame, unsigned channel) const {
    const size_t width = format.bits / 8u;
    const uint8_t* p = data.data() + frame * format.block_align + channel * width;
    if (format.encoding == Encoding::kFloat) {
        double v;
        if (format.bits == 32) {
            float x;
            std::memcpy(&x, p, 4);
            v = x;
        } else {
            std::memcpy(&v, p, 8);
        }
        return std::isfinite(v) ? v : 0.0;
    }
    switch (format.bits) {
        case 8:
            return (p[0] - 128) / 128.0;
        case 16:
            return static_cast<int16_t>(U16(p)) / 32768.0;
        case 24: {
            int32_t x = p[0] | p[1] << 8 | p[2] << 16;
            if (x & 0x800000) x -= 0x1000000;
            return x / 8388608.0;
        }
        default:
            return static_cast<int32_t>(U32(p)) / 2147483648.0;
    }
}

common::Result<Wav> Read(const std::string& path) {
    auto fail = [&](const std::string& why) { return common::Error{path + ": " + why}; };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    Input in(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("is a directory, not a WAV file");
    in.regular = S_ISREG(st.st_mode);
    in.size = in.regular ? static_cast<uint64_t>(st.st_size) : 0;
    std::string why;
    Wav wav;
    if (!ReadChunks(in, &wav, &why)) return fail(why);
    return wav;
}

common::Status RequirePcm8or16(const Wav& wav, const std::string& path) {
    const Format& f = wav.format;
    if (f.encoding == Encoding::kPcm && (f.bits == 8 || f.bits == 16)) return common::Ok{};
    return common::Error{path + ": only 8- or 16-bit integer PCM is supported (" +
                         std::to_string(f.bits) + "-bit " +
                         (f.encoding == Encoding::kPcm ? "PCM" : "float") + ")"};
}

std::vector<int16_t> MonoInt16(const Wav& wav) {
    const Format& f = wav.format;
    const size_t frames = wav.frames();
    std::vector<int16_t> out(frames);
    const bool exact = f.encoding == Encoding::kPcm && (f.bits == 8 || f.bits == 16);
    for (size_t i = 0; i < frames; ++i) {
        if (exact) {
            const uint8_t* p = wav.data.data() + i * f.block_align;
            int32_t sum = 0;
            for (unsigned c = 0; c < f.channels; ++c)
                sum += f.bits == 8 ? (static_cast<int32_t>(p[c]) - 128) * 256
                                   : static_cast<int16_t>(U16(p + 2 * c));
            out[i] = static_cast<int16_t>(sum / f.channels);
            continue;
        }
        double acc = 0;
        for (unsigned c = 0; c < f.channels; ++c) acc += wav.Sample(i, c);
        const double v = std::round(acc / f.channels * 32768.0);
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return out;
}

std::vector<float> MonoFloat(const Wav& wav) {
    const size_t frames = wav.frames();
    const unsigned channels = wav.format.channels;
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        double acc = 0;
        for (unsigned c = 0; c < channels; ++c) acc += wav.Sample(i, c);
        out[i] = static_cast<float>(acc / channels);
    }
    return out;
}

}  // namespace wavfile
