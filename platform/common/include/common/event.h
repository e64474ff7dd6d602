// A Windows-style event, auto- or manual-reset: the detector's and the recorder's polling
// loops, and the Skype link waiting for its API thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class Event {
  public:
    explicit Event(bool bManualReset) : m_bManual(bManualReset) {}
    void Set() {
        std::lock_guard lock(m_mu);
        m_bSignalled = true;
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard lock(m_mu);
        m_bSignalled = false;
    }
    // Waits up to nMs (-1: without limit); 1 when signalled, 0 on time-out.
    int Wait(int nMs) {
        std::unique_lock lock(m_mu);
        auto ready = [this] { return m_bSignalled; };
        if (nMs < 0) {
            m_cv.wait(lock, ready);
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(nMs), ready)) {
            return 0;
        }
        if (!m_bManual) m_bSignalled = false;
        return 1;
    }

  private:
    const bool m_bManual;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
};

}  // namespace common
