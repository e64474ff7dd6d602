// The cable engine: stream creation and formats, resources, the clock and its tick,
// mixing and the movement of audio between mappings and the mix buffer.
#include "miniport_wave.h"

#include <cstring>

#include "adapter.h"
#include "miniport_topology.h"

namespace lwcable {

namespace {

LONG Saturate(LONG a, LONG b) {
    LONG sum = static_cast<LONG>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    if ((a < 0) == (b < 0) && (sum < 0) != (a < 0))
        return a < 0 ? static_cast<LONG>(0x80000000u) : 0x7FFFFFFF;
    return sum;
}

ULONG LowBits(ULONG channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

}  // namespace

ULONG BytesForMs(const WAVEFORMATEXTENSIBLE& f, ULONG ms) {
    ULONGLONG frames = (static_cast<ULONGLONG>(ms) * f.Format.nSamplesPerSec + 500) / 1000;
    if (frames == 0 && ms > 0) frames = 1;
    return static_cast<ULONG>(frames * f.Format.nBlockAlign);
}

// Whole seconds and the rest apart: the product of a clock running for weeks and a high rate
// would not fit in 64 bits, and the result is the same as rounding the whole at once.
ULONGLONG FramesDue(ULONGLONG elapsed, ULONG rate) {
    return elapsed / 10000000 * rate + ((elapsed % 10000000) * rate + 5000000) / 10000000;
}

NTSTATUS ParseDataFormat(const KSDATAFORMAT* df, WAVEFORMATEXTENSIBLE* out) {
    if (!df || df->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return STATUS_INVALID_PARAMETER;
    ULONG offset;
    if (df->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && df->FormatSize >= 82) {
        offset = 64;
    } else if (df->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND && df->FormatSize >= 90) {
        offset = 72;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    const uint8_t* wave = reinterpret_cast<const uint8_t*>(df) + offset;
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, wave, sizeof wfx);
    WAVEFORMATEXTENSIBLE r{};
    if (wfx.cbSize == 0) {
        r.Format = wfx;
        r.SubFormat = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                               : KSDATAFORMAT_SUBTYPE_PCM;
        r.wValidBitsPerSample = wfx.wBitsPerSample;
        r.Format.cbSize = 22;
        r.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        r.dwChannelMask = wfx.nChannels == 1 ? 4u : LowBits(wfx.nChannels);
    } else if (wfx.cbSize == 22) {
        // The extension must lie inside the declared size.
        if (df->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE)) return STATUS_INVALID_PARAMETER;
        std::memcpy(&r, wave, sizeof r);
        if (!(r.SubFormat == df->SubFormat) || r.wValidBitsPerSample == 0)
            return STATUS_INVALID_PARAMETER;
        r.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    *out = r;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- MiniportWave
MiniportWave::MiniportWave(Cable* cable)
    : index_(cable->index),
      capture_streams_("MwInStreams"),
      render_streams_("MwOutStreams"),
      cable_(cable),
      done_mappings_("DoneMaps") {
    std::snprintf(name_, sizeof name_, "%s%u", "Wave", index_ + 1);
    KeInitializeDpc(&dpc_, ClockDpc, this);
    KeInitializeTimerEx(&timer_, NotificationTimer);
}

MiniportWave::~MiniportWave() {
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();
    while (ListEntry* e = done_mappings_.PopFirst()) {
        auto* m = static_cast<MappingRecord*>(e);
        m->port_stream->ReleaseMapping(m->tag);
        m->port_stream->Release();
        delete m;
    }
    if (mix_buffer_) ExFreePool(mix_buffer_);
    if (dma_channel_) dma_channel_->Release();
    if (service_group_) service_group_->Release();
    if (port_) port_->Release();
}

NTSTATUS MiniportWave::QueryInterface(const GUID& iid, void** out) {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWavePci) {
        *out = static_cast<IMiniportWavePci*>(this);
    } else if (iid == IID_IPowerNotify) {
        *out = static_cast<IPowerNotify*>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG MiniportWave::Release() {
    ULONG n = ref_.Drop();
    if (n == 0) delete this;
    return n;
}

NTSTATUS MiniportWave::GetDescription(const PCFILTER_DESCRIPTOR** description) {
    *description = &g_WaveFilter;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::Init(IUnknown*, IResourceList*, IPortWavePci* port,
                            IServiceGroup** service_group) {
    port_ = port;
    port_->AddRef();
    *service_group = nullptr;
    NTSTATUS s = PcNewServiceGroup(&service_group_, nullptr);
    if (!NT_SUCCESS(s)) {
        service_group_ = nullptr;
        return s;
    }
    return port_->NewMasterDmaChannel(&dma_channel_, nullptr, NonPagedPool, nullptr, TRUE, FALSE,
                                      TRUE, FALSE, 32, 0, 65536, 0);
}

void MiniportWave::FormatLimits(ULONG l[6]) const {
    if (format_limiting_ == 0) {
        const ULONG all[6] = {200, 1000000, 8, 32, 1, 8};
        std::memcpy(l, all, sizeof all);
    } else if (format_limiting_ == 2 && cable_format_.Format.wFormatTag != 0) {
        l[0] = l[1] = cable_format_.Format.nSamplesPerSec;
        l[2] = l[3] = cable_format_.Format.wBitsPerSample;
        l[4] = l[5] = cable_format_.Format.nChannels;
    } else {
        const ULONG range[6] = {min_rate_, max_rate_,     min_bits_,
                                max_bits_, min_channels_, max_channels_};
        std::memcpy(l, range, sizeof range);
    }
}

NTSTATUS MiniportWave::NewStream(IMiniportWavePciStream** stream, IUnknown*, POOL_TYPE pool,
                                 IPortWavePciStream* port_stream, ULONG pin, BOOLEAN capture,
                                 const KSDATAFORMAT* format, IDmaChannel** dma_channel,
                                 IServiceGroup** service_group) {
    *stream = nullptr;
    if (dma_channel) *dma_channel = nullptr;
    if (service_group) *service_group = nullptr;
    if (!cable_) return STATUS_DEVICE_NOT_READY;
    MutexGuard mutex(cable_->mutex);
    WAVEFORMATEXTENSIBLE wf;
    NTSTATUS s = ParseDataFormat(format, &wf);
    if (!NT_SUCCESS(s)) return s;
    auto* st = new (pool, kPoolTag) MiniportWaveStream(this, port_stream, pin, capture != 0);
    if (!st) return STATUS_INSUFFICIENT_RESOURCES;
    s = st->AcceptFormat(wf);
    if (!NT_SUCCESS(s)) {
        st->Release();
        return s;
    }
    if (dma_channel) {
        dma_channel_->AddRef();
        *dma_channel = dma_channel_;
    }
    {
        NestedLockGuard lock(cable_->lock);
        if (capture_streams_.Count() == 0 && render_streams_.Count() == 0) {
            ULONG half = ms_per_int_ / 2 > 1 ? ms_per_int_ / 2 : 1;
            ExSetTimerResolution(half * 10000, TRUE);
        }
        (capture ? capture_streams_ : render_streams_).Append(st);
    }
    *stream = st;
    if (service_group && service_group_) {
        service_group_->AddRef();
        *service_group = service_group_;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::DataRangeIntersection(ULONG, const KSDATARANGE* client_range,
                                             const KSDATARANGE*, ULONG output_length,
                                             void* resultant_format, ULONG* result_length) {
    constexpr ULONG kSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    if (output_length == 0) {
        *result_length = kSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (output_length < kSize) return STATUS_BUFFER_TOO_SMALL;
    if (!client_range || client_range->MajorFormat != KSDATAFORMAT_TYPE_AUDIO ||
        client_range->SubFormat != KSDATAFORMAT_SUBTYPE_PCM ||
        (client_range->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
         client_range->Specifier != KSDATAFORMAT_SPECIFIER_DSOUND) ||
        client_range->FormatSize < sizeof(KSDATARANGE_AUDIO) - 4)
        return STATUS_NO_MATCH;
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(client_range);
    ULONG l[6];
    {
        if (!cable_) return STATUS_DEVICE_NOT_READY;
        MutexGuard mutex(cable_->mutex);
        FormatLimits(l);
    }
    ULONG channels = audio->MaximumChannels < l[5] ? audio->MaximumChannels : l[5];
    ULONG bits = audio->MaximumBitsPerSample < l[3] ? audio->MaximumBitsPerSample : l[3];
    ULONG rate = audio->MaximumSampleFrequency < l[1] ? audio->MaximumSampleFrequency : l[1];
    ULONG bytes = (bits + 7) / 8;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE r{};
    r.DataFormat.FormatSize = kSize;
    r.DataFormat.Flags = 0;
    r.DataFormat.SampleSize = channels * bytes;
    r.DataFormat.Reserved = 0;
    r.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataFormat.Specifier = client_range->Specifier;
    WAVEFORMATEXTENSIBLE& w = r.WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = static_cast<USHORT>(channels);
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = static_cast<USHORT>(bytes * 8);
    w.Format.nBlockAlign = static_cast<USHORT>(channels * bytes);
    w.Format.nAvgBytesPerSec = rate * channels * bytes;
    w.Format.cbSize = 22;
    w.wValidBitsPerSample = static_cast<USHORT>(bits);
    w.dwChannelMask = LowBits(channels);
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(resultant_format, &r, kSize);
    *result_length = kSize;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::TakeCableFormat(const WAVEFORMATEXTENSIBLE& sf) {
    if (format_users_++ > 0) return STATUS_SUCCESS;
    WAVEFORMATEXTENSIBLE cf = sf;
    auto clamp = [](ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : (v > hi ? hi : v); };
    ULONG rate = clamp(cf.Format.nSamplesPerSec, min_rate_, max_rate_);
    ULONG valid = clamp(cf.wValidBitsPerSample, min_bits_, max_bits_);
    ULONG channels = clamp(cf.Format.nChannels, min_channels_, max_channels_);
    if (rate != cf.Format.nSamplesPerSec || valid != cf.wValidBitsPerSample ||
        channels != cf.Format.nChannels) {
        ULONG bits = (valid + 7) / 8 * 8;
        cf.Format.nSamplesPerSec = rate;
        cf.Format.nChannels = static_cast<USHORT>(channels);
        cf.Format.wBitsPerSample = static_cast<USHORT>(bits);
        cf.wValidBitsPerSample = static_cast<USHORT>(bits);
        cf.Format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
        cf.Format.nAvgBytesPerSec = rate * cf.Format.nBlockAlign;
        cf.dwChannelMask = LowBits(channels);
    }
    ULONG size = BytesForMs(cf, ms_per_int_ > 20 ? ms_per_int_ : 20);
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
    if (!buffer) {
        format_users_ = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    cable_format_ = cf;
    bytes_per_sample_ = cf.Format.nBlockAlign / cf.Format.nChannels;
    mix_buffer_ = buffer;
    mix_size_ = size;
    return STATUS_SUCCESS;
}

void MiniportWave::ReleaseCableFormat() {
    if (format_users_ == 0 || --format_users_ > 0) return;
    if (mix_buffer_) ExFreePool(mix_buffer_);
    mix_buffer_ = nullptr;
    mix_size_ = 0;
    std::memset(&cable_format_, 0, sizeof cable_format_);
    bytes_per_sample_ = 0;
}

void MiniportWave::StartClock() {
    if (clock_users_++ > 0) return;
    start_time_ = KeQueryInterruptTime();
    processed_ = 0;
    KeSetTimerEx(&timer_, -static_cast<LONGLONG>(ms_per_int_) * 10000,
                 static_cast<LONG>(ms_per_int_), &dpc_);
}

void MiniportWave::StopClock() {
    if (clock_users_ == 0 || --clock_users_ > 0) return;
    KeCancelTimer(&timer_);
}

void MiniportWave::ClockDpc(KDPC*, void* context, void*, void*) {
    static_cast<MiniportWave*>(context)->OnClock();
}

// Real-time: runs at DISPATCH_LEVEL from the clock.
void MiniportWave::OnClock() {
    if (dpc_entries_.fetch_add(1) != 0) return;
    do {
        ULONGLONG now = KeQueryInterruptTime();
        if (cable_) {
            NestedLockGuard lock(cable_->lock);
            if (clock_users_ > 0 && cable_format_.Format.wFormatTag != 0) {
                ULONGLONG frames =
                    FramesDue(now - start_time_, cable_format_.Format.nSamplesPerSec);
                ULONGLONG due = frames * cable_format_.Format.nBlockAlign;
                ULONG move = static_cast<ULONG>(due) - static_cast<ULONG>(processed_);
                if (move) Tick(move);
            }
        }
        while (ListEntry* e = done_mappings_.PopFirst()) {
            auto* m = static_cast<MappingRecord*>(e);
            m->port_stream->ReleaseMapping(m->tag);
            m->port_stream->Release();
            delete m;
        }
        port_->Notify(service_group_);
    } while (dpc_entries_.fetch_sub(1) - 1 != 0);
}

void MiniportWave::MixInto(uint8_t* dst, const uint8_t* src, ULONG bytes) const {
    const ULONG b = bytes_per_sample_;
    for (ULONG i = 0; i + b <= bytes; i += b) {
        LONG r = Saturate(DecodeSample(dst + i, b), DecodeSample(src + i, b));
        EncodeSample(r, dst + i, b);
    }
}

void MiniportWave::ApplyMasterGains(uint8_t* chunk, ULONG bytes) {
    MiniportTopology* topo = cable_ ? cable_->topology : nullptr;
    if (!topo) return;
    const ULONG channels = cable_format_.Format.nChannels;
    GainRatio g[8];
    for (ULONG c = 0; c < channels && c < 8; ++c)
        g[c] = topo->master_mutes_[c] ? GainRatio{0, 1} : topo->master_gains_[c];
    const ULONG b = bytes_per_sample_;
    ULONG c = 0;
    for (ULONG i = 0; i + b <= bytes; i += b) {
        EncodeSample(ApplyGain(DecodeSample(chunk + i, b), g[c]), chunk + i, b);
        if (++c == channels) c = 0;
    }
}

// Real-time, cable lock held.
void MiniportWave::Tick(ULONG bytes) {
    ULONG done = 0;
    while (done < bytes && mix_size_ > 0) {
        ULONG n = bytes - done < mix_size_ ? bytes - done : mix_size_;
        std::memset(mix_buffer_, bytes_per_sample_ == 1 ? 0x80 : 0, n);
        for (ListEntry* e = render_streams_.First(); e; e = e->next)
            static_cast<MiniportWaveStream*>(e)->Step(mix_buffer_, n);
        if (volume_control_.load(std::memory_order_relaxed)) ApplyMasterGains(mix_buffer_, n);
        for (ListEntry* e = capture_streams_.First(); e; e = e->next)
            static_cast<MiniportWaveStream*>(e)->Step(mix_buffer_, n);
        done += n;
    }
    processed_ += bytes;
}

// ---------------------------------------------------------------- streams
MiniportWaveStream::MiniportWaveStream(MiniportWave* miniport, IPortWavePciStream* port_stream,
                                       ULONG pin, bool capture)
    : pin_(pin),
      capture_(capture),
      miniport_(miniport),
      port_stream_(port_stream),
      mappings_("MwsMaps", &lock_) {
    miniport_->AddRef();
    port_stream_->AddRef();
    for (int i = 0; i < 8; ++i) {
        levels_[i] = 0;
        gains_[i] = {1, 1};
    }
    std::memset(&format_, 0, sizeof format_);
    if (miniport_->cable_ && miniport_->cable_->adapter) {
        ++miniport_->cable_->adapter->open_streams;
        counted_ = true;
    }
}

MiniportWaveStream::~MiniportWaveStream() {
    Cable* cable = miniport_->cable_;
    if (counted_ && cable && cable->adapter) --cable->adapter->open_streams;
    if (cable) {
        MutexGuard mutex(cable->mutex);
        NestedLockGuard lock(cable->lock);
        if (conv_buf_) ReleaseResources();
        NamedList& list = capture_ ? miniport_->capture_streams_ : miniport_->render_streams_;
        if (list.Contains(this)) {
            list.Unlink(this);
            if (miniport_->capture_streams_.Count() == 0 && miniport_->render_streams_.Count() == 0)
                ExSetTimerResolution(0, FALSE);
        }
    }
    while (ListEntry* e = mappings_.PopFirst()) {
        auto* m = static_cast<MappingRecord*>(e);
        m->port_stream->Release();
        delete m;
    }
    if (conv_buf_) ExFreePool(conv_buf_);
    port_stream_->Release();
    miniport_->Release();
}

NTSTATUS MiniportWaveStream::QueryInterface(const GUID& iid, void** out) {
    if (iid == IID_IUnknown) {
        *out = static_cast<IMiniportWavePciStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG MiniportWaveStream::Release() {
    ULONG n = ref_.Drop();
    if (n == 0) delete this;
    return n;
}

void MiniportWaveStream::SetMarks() {
    if (format_.Format.wFormatTag != 0) {
        low_mark_ = BytesForMs(format_, 50);
        high_mark_ = BytesForMs(format_, 1000);
    } else {
        low_mark_ = 4096;
        high_mark_ = 32768;
    }
}

void MiniportWaveStream::ClearFormat() {
    std::memset(&format_, 0, sizeof format_);
    SetMarks();
}

NTSTATUS MiniportWaveStream::AcceptFormat(const WAVEFORMATEXTENSIBLE& f) {
    ULONG l[6];
    miniport_->FormatLimits(l);
    bool ok = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
              f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM && f.Format.nSamplesPerSec >= l[0] &&
              f.Format.nSamplesPerSec <= l[1] && f.wValidBitsPerSample >= l[2] &&
              f.wValidBitsPerSample <= l[3] && f.Format.nChannels >= l[4] &&
              f.Format.nChannels <= l[5] && f.Format.wBitsPerSample >= f.wValidBitsPerSample &&
              f.Format.nBlockAlign == f.Format.nChannels * ((f.Format.wBitsPerSample + 7) / 8);
    if (!ok) {
        ClearFormat();
        return STATUS_INVALID_PARAMETER;
    }
    format_ = f;
    // The byte rate is not among the checks, yet positions and the cable format divide by
    // it: a client's 0 would stop the clock of every stream on the cable. It follows from
    // the checked fields, so it is set from them.
    format_.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    SetMarks();
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::SetFormat(const KSDATAFORMAT* format) {
    Cable* cable = miniport_->cable_;
    if (!cable) return STATUS_DEVICE_NOT_READY;
    MutexGuard mutex(cable->mutex);
    WAVEFORMATEXTENSIBLE wf;
    NTSTATUS s = ParseDataFormat(format, &wf);
    if (!NT_SUCCESS(s)) return s;
    if (state_ == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    // ACQUIRE reached on the way down holds no resources; only what is held is given back.
    bool holding = (state_ == KSSTATE_ACQUIRE || state_ == KSSTATE_PAUSE) && conv_buf_;
    if (holding) {
        NestedLockGuard lock(cable->lock);
        ReleaseResources();
    }
    WAVEFORMATEXTENSIBLE previous = format_;
    NTSTATUS accepted = AcceptFormat(wf);
    if (!NT_SUCCESS(accepted) && previous.Format.wFormatTag != 0) {
        if (!NT_SUCCESS(AcceptFormat(previous))) ClearFormat();
    }
    NTSTATUS reacquired = STATUS_SUCCESS;
    if (holding) {
        NestedLockGuard lock(cable->lock);
        reacquired = AcquireResources();
    }
    return !NT_SUCCESS(accepted) ? accepted : reacquired;
}

NTSTATUS MiniportWaveStream::AcquireResources() {
    if (format_.Format.wFormatTag == 0) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = miniport_->TakeCableFormat(format_);
    if (!NT_SUCCESS(s)) return s;
    const WAVEFORMATEXTENSIBLE& cf = miniport_->cable_format_;
    bool ok = capture_ ? converter_.Setup(cf, format_) : converter_.Setup(format_, cf);
    if (!ok) {
        converter_.Clear();
        miniport_->ReleaseCableFormat();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG size = capture_ ? FormatConverter::CaptureBufferSize(cf, miniport_->mix_size_, format_)
                          : miniport_->mix_size_;
    conv_buf_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
    if (!conv_buf_) {
        converter_.Clear();
        miniport_->ReleaseCableFormat();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        NestedLockGuard lock(lock_);
        conv_capacity_ = size;
        conv_count_ = conv_offset_ = 0;
        frame_size_ = frame_filled_ = 0;
    }
    miniport_->StartClock();
    return STATUS_SUCCESS;
}

void MiniportWaveStream::ReleaseResources() {
    miniport_->StopClock();
    {
        NestedLockGuard lock(lock_);
        if (conv_buf_) ExFreePool(conv_buf_);
        conv_buf_ = nullptr;
        conv_capacity_ = conv_count_ = conv_offset_ = 0;
    }
    converter_.Clear();
    miniport_->ReleaseCableFormat();
}

NTSTATUS MiniportWaveStream::SetState(KSSTATE state) {
    Cable* cable = miniport_->cable_;
    if (!cable) return STATUS_DEVICE_NOT_READY;
    MutexGuard mutex(cable->mutex);
    NestedLockGuard cable_lock(cable->lock);
    NestedLockGuard lock(lock_);
    if (state == state_) return STATUS_SUCCESS;
    switch (state) {
        case KSSTATE_STOP:
            position_ = position_remainder_ = 0;
            conv_count_ = conv_offset_ = 0;
            frame_size_ = frame_filled_ = 0;
            // ACQUIRE reached from STOP still holds the resources; keeping them here would
            // count the cable format and the clock twice on the next way up.
            if (conv_buf_) ReleaseResources();
            break;
        case KSSTATE_ACQUIRE:
            if (state_ == KSSTATE_STOP) {
                NTSTATUS s = AcquireResources();
                if (!NT_SUCCESS(s)) return s;
            } else if (conv_buf_) {
                ReleaseResources();
            }
            break;
        case KSSTATE_PAUSE:
            break;
        case KSSTATE_RUN:
            if (format_.Format.wFormatTag == 0 || !conv_buf_) return STATUS_INSUFFICIENT_RESOURCES;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    state_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::GetPosition(ULONGLONG* position) {
    NestedLockGuard lock(lock_);
    *position = position_;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::NormalizePhysicalPosition(LONGLONG* position) {
    ULONG align = format_.Format.nBlockAlign;
    ULONG rate = format_.Format.nSamplesPerSec;
    if (!align || !rate) return STATUS_UNSUCCESSFUL;
    *position = (10000000 / align * *position + rate / 2) / rate;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::GetAllocatorFraming(KSALLOCATOR_FRAMING* f) {
    f->OptionsFlags = 0x80000002;
    f->PoolType = 0;
    f->Frames = 2;
    f->FrameSize = ((format_.Format.nSamplesPerSec * 10 + 500) / 1000) * format_.Format.nBlockAlign;
    f->FileAlignment = 3;
    f->Reserved = 0;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::RevokeMappings(ULONGLONG first, ULONGLONG last, ULONG* revoked) {
    NestedLockGuard lock(lock_);
    ULONG n = 0;
    ListEntry* e = mappings_.First();
    while (e) {
        ListEntry* next = e->next;
        auto* m = static_cast<MappingRecord*>(e);
        bool in = last >= first ? (m->tag >= first && m->tag <= last)
                                : (m->tag >= first || m->tag <= last);
        if (in) {
            mappings_.Unlink(m);
            mapped_ -= m->bytes;
            m->port_stream->Release();
            delete m;
            ++n;
        }
        e = next;
    }
    // A frame being assembled from a revoked mapping is dropped with it.
    if (n && !capture_) frame_size_ = frame_filled_ = 0;
    if (revoked) *revoked = n;
    return STATUS_SUCCESS;
}

void MiniportWaveStream::MappingAvailable() {
    { NestedLockGuard lock(lock_); }
    FetchMappings();
}

void MiniportWaveStream::Service() { FetchMappings(); }

void MiniportWaveStream::FetchMappings() {
    if (fetch_guard_.fetch_add(1) == 0) {
        ULONG mapped, count;
        {
            NestedLockGuard lock(lock_);
            mapped = mapped_;
            count = mappings_.Count();
        }
        if ((mapped < low_mark_ || count < 4) && mapped < high_mark_) {
            for (;;) {
                {
                    NestedLockGuard lock(lock_);
                    if (mapped_ >= high_mark_ || mappings_.Count() >= 16) break;
                }
                ULONGLONG physical = 0;
                void* va = nullptr;
                ULONG bytes = 0, flags = 0;
                ULONGLONG tag = next_tag_;
                if (!NT_SUCCESS(port_stream_->GetMapping(tag, &physical, &va, &bytes, &flags)))
                    break;
                auto* m = new (NonPagedPool, kPoolTag) MappingRecord;
                if (!m) {
                    // Hand the mapping straight back; fetching stops.
                    ++next_tag_;
                    port_stream_->ReleaseMapping(tag);
                    break;
                }
                m->port_stream = port_stream_;
                port_stream_->AddRef();
                m->tag = tag;
                m->address = static_cast<uint8_t*>(va);
                m->bytes = bytes;
                m->used = 0;
                NestedLockGuard lock(lock_);
                mappings_.Append(m);
                ++next_tag_;
                mapped_ += bytes;
            }
        }
    }
    fetch_guard_.fetch_sub(1);
}

LONG MiniportWaveStream::Level(ULONG channel) {
    NestedLockGuard lock(lock_);
    return levels_[channel & 7];
}

void MiniportWaveStream::SetLevel(ULONG channel, LONG level) {
    NestedLockGuard lock(lock_);
    levels_[channel & 7] = level;
    gains_[channel & 7] = dBToRatio(level);
}

void MiniportWaveStream::RetireMapping(MappingRecord* m) {
    mappings_.Unlink(m);
    mapped_ -= m->bytes;
    miniport_->done_mappings_.Append(m);
}

ULONG MiniportWaveStream::CopyFromMappings(uint8_t* dst, ULONG bytes) {
    ULONG done = 0;
    while (done < bytes) {
        MappingRecord* m = FirstMapping();
        if (!m) break;
        ULONG n = m->bytes - m->used;
        if (n > bytes - done) n = bytes - done;
        std::memcpy(dst + done, m->address + m->used, n);
        m->used += n;
        done += n;
        if (m->used == m->bytes) RetireMapping(m);
    }
    return done;
}

ULONG MiniportWaveStream::CopyToMappings(const uint8_t* src, ULONG bytes) {
    ULONG done = 0;
    while (done < bytes) {
        MappingRecord* m = FirstMapping();
        if (!m) break;
        ULONG n = m->bytes - m->used;
        if (n > bytes - done) n = bytes - done;
        std::memcpy(m->address + m->used, src + done, n);
        m->used += n;
        done += n;
        if (m->used == m->bytes) RetireMapping(m);
    }
    return done;
}

// Real-time, cable lock held.
void MiniportWaveStream::Step(uint8_t* chunk, ULONG bytes) {
    NestedLockGuard lock(lock_);
    if (state_ != KSSTATE_RUN) return;
    if (capture_)
        CaptureStep(chunk, bytes);
    else
        RenderStep(chunk, bytes);
    const WAVEFORMATEXTENSIBLE& cf = miniport_->cable_format_;
    position_remainder_ += static_cast<ULONGLONG>(bytes) * format_.Format.nAvgBytesPerSec;
    ULONGLONG q = position_remainder_ / cf.Format.nAvgBytesPerSec;
    q -= q % format_.Format.nBlockAlign;
    position_ += q;
    position_remainder_ -= q * cf.Format.nAvgBytesPerSec;
}

void MiniportWaveStream::RenderStep(uint8_t* chunk, ULONG bytes) {
    const ULONG align = format_.Format.nBlockAlign;
    const GainRatio* gains =
        miniport_->volume_control_.load(std::memory_order_relaxed) ? gains_ : nullptr;
    ULONG done = 0;
    while (done < bytes) {
        if (conv_count_ > conv_offset_) {
            ULONG n = conv_count_ - conv_offset_;
            if (n > bytes - done) n = bytes - done;
            miniport_->MixInto(chunk + done, conv_buf_ + conv_offset_, n);
            conv_offset_ += n;
            done += n;
            if (conv_offset_ == conv_count_) conv_offset_ = conv_count_ = 0;
            continue;
        }
        if (frame_size_ != 0) {
            if (frame_filled_ == frame_size_) {
                ConvertResult r =
                    converter_.Convert(frame_, frame_size_, gains, conv_buf_, conv_capacity_);
                conv_count_ = r.Produced;
                conv_offset_ = 0;
                if (r.Consumed) frame_size_ = frame_filled_ = 0;
                if (!r.Consumed && !r.Produced) break;
            } else {
                ULONG got = CopyFromMappings(frame_ + frame_filled_, frame_size_ - frame_filled_);
                frame_filled_ += got;
                if (!got) break;
            }
            continue;
        }
        MappingRecord* m = FirstMapping();
        ULONG avail = m ? m->bytes - m->used : 0;
        if (avail >= 1 && avail < align) {
            frame_size_ = align;
            frame_filled_ = CopyFromMappings(frame_, frame_size_);
            if (!frame_filled_) break;
            continue;
        }
        ULONG whole = avail - avail % align;
        ConvertResult r = converter_.Convert(m ? m->address + m->used : nullptr, whole, gains,
                                             conv_buf_, conv_capacity_);
        conv_count_ = r.Produced;
        conv_offset_ = 0;
        if (m) {
            m->used += r.Consumed;
            if (m->used == m->bytes) RetireMapping(m);
        }
        if (!r.Consumed && !r.Produced) break;
    }
}

void MiniportWaveStream::CaptureStep(uint8_t* chunk, ULONG bytes) {
    const ULONG align = format_.Format.nBlockAlign;
    ULONG done = 0;
    for (;;) {
        if (frame_size_ != 0) {
            ULONG wrote = CopyToMappings(frame_ + frame_filled_, frame_size_ - frame_filled_);
            frame_filled_ += wrote;
            if (!wrote) break;
            if (frame_filled_ == frame_size_) frame_size_ = frame_filled_ = 0;
            continue;
        }
        if (conv_count_ > conv_offset_) {
            MappingRecord* m = FirstMapping();
            ULONG space = m ? m->bytes - m->used : 0;
            ULONG take = conv_count_ - conv_offset_;
            if (take > space) take = space;
            if (take == 0) break;
            if (take < align) {
                std::memcpy(frame_, conv_buf_ + conv_offset_, align);
                frame_size_ = align;
                frame_filled_ = 0;
                conv_offset_ += align;
            } else {
                take -= take % align;
                std::memcpy(m->address + m->used, conv_buf_ + conv_offset_, take);
                m->used += take;
                conv_offset_ += take;
                if (m->used == m->bytes) RetireMapping(m);
            }
            if (conv_offset_ >= conv_count_) conv_offset_ = conv_count_ = 0;
            continue;
        }
        if (done >= bytes) break;
        ConvertResult r =
            converter_.Convert(chunk + done, bytes - done, nullptr, conv_buf_, conv_capacity_);
        conv_count_ = r.Produced;
        conv_offset_ = 0;
        done += r.Consumed;
        if (!r.Consumed && !r.Produced) break;
    }
}

}  // namespace lwcable
