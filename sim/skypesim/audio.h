// Call audio of the simulated client: what it plays into the device named by
// audio_out (the caller's voice, voicemails) and what it records from the device
// named by audio_in (what the attendant says), one WAV file per call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sound.h"

namespace skypesim {

// A device opened by name. Read/Write move one block and keep real time.
class OutputPort {
  public:
    virtual ~OutputPort() = default;
    virtual bool Write(const std::int16_t* samples, std::size_t count) = 0;
};
class InputPort {
  public:
    virtual ~InputPort() = default;
    virtual bool Read(std::int16_t* samples, std::size_t count) = 0;
};

// Where device names lead: the cables of lwcabled when they are there and the
// name is a cable's, else WAV files in `device_dir` (when set), else nothing.
struct AudioConfig {
    std::string device_dir;  // "<dir>/<device>.wav": played audio is written, captured read
    bool use_cables = true;
};

class AudioEngine {
  public:
    explicit AudioEngine(AudioConfig config);
    ~AudioEngine();

    void SetOutputDevice(const std::string& name);
    void SetInputDevice(const std::string& name);
    // Queues samples after what is already queued; `done` is called when they are out.
    void Play(Samples samples);
    void StopPlayback();
    // Noise of the caller's line at `db` dBFS RMS, played under every sound and
    // in the pauses between (nullopt: a digitally silent line).
    void SetLineNoise(std::optional<double> db);
    bool Playing() const;
    // Seconds of queued audio still to play.
    double QueuedSeconds() const;

    void StartRecording(const std::string& wav_path);
    void StopRecording();  // writes the file
    // While muted, silence is recorded in place of the input.
    void SetRecordingMuted(bool muted);
    // Adds samples to what is recorded from now on (a voice the caller hears
    // without it passing the input device).
    void MixIntoRecording(const Samples& samples);
    // Time of the last captured block louder than the silence threshold.
    std::chrono::steady_clock::time_point LastSound() const;
    // Which back-end each direction uses now ("cable", "file", "none").
    std::string Describe() const;

  private:
    void RenderLoop();
    void CaptureLoop();
    std::unique_ptr<OutputPort> OpenOutput(const std::string& name, std::string* kind);
    std::unique_ptr<InputPort> OpenInput(const std::string& name, std::string* kind);

    AudioConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_name_, in_name_, out_kind_ = "none", in_kind_ = "none";
    unsigned out_generation_ = 0, in_generation_ = 0;
    std::deque<std::int16_t> queue_;
    std::optional<double> line_noise_db_;
    bool recording_ = false;
    bool recording_muted_ = false;
    std::deque<std::int16_t> mix_;
    std::string record_path_;
    Samples recorded_;
    std::chrono::steady_clock::time_point last_sound_{};
    bool stop_ = false;
    std::thread render_, capture_;
};

}  // namespace skypesim
