// WAV files of integer PCM.
#include "wav.h"

#include <cerrno>
#include <cstring>

#include "wavfile/wavfile.h"

namespace lwcable_tools {

namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

common::Result<WavData> ReadWav(const std::string& path) {
    auto read = wavfile::Read(path);
    if (!read) return read.error();
    wavfile::Wav& wav = read.value();
    if (wav.format.encoding != wavfile::Encoding::kPcm)
        return common::Error{path + ": only integer PCM is supported"};
    WavData out;
    out.info.rate = wav.format.rate;
    out.info.bits = wav.format.bits;
    out.info.channels = wav.format.channels;
    out.info.data_bytes = wav.data.size();
    out.data = std::move(wav.data);
    return out;
}

WavWriter::~WavWriter() {
    if (f_) std::fclose(f_);
}

common::Status WavWriter::Open(const std::string& path, const WavInfo& w) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return common::Error{path + ": " + std::strerror(errno)};
    path_ = path;
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, w.channels);
    Put32(h + 24, w.rate);
    uint16_t align = static_cast<uint16_t>(w.channels * ((w.bits + 7) / 8));
    Put32(h + 28, w.rate * align);
    Put16(h + 32, align);
    Put16(h + 34, static_cast<uint16_t>((w.bits + 7) / 8 * 8));
    std::memcpy(h + 36, "data", 4);
    if (std::fwrite(h, 1, 44, f_) != 44) return common::Error{path + ": " + std::strerror(errno)};
    return common::Ok{};
}

common::Status WavWriter::Write(const void* data, size_t bytes) {
    if (std::fwrite(data, 1, bytes, f_) != bytes)
        return common::Error{path_ + ": " + std::strerror(errno)};
    bytes_ += bytes;
    return common::Ok{};
}

common::Status WavWriter::Close() {
    if (!f_) return common::Ok{};
    uint8_t b[4];
    bool ok = bytes_ <= 0xFFFFFFFFu - 36;
    if (ok) {
        Put32(b, static_cast<uint32_t>(36 + bytes_));
        ok = std::fseek(f_, 4, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f_) == 4;
        Put32(b, static_cast<uint32_t>(bytes_));
        ok = ok && std::fseek(f_, 40, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f_) == 4;
    }
    ok = (std::fclose(f_) == 0) && ok;
    f_ = nullptr;
    if (!ok) return common::Error{path_ + ": cannot finish the file"};
    return common::Ok{};
}

}  // namespace lwcable_tools
