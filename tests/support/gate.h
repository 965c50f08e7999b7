#pragma once
// A gate that worker threads wait at until the test opens it: holds pool tasks (or
// handlers) in place while the test looks at what happens meanwhile.
#include <condition_variable>
#include <mutex>

namespace testenv {

class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

} // namespace testenv
