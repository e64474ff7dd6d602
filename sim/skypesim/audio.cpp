// Render and capture threads, each moving 10 ms blocks through the port of the
// device currently selected; a change of device reopens the port.
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "lwcabled/client.h"

namespace skypesim {

namespace {

constexpr std::size_t kBlock = kRate / 100;  // 10 ms
constexpr double kSilenceRms = 300;          // about -40 dBFS

// Keeps real time for ports without a clock of their own.
class Pacer {
  public:
    void Tick() {
        auto now = std::chrono::steady_clock::now();
        if (next_ < now - std::chrono::milliseconds(100)) next_ = now;
        next_ += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next_);
    }

  private:
    std::chrono::steady_clock::time_point next_{};
};

class NullOutput : public OutputPort {
  public:
    bool Write(const std::int16_t*, std::size_t) override {
        pacer_.Tick();
        return true;
    }

  private:
    Pacer pacer_;
};

class NullInput : public InputPort {
  public:
    bool Read(std::int16_t* samples, std::size_t count) override {
        std::fill(samples, samples + count, 0);
        pacer_.Tick();
        return true;
    }

  private:
    Pacer pacer_;
};

// A WAV file stands for the device: what is played is written to it.
class FileOutput : public OutputPort {
  public:
    explicit FileOutput(std::string path) : path_(std::move(path)) {}
    ~FileOutput() override { WriteWav(path_, samples_); }
    bool Write(const std::int16_t* s, std::size_t n) override {
        samples_.insert(samples_.end(), s, s + n);
        if (samples_.size() % (kRate / 2) < n) WriteWav(path_, samples_);  // visible as it grows
        pacer_.Tick();
        return true;
    }

  private:
    std::string path_;
    Samples samples_;
    Pacer pacer_;
};

// ... and what the device "hears" is read from it once, then silence.
class FileInput : public InputPort {
  public:
    explicit FileInput(Samples samples) : samples_(std::move(samples)) {}
    bool Read(std::int16_t* s, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) s[i] = pos_ < samples_.size() ? samples_[pos_++] : 0;
        pacer_.Tick();
        return true;
    }

  private:
    Samples samples_;
    std::size_t pos_ = 0;
    Pacer pacer_;
};

class CableOutput : public OutputPort {
  public:
    explicit CableOutput(lwcabled::Stream s) : stream_(std::move(s)) {}
    bool Write(const std::int16_t* s, std::size_t n) override {
        return stream_.Write(std::span<const std::int16_t>(s, n)).ok();
    }

  private:
    lwcabled::Stream stream_;
};

class CableInput : public InputPort {
  public:
    explicit CableInput(lwcabled::Stream s) : stream_(std::move(s)) {}
    bool Read(std::int16_t* s, std::size_t n) override {
        return stream_.Read(std::span<std::int16_t>(s, n)).ok();  // blocks until full
    }

  private:
    lwcabled::Stream stream_;
};

template <typename Port>
std::unique_ptr<Port> OpenCable(const std::string& name, lwcabled::Pin pin) {
    if (!name.starts_with("Sorvinta Virtual Cable ")) return nullptr;
    auto conn = lwcabled::Connection::Connect();
    if (!conn.ok()) {
        std::fprintf(stderr, "skypesim: %s: %s\n", name.c_str(), conn.error().message.c_str());
        return nullptr;
    }
    // The stream holds its connection's socket; one connection per port, closed
    // with it, so that every call does not leave two descriptors behind.
    auto stream = conn.value().Open(name, pin, {.rate = kRate, .bits = 16, .channels = 1});
    if (!stream.ok()) {
        std::fprintf(stderr, "skypesim: %s: %s\n", name.c_str(), stream.error().message.c_str());
        return nullptr;
    }
    return std::make_unique<Port>(std::move(stream.value()));
}

}  // namespace

AudioEngine::AudioEngine(AudioConfig config) : config_(std::move(config)) {
    render_ = std::thread([this] { RenderLoop(); });
    capture_ = std::thread([this] { CaptureLoop(); });
}

AudioEngine::~AudioEngine() {
    StopRecording();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    render_.join();
    capture_.join();
}

std::unique_ptr<OutputPort> AudioEngine::OpenOutput(const std::string& name, std::string* kind) {
    if (config_.use_cables) {
        if (auto port = OpenCable<CableOutput>(name, lwcabled::Pin::kRender)) {
            *kind = "cable";
            return port;
        }
    }
    if (!config_.device_dir.empty() && !name.empty()) {
        *kind = "file";
        return std::make_unique<FileOutput>(config_.device_dir + "/" + name + ".out.wav");
    }
    *kind = "none";
    return std::make_unique<NullOutput>();
}

std::unique_ptr<InputPort> AudioEngine::OpenInput(const std::string& name, std::string* kind) {
    if (config_.use_cables) {
        if (auto port = OpenCable<CableInput>(name, lwcabled::Pin::kCapture)) {
            *kind = "cable";
            return port;
        }
    }
    if (!config_.device_dir.empty() && !name.empty()) {
        std::string path = config_.device_dir + "/" + name + ".in.wav";
        if (std::filesystem::exists(path)) {
            common::Result<Samples> samples = ReadWav(path);
            if (samples) {
                *kind = "file";
                return std::make_unique<FileInput>(std::move(*samples));
            }
            std::fprintf(stderr, "skypesim: %s\n", samples.error().message.c_str());
        }
    }
    *kind = "none";
    return std::make_unique<NullInput>();
}

void AudioEngine::SetOutputDevice(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (name == out_name_) return;
    out_name_ = name;
    ++out_generation_;
}

void AudioEngine::SetInputDevice(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (name == in_name_) return;
    in_name_ = name;
    ++in_generation_;
}

void AudioEngine::Play(Samples samples) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    cv_.notify_all();
}

void AudioEngine::StopPlayback() {
    std::lock_guard lock(mutex_);
    queue_.clear();
}

bool AudioEngine::Playing() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

double AudioEngine::QueuedSeconds() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(queue_.size()) / kRate;
}

void AudioEngine::StartRecording(const std::string& wav_path) {
    std::lock_guard lock(mutex_);
    recording_ = true;
    record_path_ = wav_path;
    recorded_.clear();
}

void AudioEngine::SetRecordingMuted(bool muted) {
    std::lock_guard lock(mutex_);
    recording_muted_ = muted;
}

void AudioEngine::MixIntoRecording(const Samples& samples) {
    std::lock_guard lock(mutex_);
    mix_.insert(mix_.end(), samples.begin(), samples.end());
}

void AudioEngine::StopRecording() {
    Samples samples;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (!recording_) return;
        recording_ = false;
        samples.swap(recorded_);
        path = record_path_;
    }
    if (!WriteWav(path, samples)) std::fprintf(stderr, "skypesim: cannot write %s\n", path.c_str());
}

std::chrono::steady_clock::time_point AudioEngine::LastSound() const {
    std::lock_guard lock(mutex_);
    return last_sound_;
}

std::string AudioEngine::Describe() const {
    std::lock_guard lock(mutex_);
    return "audio_out \"" + out_name_ + "\" (" + out_kind_ + "), audio_in \"" + in_name_ + "\" (" +
           in_kind_ + ")";
}

void AudioEngine::SetLineNoise(std::optional<double> db) {
    std::lock_guard lock(mutex_);
    line_noise_db_ = db;
    cv_.notify_all();
}

void AudioEngine::RenderLoop() {
    std::unique_ptr<OutputPort> port;
    unsigned generation = ~0u;
    std::int16_t block[kBlock];
    std::mt19937 noise_rng(7);  // the same line every run
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(10),
                         [&] { return stop_ || !queue_.empty() || line_noise_db_; });
            if (stop_) return;
            if (generation != out_generation_) {
                generation = out_generation_;
                name = out_name_;
                port.reset();
            }
        }
        if (!port) {
            std::string kind;
            port = OpenOutput(name, &kind);
            std::lock_guard lock(mutex_);
            out_kind_ = kind;
        }
        std::size_t n = 0;
        std::optional<double> noise_db;
        {
            std::lock_guard lock(mutex_);
            noise_db = line_noise_db_;
            // A cable left dry plays silence by itself.
            if (queue_.empty() && !noise_db) continue;
            for (; n < kBlock && !queue_.empty(); ++n) {
                block[n] = queue_.front();
                queue_.pop_front();
            }
        }
        std::fill(block + n, block + kBlock, 0);
        if (noise_db) {
            std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, *noise_db / 20));
            for (std::int16_t& v : block)
                v = static_cast<std::int16_t>(
                    std::lround(std::clamp(v + noise(noise_rng), -32768.0, 32767.0)));
        }
        if (!port->Write(block, kBlock)) port = std::make_unique<NullOutput>();
    }
}

void AudioEngine::CaptureLoop() {
    std::unique_ptr<InputPort> port;
    unsigned generation = ~0u;
    std::int16_t block[kBlock];
    for (;;) {
        std::string name;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            if (generation != in_generation_) {
                generation = in_generation_;
                name = in_name_;
                port.reset();
            }
        }
        if (!port) {
            std::string kind;
            port = OpenInput(name, &kind);
            std::lock_guard lock(mutex_);
            in_kind_ = kind;
        }
        if (!port->Read(block, kBlock)) {
            port = std::make_unique<NullInput>();
            continue;
        }
        bool loud = Rms(block, kBlock) > kSilenceRms;
        std::lock_guard lock(mutex_);
        if (loud) last_sound_ = std::chrono::steady_clock::now();
        if (!recording_) continue;
        for (std::size_t i = 0; i < kBlock; ++i) {
            int v = recording_muted_ ? 0 : block[i];
            if (!mix_.empty()) {
                v += mix_.front();
                mix_.pop_front();
            }
            recorded_.push_back(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
        }
    }
}

}  // namespace skypesim
