// Sample format conversion for cable streams.
#include "format_converter.h"

#include <cstring>

namespace lwcable {

namespace {

// Besides the documented checks, the block alignment must match channels and container:
// the converter reads and writes whole frames of that size.
bool Acceptable(const WAVEFORMATEXTENSIBLE& f) {
    return f.Format.nBlockAlign == f.Format.nChannels * ((f.Format.wBitsPerSample + 7u) / 8u) &&
           f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
           f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM && f.Format.nSamplesPerSec >= 200 &&
           f.Format.nSamplesPerSec <= 1000000 && f.Format.wBitsPerSample >= 8 &&
           f.Format.wBitsPerSample <= 32 && f.Format.nChannels >= 1 && f.Format.nChannels <= 8;
}

LONG Limit32(LONGLONG v) {
    if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (v < -0x80000000LL) return static_cast<LONG>(0x80000000u);
    return static_cast<LONG>(v);
}

}  // namespace

LONG DecodeSample(const uint8_t* p, ULONG bytes) {
    switch (bytes) {
        case 1:
            return static_cast<LONG>(static_cast<uint32_t>(p[0] ^ 0x80) << 24);
        case 2:
            return static_cast<LONG>(static_cast<uint32_t>(p[0] | (p[1] << 8)) << 16);
        case 3:
            return static_cast<LONG>((static_cast<uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16))
                                     << 8);
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<LONG>(v);
        }
    }
}

void EncodeSample(LONG v, uint8_t* p, ULONG bytes) {
    switch (bytes) {
        case 1:
            p[0] = static_cast<uint8_t>((v >> 24) - 128);
            break;
        case 2: {
            int32_t s = v >> 16;
            p[0] = static_cast<uint8_t>(s);
            p[1] = static_cast<uint8_t>(s >> 8);
            break;
        }
        case 3: {
            int32_t s = v >> 8;
            p[0] = static_cast<uint8_t>(s);
            p[1] = static_cast<uint8_t>(s >> 8);
            p[2] = static_cast<uint8_t>(s >> 16);
            break;
        }
        default:
            std::memcpy(p, &v, 4);
    }
}

bool FormatConverter::Setup(const WAVEFORMATEXTENSIBLE& source,
                            const WAVEFORMATEXTENSIBLE& destination) {
    if (!Acceptable(source) || !Acceptable(destination)) return false;
    source_ = source;
    destination_ = destination;
    intermediate_ = WAVEFORMATEXTENSIBLE{};
    intermediate_.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    intermediate_.Format.nChannels = source.Format.nChannels;
    intermediate_.Format.nSamplesPerSec = source.Format.nSamplesPerSec;
    intermediate_.Format.wBitsPerSample = 32;
    intermediate_.Format.nBlockAlign = static_cast<USHORT>(4 * source.Format.nChannels);
    intermediate_.Format.nAvgBytesPerSec =
        source.Format.nSamplesPerSec * intermediate_.Format.nBlockAlign;
    intermediate_.Format.cbSize = 22;
    intermediate_.wValidBitsPerSample = 32;
    intermediate_.dwChannelMask = (1u << source.Format.nChannels) - 1;
    intermediate_.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    bytes_a_ = bytes_b_ = (source.Format.wBitsPerSample + 7u) / 8u;
    loaded_a_ = loaded_b_ = false;
    phase_ = 0;
    skip_ = 0;
    used_b_ = false;
    same_format_ = source.Format.nSamplesPerSec == destination.Format.nSamplesPerSec &&
                   source.Format.wBitsPerSample == destination.Format.wBitsPerSample &&
                   source.Format.nChannels == destination.Format.nChannels;
    integer_ratio_ =
        !same_format_ && source.Format.nSamplesPerSec % destination.Format.nSamplesPerSec == 0;
    initialised_ = true;
    return true;
}

void FormatConverter::Clear() {
    std::memset(&source_, 0, sizeof source_);
    std::memset(&destination_, 0, sizeof destination_);
    std::memset(&intermediate_, 0, sizeof intermediate_);
    std::memset(frame_a_, 0, sizeof frame_a_);
    std::memset(frame_b_, 0, sizeof frame_b_);
    bytes_a_ = bytes_b_ = 0;
    initialised_ = false;
    phase_ = 0;
    integer_ratio_ = false;
    same_format_ = false;
    loaded_a_ = loaded_b_ = false;
    skip_ = 0;
    used_b_ = false;
}

void FormatConverter::Decode(const uint8_t* p, LONG* frame) const {
    for (ULONG c = 0; c < source_.Format.nChannels; ++c)
        frame[c] = DecodeSample(p + c * bytes_a_, bytes_a_);
}

void FormatConverter::Encode(const LONG* frame, uint8_t* p) const {
    ULONG bytes = (destination_.Format.wBitsPerSample + 7u) / 8u;
    for (ULONG c = 0; c < destination_.Format.nChannels; ++c)
        EncodeSample(frame[c], p + c * bytes, bytes);
}

// Real-time path.
ConvertResult FormatConverter::Convert(const uint8_t* input, ULONG input_bytes,
                                       const GainRatio* gains, uint8_t* output,
                                       ULONG output_capacity) {
    if (!initialised_) return {0, 0};
    if (same_format_ && !gains) {
        ULONG n = input_bytes < output_capacity ? input_bytes : output_capacity;
        if (n) std::memcpy(output, input, n);
        return {n, n};
    }
    const ULONG src_align = source_.Format.nBlockAlign;
    const ULONG dst_align = destination_.Format.nBlockAlign;
    const ULONG n = source_.Format.nChannels;
    const ULONG m = destination_.Format.nChannels;
    const ULONG src_rate = source_.Format.nSamplesPerSec;
    const ULONG dst_rate = destination_.Format.nSamplesPerSec;
    const uint8_t* in = input;
    const uint8_t* in_end = input + input_bytes;
    uint8_t* out = output;
    uint8_t* out_end = output + output_capacity;
    LONG frame[8];
    while (out + dst_align <= out_end) {
        if (skip_ > 0) {
            LONGLONG left = in_end - in;
            LONGLONG step = skip_ < left ? skip_ : left;
            in += step;
            skip_ -= step;
        }
        if (!loaded_a_) {
            if (in_end - in < static_cast<LONGLONG>(src_align)) break;
            Decode(in, frame_a_);
            in += src_align;
            skip_ -= src_align;
            loaded_a_ = true;
        }
        if (!integer_ratio_ && !loaded_b_) {
            if (in_end - in < static_cast<LONGLONG>(src_align)) break;
            Decode(in, frame_b_);
            in += src_align;
            skip_ -= src_align;
            loaded_b_ = true;
            used_b_ = true;
        }
        for (ULONG i = 0; i < n; ++i) {
            if (integer_ratio_) {
                frame[i] = frame_a_[i];
            } else {
                LONGLONG a = frame_a_[i];
                LONGLONG b = frame_b_[i];
                frame[i] = static_cast<LONG>(((b - a) * static_cast<LONGLONG>(phase_) +
                                              a * static_cast<LONGLONG>(dst_rate)) /
                                             static_cast<LONGLONG>(dst_rate));
            }
            if (gains) frame[i] = ApplyGain(frame[i], gains[i]);
        }
        if (n != m) {
            if (n == 2 && m == 4) {
                frame[2] = frame[0];
                frame[3] = frame[1];
            } else if (n == 2 && m == 1) {
                frame[0] = Limit32((static_cast<LONGLONG>(frame[0]) + frame[1]) / 2);
            } else if (n == 1 && m == 2) {
                frame[1] = frame[0];
            } else {
                LONGLONG sum = 0;
                for (ULONG i = 0; i < n; ++i) sum += frame[i];
                LONG avg = Limit32(sum / static_cast<LONGLONG>(n));
                for (ULONG i = 0; i < m; ++i) frame[i] = avg;
            }
        }
        Encode(frame, out);
        out += dst_align;
        phase_ += src_rate;
        if (phase_ >= dst_rate) {
            ULONG k = phase_ / dst_rate;
            phase_ %= dst_rate;
            loaded_b_ = false;
            if (k == 1 && !integer_ratio_) {
                std::memcpy(frame_a_, frame_b_, sizeof frame_a_);
            } else {
                loaded_a_ = false;
            }
            skip_ += static_cast<LONGLONG>(k) * src_align;
        }
    }
    return {static_cast<ULONG>(in - input), static_cast<ULONG>(out - output)};
}

ULONG FormatConverter::CaptureBufferSize(const WAVEFORMATEXTENSIBLE& cable, ULONG cable_bytes,
                                         const WAVEFORMATEXTENSIBLE& stream) {
    if (cable.Format.nBlockAlign == 0 || cable.Format.nSamplesPerSec == 0) return 0;
    ULONGLONG frames = cable_bytes / cable.Format.nBlockAlign;
    ULONGLONG out = (frames * stream.Format.nSamplesPerSec + cable.Format.nSamplesPerSec - 1) /
                    cable.Format.nSamplesPerSec;
    return static_cast<ULONG>(out * stream.Format.nBlockAlign);
}

}  // namespace lwcable
