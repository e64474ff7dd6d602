// ALSA external PCM plugin (ioplug): a loop-back cable of lwcabled as an ordinary ALSA device.
// Playback goes to the cable's render pin, capture comes from its capture pin.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lwcabled/client.h"

namespace lwcable_alsa {
namespace {

// Largest ALSA buffer we offer; the shared ring is sized from the chosen buffer.
constexpr unsigned kMaxBufferBytes = 4u << 20;
constexpr uint32_t kMaxRingMs = 2000;

struct FormatLimits {
    unsigned min_rate, max_rate, min_bits, max_bits, min_channels, max_channels;
};

// What a new stream of the cable may use now, as the driver decides it.
FormatLimits LimitsOf(const lwcabled::CableState& c) {
    if (c.format_limiting == 0) return {200, 1000000, 8, 32, 1, 8};
    if (c.format_limiting == 2 && c.cable_format)
        return {c.cable_format->rate, c.cable_format->rate,     c.cable_format->bits,
                c.cable_format->bits, c.cable_format->channels, c.cable_format->channels};
    return {c.min_rate, c.max_rate, c.min_bits, c.max_bits, c.min_channels, c.max_channels};
}

// Cable sample formats as ALSA names them (8-bit wave PCM is unsigned).
struct BitsFormat {
    unsigned bits;
    snd_pcm_format_t alsa;
};
constexpr BitsFormat kFormats[] = {{8, SND_PCM_FORMAT_U8},
                                   {16, SND_PCM_FORMAT_S16_LE},
                                   {24, SND_PCM_FORMAT_S24_3LE},
                                   {32, SND_PCM_FORMAT_S32_LE}};

int ErrnoOf(const lwcabled::Error& e) {
    if (e.sys_errno == EPIPE || e.sys_errno == ECONNRESET || e.sys_errno == ENOTCONN)
        return -ENODEV;
    if (e.status) return -EINVAL;  // the driver refused (format, state)
    return e.sys_errno ? -e.sys_errno : -EIO;
}

class CablePcm {
  public:
    snd_pcm_ioplug_t io{};  // first member: ALSA hands back &io

    CablePcm(lwcabled::Connection conn, lwcabled::CableState cable)
        : conn_(std::move(conn)), cable_(std::move(cable)) {
        idle_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~CablePcm() {
        stream_.Close();
        if (idle_fd_ >= 0) close(idle_fd_);
    }

    static CablePcm* Of(snd_pcm_ioplug_t* io) { return static_cast<CablePcm*>(io->private_data); }

    int SetConstraints() {
        FormatLimits l = LimitsOf(cable_);
        static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                           SND_PCM_ACCESS_MMAP_INTERLEAVED};
        std::vector<unsigned> formats;
        for (const auto& f : kFormats)
            if (f.bits >= l.min_bits && f.bits <= l.max_bits)
                formats.push_back(static_cast<unsigned>(f.alsa));
        if (formats.empty()) return -EINVAL;
        int err;
        if ((err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess)) < 0 ||
            (err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_FORMAT,
                                                 static_cast<unsigned>(formats.size()),
                                                 formats.data())) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_CHANNELS, l.min_channels,
                                                   l.max_channels)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_RATE, l.min_rate,
                                                   l.max_rate)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16,
                                                   kMaxBufferBytes / 2)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64,
                                                   kMaxBufferBytes)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
            return err;
        return 0;
    }

    // The cable stream is opened here, once the format is known, and stays in ACQUIRE until start.
    int HwParams() {
        stream_.Close();
        unsigned bits = 0;
        for (const auto& f : kFormats)
            if (f.alsa == io.format) bits = f.bits;
        if (!bits) return -EINVAL;
        lwcabled::PcmFormat fmt{io.rate, static_cast<uint16_t>(bits),
                                static_cast<uint16_t>(io.channels)};
        frame_bytes_ = fmt.BlockAlign();
        // The ring holds the whole ALSA buffer plus two ticks, so a full ALSA buffer always fits.
        uint64_t ms = (static_cast<uint64_t>(io.buffer_size) * 1000 + io.rate - 1) / io.rate;
        ms += 2ull * std::max<uint32_t>(cable_.ms_per_int, 1);
        uint32_t ring_ms = static_cast<uint32_t>(std::clamp<uint64_t>(ms, 10, kMaxRingMs));
        auto s = conn_.Open(
            cable_.index,
            io.stream == SND_PCM_STREAM_PLAYBACK ? lwcabled::Pin::kRender : lwcabled::Pin::kCapture,
            fmt, {.buffer_ms = ring_ms, .start = false});
        if (!s) {
            SNDERR("lwcable: %s", s.error().message.c_str());
            return ErrnoOf(s.error());
        }
        stream_ = std::move(s.value());
        wake_fd_ = stream_.wake_fd();
        return 0;
    }

    int HwFree() {
        stream_.Close();
        wake_fd_ = -1;
        return 0;
    }

    int SwParams(snd_pcm_sw_params_t* params) {
        snd_pcm_uframes_t m = 1;
        if (snd_pcm_sw_params_get_avail_min(params, &m) == 0)
            avail_min_ = std::max<snd_pcm_uframes_t>(m, 1);
        return 0;
    }

    // Back to a stopped stream with an empty ring; ALSA restarts its pointers at 0.
    int Prepare() {
        if (!stream_.HostAlive()) return -ENODEV;
        auto st = stream_.SetState(lwcabled::StreamState::kStop);
        if (!st) return ErrnoOf(st.error());
        st = stream_.SetState(lwcabled::StreamState::kAcquire);
        if (!st) return ErrnoOf(st.error());
        if (io.stream == SND_PCM_STREAM_CAPTURE) Discard();
        base_ = HwBytes();
        return 0;
    }

    int Start() {
        if (io.stream == SND_PCM_STREAM_CAPTURE) {
            Discard();
            base_ = HwBytes();
        }
        auto st = stream_.Start();
        return st ? 0 : ErrnoOf(st.error());
    }

    int Stop() {
        if (!stream_.is_open()) return 0;
        auto st = stream_.SetState(lwcabled::StreamState::kStop);
        // A stream whose host has gone is stopped for good; dropping it is not an error.
        return st || !stream_.HostAlive() ? 0 : ErrnoOf(st.error());
    }

    int Pause(int enable) {
        auto st = enable ? stream_.Pause() : stream_.Start();
        return st ? 0 : ErrnoOf(st.error());
    }

    // ALSA's hardware pointer: frames the cable has taken (playback) or delivered (capture).
    // Reports an xrun as ALSA hardware does: playback when every written frame has been played,
    // capture when more than a buffer has been recorded and not read.
    // Called on every transfer: no system call here; a dead host shows in Transfer and in
    // the poll descriptors.
    snd_pcm_sframes_t Pointer() {
        if (!stream_.is_open()) return -ENODEV;
        uint64_t fill = Fill();
        if (io.state == SND_PCM_STATE_RUNNING) {
            if (io.stream == SND_PCM_STREAM_PLAYBACK && fill == 0) return -EPIPE;
            if (io.stream == SND_PCM_STREAM_CAPTURE &&
                (fill > static_cast<uint64_t>(io.buffer_size) * frame_bytes_ ||
                 fill >= stream_.buffer_bytes()))
                return -EPIPE;
        }
        uint64_t frames = (HwBytes() - base_) / frame_bytes_;
        return static_cast<snd_pcm_sframes_t>(frames % io.buffer_size);
    }

    snd_pcm_sframes_t Transfer(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
        auto* base =
            static_cast<std::byte*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
        std::span<std::byte> bytes(base, size * frame_bytes_);
        if (io.stream == SND_PCM_STREAM_PLAYBACK) {
            auto w = stream_.Write(std::span<const std::byte>(bytes), false);
            if (!w) return ErrnoOf(w.error());
            return static_cast<snd_pcm_sframes_t>(w.value() / frame_bytes_);
        }
        auto r = stream_.Read(bytes, false);
        if (!r) return ErrnoOf(r.error());
        return static_cast<snd_pcm_sframes_t>(r.value() / frame_bytes_);
    }

    // Waits until the cable has played what was written; a host that goes away ends it.
    int Drain() {
        if (!stream_.is_open()) return -ENODEV;
        uint32_t limit =
            static_cast<uint32_t>(2000 + static_cast<uint64_t>(stream_.buffer_bytes()) * 1000 /
                                             stream_.format().BytesPerSecond());
        auto d = stream_.Drain(limit);
        return d ? 0 : ErrnoOf(d.error());
    }

    int PollCount() const { return 2; }
    int PollDescriptors(struct pollfd* pfd, unsigned space) {
        if (space < 2) return -EINVAL;
        pfd[0] = {wake_fd_ >= 0 ? wake_fd_ : idle_fd_, POLLIN, 0};
        // Never POLLIN: replies on the host's socket are the library's. POLLHUP comes
        // unasked when the host exits; POLLRDHUP must be asked for, and catches a host
        // that shut its sending side, which the library also takes for a host gone.
        pfd[1] = {stream_.is_open() ? stream_.host_fd() : idle_fd_, POLLRDHUP, 0};
        return 2;
    }
    int PollRevents(struct pollfd* pfd, unsigned nfds, unsigned short* revents) {
        *revents = 0;
        if (nfds < 2) return -EINVAL;
        if (pfd[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = read(pfd[0].fd, &v, sizeof v);
        }
        if ((pfd[1].revents & (POLLHUP | POLLERR | POLLRDHUP)) || !stream_.is_open()) {
            *revents = POLLERR;
            return 0;
        }
        snd_pcm_sframes_t avail = snd_pcm_avail_update(io.pcm);
        if (avail < 0) {
            *revents = POLLERR;
        } else if (static_cast<snd_pcm_uframes_t>(avail) >= avail_min_) {
            *revents = io.stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
        }
        return 0;
    }

    int Delay(snd_pcm_sframes_t* delay) {
        if (!stream_.is_open()) return -ENODEV;
        *delay = static_cast<snd_pcm_sframes_t>(Fill() / frame_bytes_);
        return 0;
    }

  private:
    // Bytes in the ring: written and not yet played (playback), recorded and not yet read.
    uint64_t Fill() const {
        size_t avail = stream_.Available();
        return io.stream == SND_PCM_STREAM_PLAYBACK ? stream_.buffer_bytes() - avail : avail;
    }
    uint64_t HwBytes() const {
        uint64_t fill = Fill();
        return io.stream == SND_PCM_STREAM_PLAYBACK ? stream_.Transferred() - fill
                                                    : stream_.Transferred() + fill;
    }
    void Discard() { (void)stream_.Discard(); }

    lwcabled::Connection conn_;
    lwcabled::CableState cable_;
    lwcabled::Stream stream_;
    uint32_t frame_bytes_ = 1;
    uint64_t base_ = 0;  // HwBytes() at prepare/start: ALSA's pointer 0
    snd_pcm_uframes_t avail_min_ = 1;
    int wake_fd_ = -1;
    int idle_fd_ = -1;  // never signalled: stands in for the stream's descriptors before hw_params
};

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->Start(); };
    c.stop = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->Stop(); };
    c.pointer = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->Pointer(); };
    c.transfer = [](snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                    snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
        return CablePcm::Of(io)->Transfer(areas, offset, size);
    };
    c.close = [](snd_pcm_ioplug_t* io) {
        delete CablePcm::Of(io);
        return 0;
    };
    c.hw_params = [](snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
        return CablePcm::Of(io)->HwParams();
    };
    c.hw_free = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->HwFree(); };
    c.sw_params = [](snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* p) {
        return CablePcm::Of(io)->SwParams(p);
    };
    c.prepare = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->Prepare(); };
    c.drain = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->Drain(); };
    c.pause = [](snd_pcm_ioplug_t* io, int enable) { return CablePcm::Of(io)->Pause(enable); };
    c.poll_descriptors_count = [](snd_pcm_ioplug_t* io) { return CablePcm::Of(io)->PollCount(); };
    c.poll_descriptors = [](snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned space) {
        return CablePcm::Of(io)->PollDescriptors(pfd, space);
    };
    c.poll_revents = [](snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned nfds,
                        unsigned short* revents) {
        return CablePcm::Of(io)->PollRevents(pfd, nfds, revents);
    };
    c.delay = [](snd_pcm_ioplug_t* io, snd_pcm_sframes_t* d) { return CablePcm::Of(io)->Delay(d); };
    return c;
}();

// "cable" is the 1-based cable number or its product name.
int FindCable(const std::vector<lwcabled::CableState>& cables, const std::string& which,
              long number) {
    for (const auto& c : cables)
        if ((number > 0 && c.index + 1 == static_cast<unsigned long>(number)) ||
            (number <= 0 && c.name == which))
            return static_cast<int>(&c - cables.data());
    return -1;
}

}  // namespace

int Open(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
         int mode) {
    std::string socket, cable_name;
    long cable_number = 1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        if (key == "cable") {
            const char* s = nullptr;
            long v = 0;
            if (snd_config_get_integer(n, &v) == 0) {
                cable_number = v;
            } else if (snd_config_get_string(n, &s) == 0 && s) {
                char* end = nullptr;
                v = std::strtol(s, &end, 10);
                if (*s && end && !*end) {
                    cable_number = v;
                } else {
                    cable_number = 0;
                    cable_name = s;
                }
            } else {
                SNDERR("lwcable: cable must be a number or a product name");
                return -EINVAL;
            }
            if (cable_number < 0 || cable_number > 256) {
                SNDERR("lwcable: cable %ld is out of range 1..256", cable_number);
                return -EINVAL;
            }
            continue;
        }
        if (key == "socket") {
            const char* s = nullptr;
            if (snd_config_get_string(n, &s) < 0 || !s) {
                SNDERR("lwcable: socket must be a path");
                return -EINVAL;
            }
            socket = s;
            continue;
        }
        SNDERR("lwcable: unknown field %s", id);
        return -EINVAL;
    }
    if (cable_number == 0 && cable_name.empty()) {
        SNDERR("lwcable: cable 0 does not exist (cables count from 1)");
        return -EINVAL;
    }
    auto conn = lwcabled::Connection::Connect(socket);
    if (!conn) {
        SNDERR("lwcable: %s", conn.error().message.c_str());
        return -ENODEV;
    }
    auto cables = conn->ListCables();
    if (!cables) {
        SNDERR("lwcable: %s", cables.error().message.c_str());
        return -ENODEV;
    }
    int at = FindCable(cables.value(), cable_name, cable_number);
    if (at < 0) {
        if (cable_number > 0)
            SNDERR("lwcable: the host has no cable %ld", cable_number);
        else
            SNDERR("lwcable: the host has no cable \"%s\"", cable_name.c_str());
        return -ENODEV;
    }
    auto pcm = std::make_unique<CablePcm>(std::move(conn.value()), cables.value()[at]);
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "Sorvinta Virtual Cable (lwcabled)";
    pcm->io.callback = &kCallbacks;
    pcm->io.private_data = pcm.get();
    pcm->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (err < 0) return err;
    CablePcm* p = pcm.release();  // owned by ALSA from here; freed by the close callback
    err = p->SetConstraints();
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

}  // namespace lwcable_alsa

// Everything else stays hidden: only alsa-lib's entry point and its version symbol are exported.
#pragma GCC visibility push(default)
extern "C" {
SND_PCM_PLUGIN_DEFINE_FUNC(lwcable) {
    (void)root;
    return lwcable_alsa::Open(pcmp, name, conf, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(lwcable);
}
#pragma GCC visibility pop
