#pragma once
// How a connection that found a file locked by another connection of this process learns, at
// once, that the lock is gone. A commit holds its files for a few milliseconds; a reader behind
// it (or a commit behind readers) that slept a fixed time would wake long after the lock was
// free, and the commands' reads would need storage to rest longer between commits to get
// through at all.
// The file layer counts every lowering of a lock (released()); the busy handler waits for the
// count to move past the one its thread saw when it last tried a lock, then tries again. The
// wait is bounded, so a lock held by another process is still tried at the old pace. Any lock
// lowered in the process ends a wait, so a waiter may try more often than it used to: how long
// it keeps trying is a time, never a number of tries.
#include <chrono>

namespace lock_releases {

// The file layer: this thread is about to try a lock.
void tryingLock();
// The file layer: a connection lowered its lock on a file; waiters try again.
void released();
// The busy handler: waits until a lock was lowered since this thread last tried one, at most
// `bound`. Returns at once when one was lowered meanwhile.
void waitAfterTry(std::chrono::microseconds bound);

} // namespace lock_releases
