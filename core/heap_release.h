#pragma once
// Gives the memory of large replies back to the system once they are gone. glibc keeps what a
// thread freed in its arena for the next allocation, and raises the size it maps blocks apart
// from as large blocks are freed: a server that made a few hundred megabytes of replies for
// clients that left would hold them for good. So once replies of kTrimAfterBytes in all have
// been let go, the free pages inside the arenas (the rows and texts they were made from) go
// back: malloc_trim on a thread of its own, at most once every kTrimGapMs, never on the thread
// that let them go. let_go is cheap and safe on any thread, under any lock.
// glibc's own thresholds stay as they are: a fixed size to map blocks apart from made every
// large buffer of the station road a mapping of its own, mapped and unmapped again each time,
// and halved its rate.
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvex {

class heap_release {
public:
    static constexpr qint64 kTrimAfterBytes = 16 * 1024 * 1024;
    static constexpr qint64 kTrimGapMs = 1000;
    // Smaller replies are not counted: their making leaves too little to give back.
    static constexpr qint64 kLargeReplyBytes = 64 * 1024;

    // The one of the process.
    static heap_release& process();

    ~heap_release();
    // A reply of `bytes` has left memory (written out, dropped, or refused as it was made).
    void let_go(qint64 bytes);
    // How many times the free pages were given back, for tests and logs.
    int trims() const { return trims_.load(); }

private:
    heap_release() = default;
    void run();

    std::atomic<qint64> let_go_{0}; // since the last trim
    std::atomic<int> trims_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // under mutex_
    bool started_ = false;  // under mutex_
    std::thread thread_;
};

} // namespace tarvex
