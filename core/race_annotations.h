#pragma once
// Tells the thread checker about an order it cannot see: a hand-over whose lock lives in code
// the checker does not watch (Qt's event queue and its thread pool are guarded by Qt's own
// futexes). In a ThreadSanitizer build, handed_over(key) publishes everything the calling
// thread has written so far under `key`, and a thread that later calls taken_over(key) sees
// all of it, as a release and an acquire on one atomic would. In every other build both are
// empty inline functions.
//
// Only a real hand-over may be annotated: one the program already orders (the receiver runs
// after the poster's post). An annotation placed on a guess hides the race it was meant to
// explain. What a thread writes after handed_over() stays unordered, and is still reported.

#include <exception>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define TARVEX_RACE_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_RACE_CHECKER 1
#endif
#endif

#ifdef TARVEX_RACE_CHECKER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tarvex::race {

inline void handed_over([[maybe_unused]] const void* key)
{
#ifdef TARVEX_RACE_CHECKER
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void taken_over([[maybe_unused]] const void* key)
{
#ifdef TARVEX_RACE_CHECKER
    __tsan_acquire(const_cast<void*>(key));
#endif
}

// Lets go of one reference to an exception that other threads may hold too. The count of its
// references lives in the C++ runtime, which the checker does not watch, so the last owner's
// destruction of the exception would look unordered with the others' earlier reads; in a
// ThreadSanitizer build every such release goes through one lock, which orders the last one
// after the others. A plain reset in every other build.
inline void let_go_of_shared_exception(std::exception_ptr& error)
{
#ifdef TARVEX_RACE_CHECKER
    static std::mutex releases;
    const std::lock_guard<std::mutex> lock(releases);
#endif
    error = nullptr;
}

} // namespace tarvex::race
