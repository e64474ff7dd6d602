// Waiting for a condition with a deadline, so tests wait for events instead of fixed times.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed; true when it held. The condition is
// checked once more at the deadline, so a slow machine never loses a last-moment success.
template <typename Pred>
[[nodiscard]] bool WaitUntil(Pred&& done, std::chrono::milliseconds limit = 20s,
                             std::chrono::milliseconds poll = 5ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return static_cast<bool>(done());
}

// Waits until `file` contains `text`.
[[nodiscard]] bool WaitForText(const std::filesystem::path& file, std::string_view text,
                               std::chrono::milliseconds limit = 60s);

}  // namespace testsupport
