// One running instance per user: the newest start wins. A local socket under
// $XDG_RUNTIME_DIR names the running instance; a new one asks it to end,
// waits until it has, and takes the name over. No window system is needed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace desktop {

class SingleInstance {
  public:
    // Ends the running instance of `name` (waiting at most `limit` for it) and
    // takes its place. `on_replaced` runs on a thread of its own when a newer
    // instance asks this one to end; this process is expected to exit soon.
    // An error with the reason when the name cannot be taken.
    static common::Result<std::unique_ptr<SingleInstance>> Take(std::string_view name,
                                                                std::function<void()> on_replaced,
                                                                std::chrono::milliseconds limit);
    // Gives the name up; a newer instance waiting for this one goes on now.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when an older instance was running and has ended.
    bool replaced_older() const { return replaced_older_; }
    const std::string& path() const { return path_; }

  private:
    SingleInstance() = default;
    void Serve();

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> waiting_;  // newer instances waiting for this one to end
    std::function<void()> on_replaced_;
    bool replaced_older_ = false;
    bool replaced_ = false;
    std::thread server_;
};

}  // namespace desktop
