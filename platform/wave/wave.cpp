// Device queue and service thread of the wave service, and the dispatch of
// device ids over the back-ends.
#include "wave/wave.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend.h"

namespace wave {

const char* ErrorText(Error error) {
    switch (error) {
        case Error::kOk:
            return "no error";
        case Error::kBadDeviceId:
            return "no such device";
        case Error::kBadFormat:
            return "format not supported by the device";
        case Error::kNoDriver:
            return "device back-end failed";
        case Error::kUnprepared:
            return "header not prepared";
        case Error::kStillPlaying:
            return "buffers still queued";
        case Error::kInvalidParam:
            return "invalid parameter";
        case Error::kNotSupported:
            return "not supported";
        case Error::kInvalidHandle:
            return "device closed";
    }
    return "unknown error";
}

Error Device::Prepare(Header& header) {
    if (!header.data && header.buffer_length) return Error::kInvalidParam;
    uint32_t f = header.flags.load();
    if (f & kHeaderInQueue) return Error::kStillPlaying;
    header.flags.store((f | kHeaderPrepared) & ~kHeaderDone);
    return Error::kOk;
}

Error Device::Unprepare(Header& header) {
    uint32_t f = header.flags.load();
    if (f & kHeaderInQueue) return Error::kStillPlaying;
    header.flags.store(f & ~kHeaderPrepared);
    return Error::kOk;
}

namespace {

using internal::Endpoint;
using internal::Provider;

// Where a device id leads.
struct Route {
    Provider* provider = nullptr;
    size_t index = 0;
    bool is_default = false;
};

std::vector<Provider*> ListedProviders() {
    std::vector<Provider*> v = {&internal::CableProvider(), &internal::AlsaProvider()};
    if (internal::NullListed()) v.push_back(&internal::NullProvider());
    return v;
}

bool Resolve(Direction direction, int id, Route* route) {
    if (id < 0) return false;
    size_t left = static_cast<size_t>(id);
    for (Provider* p : ListedProviders()) {
        size_t n = p->List(direction).size();
        if (left < n) {
            *route = {p, left, false};
            return true;
        }
        left -= n;
    }
    return false;
}

class StreamDevice final : public Device {
  public:
    StreamDevice(Direction direction, int id, const PcmFormat& format, Callback callback,
                 void* context, std::unique_ptr<Endpoint> endpoint, int mixer_id)
        : direction_(direction),
          id_(id),
          format_(format),
          callback_(callback),
          context_(context),
          endpoint_(std::move(endpoint)),
          mixer_id_(mixer_id) {
        scratch_.resize(format_.BytesPerSecond() / 50 / format_.BlockAlign() *
                        format_.BlockAlign());
        worker_ = std::thread([this] { Run(); });
        Notify(Message::kOpen, nullptr);
    }

    ~StreamDevice() override {
        if (!closed_) {
            Reset();
            Shutdown();
            Notify(Message::kClose, nullptr);
        }
    }

    Direction direction() const override { return direction_; }
    int id() const override { return id_; }
    const PcmFormat& format() const override { return format_; }
    int mixer_id() const { return mixer_id_; }
    bool failed() const override { return failed_; }

    Error AddBuffer(Header& header) override {
        if (closed_) return Error::kInvalidHandle;
        uint32_t f = header.flags.load();
        if (!(f & kHeaderPrepared)) return Error::kUnprepared;
        if (f & kHeaderInQueue) return Error::kStillPlaying;
        if (header.buffer_length % format_.BlockAlign()) return Error::kInvalidParam;
        header.bytes_recorded = 0;
        header.flags.store((f | kHeaderInQueue) & ~kHeaderDone);
        std::lock_guard lock(mu_);
        queue_.push_back(&header);
        cv_.notify_all();
        return Error::kOk;
    }

    Error Start() override {
        if (closed_) return Error::kInvalidHandle;
        if (direction_ != Direction::kIn) return Error::kNotSupported;
        std::lock_guard lock(mu_);
        if (started_) return Error::kOk;
        if (Error e = endpoint_->Start(); e != Error::kOk) return e;
        started_ = true;
        cv_.notify_all();
        return Error::kOk;
    }

    Error Stop() override {
        if (closed_) return Error::kInvalidHandle;
        if (direction_ != Direction::kIn) return Error::kNotSupported;
        std::vector<Header*> back;
        {
            std::unique_lock lock(mu_);
            Quiesce(lock);
            started_ = false;
            endpoint_->Stop();
            if (!queue_.empty() && offset_ > 0) {
                back.push_back(queue_.front());
                queue_.pop_front();
            }
            offset_ = 0;
            hold_ = false;
            cv_.notify_all();
        }
        Return(back);
        return Error::kOk;
    }

    Error Reset() override {
        if (closed_) return Error::kInvalidHandle;
        std::vector<Header*> back;
        {
            std::unique_lock lock(mu_);
            Quiesce(lock);
            back.assign(queue_.begin(), queue_.end());
            queue_.clear();
            offset_ = 0;
            started_ = false;
            endpoint_->Stop();
            if (direction_ == Direction::kOut) endpoint_->Start();
            hold_ = false;
            cv_.notify_all();
        }
        Return(back);
        return Error::kOk;
    }

    Error Close() override {
        if (closed_) return Error::kInvalidHandle;
        {
            std::lock_guard lock(mu_);
            if (!queue_.empty()) return Error::kStillPlaying;
        }
        Shutdown();
        Notify(Message::kClose, nullptr);
        return Error::kOk;
    }

  private:
    // Holds the service thread away from the headers; called with the lock.
    void Quiesce(std::unique_lock<std::mutex>& lock) {
        hold_ = true;
        endpoint_->Interrupt();
        cv_.wait(lock, [this] { return !busy_; });
    }

    void Shutdown() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            cv_.notify_all();
        }
        endpoint_->Interrupt();
        if (worker_.joinable()) worker_.join();
        endpoint_->Stop();
        closed_ = true;
    }

    void Notify(Message m, Header* h) {
        if (callback_) callback_(m, h, context_);
    }

    // Hands headers back: out of the queue, callback, then done.
    void Return(const std::vector<Header*>& headers) {
        for (Header* h : headers) {
            h->flags.fetch_and(~kHeaderInQueue);
            Notify(direction_ == Direction::kOut ? Message::kDone : Message::kData, h);
            h->flags.fetch_or(kHeaderDone);
        }
    }

    void Run() {
        std::unique_lock lock(mu_);
        while (!closing_) {
            const bool capture = direction_ == Direction::kIn;
            if (hold_ || (capture ? !started_ : queue_.empty())) {
                cv_.wait(lock);
                continue;
            }
            Header* h = queue_.empty() ? nullptr : queue_.front();
            std::span<std::byte> span;
            if (h) {
                span = std::span(reinterpret_cast<std::byte*>(h->data) + offset_,
                                 h->buffer_length - offset_);
            } else {
                span = std::span(scratch_);  // capture without buffers: audio is lost
            }
            busy_ = true;
            lock.unlock();
            size_t moved = 0;
            Error e = span.empty() ? Error::kOk : endpoint_->Transfer(span, &moved);
            lock.lock();
            busy_ = false;
            cv_.notify_all();
            if (hold_ || closing_) continue;
            if (e != Error::kOk) {
                // The back-end is gone: give every buffer back so nothing waits for ever.
                failed_ = true;
                std::vector<Header*> back(queue_.begin(), queue_.end());
                queue_.clear();
                offset_ = 0;
                started_ = false;
                lock.unlock();
                Return(back);
                lock.lock();
                if (!capture)
                    cv_.wait(lock, [this] { return closing_ || hold_ || !queue_.empty(); });
                continue;
            }
            if (h) {
                offset_ += moved;
                if (capture) h->bytes_recorded = static_cast<uint32_t>(offset_);
                if (offset_ >= h->buffer_length) {
                    queue_.pop_front();
                    offset_ = 0;
                    lock.unlock();
                    Return({h});
                    lock.lock();
                    continue;
                }
            }
            if (moved < span.size()) {
                lock.unlock();
                endpoint_->Wait(10);
                lock.lock();
            }
        }
    }

    const Direction direction_;
    const int id_;
    const PcmFormat format_;
    const Callback callback_;
    void* const context_;
    std::unique_ptr<Endpoint> endpoint_;
    const int mixer_id_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Header*> queue_;
    size_t offset_ = 0;     // bytes done of the front header
    bool started_ = false;  // capture: recording
    bool hold_ = false;     // Reset/Stop in progress
    bool busy_ = false;     // service thread inside Transfer
    bool closing_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<bool> failed_{false};  // the back-end failed; set before headers come back
    std::vector<std::byte> scratch_;
    std::thread worker_;
};

bool ValidFormat(const PcmFormat& f) {
    return f.rate >= 1000 && f.rate <= 384000 && f.channels >= 1 && f.channels <= 8 &&
           (f.bits == 16 || f.bits == 8);
}

// Global mixer ids run over the listed back-ends in order.
int MixerBase(Provider* target) {
    int base = 0;
    for (Provider* p : ListedProviders()) {
        if (p == target) return base;
        base += static_cast<int>(p->MixerCount());
    }
    return -1;
}

int MixerIdOfRoute(Direction direction, const Route& route) {
    size_t m = 0;
    if (!route.provider->MixerOfDevice(direction, route.is_default ? SIZE_MAX : route.index, &m))
        return -1;
    int base = MixerBase(route.provider);
    return base < 0 ? -1 : base + static_cast<int>(m);
}

bool ResolveDefault(Direction direction, Route* route) {
    // The default device is the first that a back-end can name as its default.
    for (Provider* p : {&internal::AlsaProvider(), &internal::NullProvider()}) {
        size_t m;
        if (p->MixerOfDevice(direction, SIZE_MAX, &m) || p == &internal::NullProvider()) {
            *route = {p, SIZE_MAX, true};
            return true;
        }
    }
    return false;
}

}  // namespace

int GetDeviceCount(Direction direction) {
    size_t n = 0;
    for (Provider* p : ListedProviders()) n += p->List(direction).size();
    return static_cast<int>(n);
}

Error GetDeviceCaps(Direction direction, int id, DeviceCaps* caps) {
    if (!caps) return Error::kInvalidParam;
    if (id == kMapper) {
        *caps = {};
        internal::CopyName(caps->szPname, "Default Audio Device");
        caps->channels = 2;
        return Error::kOk;
    }
    Route route;
    if (!Resolve(direction, id, &route)) return Error::kBadDeviceId;
    auto list = route.provider->List(direction);
    if (route.index >= list.size()) return Error::kBadDeviceId;
    *caps = {};
    internal::CopyName(caps->szPname, list[route.index].name);
    caps->channels = list[route.index].channels;
    return Error::kOk;
}

Error Open(Direction direction, int id, const PcmFormat& format, Callback callback, void* context,
           std::unique_ptr<Device>* device) {
    if (!device) return Error::kInvalidParam;
    device->reset();
    if (!ValidFormat(format)) return Error::kBadFormat;
    std::unique_ptr<Endpoint> endpoint;
    Route route;
    if (id == kMapper) {
        Error e = Error::kBadDeviceId;
        if (internal::AlsaProvider().OpenDefault(direction, format, &endpoint, &e)) {
            route = {&internal::AlsaProvider(), SIZE_MAX, true};
        } else if (internal::NullProvider().OpenDefault(direction, format, &endpoint, &e)) {
            route = {&internal::NullProvider(), SIZE_MAX, true};
        } else {
            return e;
        }
    } else {
        if (!Resolve(direction, id, &route)) return Error::kBadDeviceId;
        if (Error e = route.provider->Open(direction, route.index, format, &endpoint);
            e != Error::kOk)
            return e;
    }
    if (direction == Direction::kOut) {
        if (Error e = endpoint->Start(); e != Error::kOk) return e;
    }
    *device = std::make_unique<StreamDevice>(direction, id, format, callback, context,
                                             std::move(endpoint), MixerIdOfRoute(direction, route));
    return Error::kOk;
}

int GetMixerCount() {
    int n = 0;
    for (Provider* p : ListedProviders()) n += static_cast<int>(p->MixerCount());
    return n;
}

Error GetMixerId(Direction direction, int device_id, uint32_t* mixer_id) {
    Route route;
    if (device_id == kMapper) {
        if (!ResolveDefault(direction, &route)) return Error::kBadDeviceId;
    } else if (!Resolve(direction, device_id, &route)) {
        return Error::kBadDeviceId;
    }
    int m = MixerIdOfRoute(direction, route);
    if (m < 0) return Error::kBadDeviceId;
    *mixer_id = static_cast<uint32_t>(m);
    return Error::kOk;
}

Error GetMixerIdOf(const Device& device, uint32_t* mixer_id) {
    auto* d = dynamic_cast<const StreamDevice*>(&device);
    if (!d || d->mixer_id() < 0) return Error::kBadDeviceId;
    *mixer_id = static_cast<uint32_t>(d->mixer_id());
    return Error::kOk;
}

Error OpenMixer(uint32_t mixer_id, std::unique_ptr<Mixer>* mixer) {
    size_t left = mixer_id;
    for (Provider* p : ListedProviders()) {
        size_t n = p->MixerCount();
        if (left < n) return p->OpenMixer(left, mixer);
        left -= n;
    }
    return Error::kBadDeviceId;
}

}  // namespace wave
