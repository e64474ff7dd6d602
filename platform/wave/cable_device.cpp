// Cable back-end: the loop-back cables of lwcabled, one capture and one
// playback device per cable under its product name, and a mixer per cable
// over its topology master volume and mute.
#include "backend.h"

#include <mutex>
#include <optional>

#include "lwcabled/client.h"
#include "table_mixer.h"
#include "waker.h"

namespace wave::internal {
namespace {

// One connection to the host for the whole process, made again when it fails.
class Host {
  public:
    template <class F>
    auto With(F&& f) -> decltype(f(std::declval<lwcabled::Connection&>())) {
        std::lock_guard lock(mu_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!conn_) {
                auto c = lwcabled::Connection::Connect();
                if (!c) return {};
                conn_.emplace(std::move(c.value()));
            }
            auto r = f(*conn_);
            if (r) return r;
            conn_.reset();  // the host may have restarted: try a fresh connection
        }
        return {};
    }

  private:
    std::mutex mu_;
    std::optional<lwcabled::Connection> conn_;
};

Host& TheHost() {
    static Host host;
    return host;
}

std::vector<lwcabled::CableState> Cables() {
    auto list = TheHost().With(
        [](lwcabled::Connection& c) -> std::optional<std::vector<lwcabled::CableState>> {
            auto r = c.ListCables();
            if (!r) return std::nullopt;
            return std::move(r.value());
        });
    return list ? *list : std::vector<lwcabled::CableState>{};
}

class CableEndpoint final : public Endpoint {
  public:
    CableEndpoint(lwcabled::Stream stream, Direction direction)
        : stream_(std::move(stream)), direction_(direction) {}
    ~CableEndpoint() override { stream_.Close(); }
    Error Start() override {
        return stream_.SetState(lwcabled::StreamState::kRun) ? Error::kOk : Error::kNoDriver;
    }
    void Stop() override { (void)stream_.SetState(lwcabled::StreamState::kStop); }
    Error Transfer(std::span<std::byte> data, size_t* moved) override {
        // A dead host shows as an error once the ring stops moving.
        auto r =
            direction_ == Direction::kOut ? stream_.Write(data, false) : stream_.Read(data, false);
        if (!r) return Error::kNoDriver;
        *moved = r.value();
        return Error::kOk;
    }
    void Wait(int max_ms) override {
        pollfd fds[2] = {{stream_.wake_fd(), POLLIN, 0}, {}};
        waker_.Poll(fds, 1, max_ms);
        if (fds[0].revents) stream_.WaitTick(0);
    }
    void Interrupt() override { waker_.Wake(); }

  private:
    lwcabled::Stream stream_;
    const Direction direction_;
    Waker waker_;
};

class CableProviderImpl final : public Provider {
  public:
    std::vector<DeviceEntry> List(Direction) override {
        std::vector<DeviceEntry> out;
        for (const auto& c : Cables())
            out.push_back({c.name, static_cast<uint16_t>(c.max_channels ? c.max_channels : 2)});
        return out;
    }
    Error Open(Direction direction, size_t index, const PcmFormat& format,
               std::unique_ptr<Endpoint>* endpoint) override {
        auto cables = Cables();
        if (index >= cables.size()) return Error::kBadDeviceId;
        const uint32_t cable = cables[index].index;
        lwcabled::PcmFormat f{
            .rate = format.rate, .bits = format.bits, .channels = format.channels};
        // Playback: a short ring keeps a stopped prompt short and completions close
        // to the audio. Capture: a long one rides out a late service thread
        // without losing audio; it adds no delay.
        lwcabled::StreamOptions options{.buffer_ms = direction == Direction::kOut ? 40u : 1000u,
                                        .start = false};
        Error error = Error::kNoDriver;
        auto stream =
            TheHost().With([&](lwcabled::Connection& c) -> std::optional<lwcabled::Stream> {
                auto s = c.Open(
                    cable,
                    direction == Direction::kOut ? lwcabled::Pin::kRender : lwcabled::Pin::kCapture,
                    f, options);
                if (!s) {
                    error = s.error().status ? Error::kBadFormat : Error::kNoDriver;
                    // A refusal by the driver is final; only transport failures retry.
                    if (s.error().status)
                        return std::optional<lwcabled::Stream>(lwcabled::Stream());
                    return std::nullopt;
                }
                return std::move(s.value());
            });
        if (!stream || !stream->is_open()) return error;
        *endpoint = std::make_unique<CableEndpoint>(std::move(*stream), direction);
        return Error::kOk;
    }
    size_t MixerCount() override { return Cables().size(); }
    bool MixerOfDevice(Direction, size_t index, size_t* mixer) override {
        if (index == SIZE_MAX || index >= Cables().size()) return false;
        *mixer = index;
        return true;
    }
    Error OpenMixer(size_t mixer, std::unique_ptr<Mixer>* out) override {
        auto cables = Cables();
        if (mixer >= cables.size()) return Error::kBadDeviceId;
        const uint32_t cable = cables[mixer].index;
        TableDestination speakers;
        speakers.line = MakeLine(0, LineType::kDstSpeakers, "Master", "Master", 2);
        TableControl volume;
        // Levels in 1/65536 dB, as the cable's topology advertises them.
        volume.desc = MakeControl(1, ControlType::kVolume, -100 * 65536, 0, 200, "Master Volume");
        volume.get = [cable](uint32_t, std::span<int32_t> v) {
            auto r = TheHost().With([&](lwcabled::Connection& c) -> std::optional<int32_t> {
                // Set for all channels together; channel 0 stands for them.
                auto x = c.GetMasterVolume(cable, 0);
                if (!x) return std::nullopt;
                return x.value();
            });
            if (!r) return Error::kNoDriver;
            for (auto& y : v) y = *r;
            return Error::kOk;
        };
        volume.set = [cable](uint32_t, std::span<const int32_t> v) {
            auto r = TheHost().With([&](lwcabled::Connection& c) -> std::optional<bool> {
                if (!c.SetMasterVolume(cable, -1, v[0])) return std::nullopt;
                return true;
            });
            return r ? Error::kOk : Error::kNoDriver;
        };
        TableControl mute;
        mute.desc = MakeControl(2, ControlType::kMute, 0, 1, 1, "Master Mute");
        mute.get = [cable](uint32_t, std::span<int32_t> v) {
            auto r = TheHost().With([&](lwcabled::Connection& c) -> std::optional<bool> {
                auto x = c.GetMasterMute(cable, 0);
                if (!x) return std::nullopt;
                return x.value();
            });
            if (!r) return Error::kNoDriver;
            for (auto& y : v) y = *r ? 1 : 0;
            return Error::kOk;
        };
        mute.set = [cable](uint32_t, std::span<const int32_t> v) {
            auto r = TheHost().With([&](lwcabled::Connection& c) -> std::optional<bool> {
                if (!c.SetMasterMute(cable, -1, v[0] != 0)) return std::nullopt;
                return true;
            });
            return r ? Error::kOk : Error::kNoDriver;
        };
        *out = std::make_unique<TableMixer>(cables[mixer].name,
                                            std::vector<TableDestination>{speakers},
                                            std::vector<TableControl>{volume, mute});
        return Error::kOk;
    }
};

}  // namespace

Provider& CableProvider() {
    static CableProviderImpl provider;
    return provider;
}

}  // namespace wave::internal
