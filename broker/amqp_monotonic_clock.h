#pragma once
// The clock of a connection's I/O thread: back-off delays, slices and heartbeat checks count
// in steady milliseconds, which never jump with the wall clock.
#include <QtGlobal>
#include <chrono>

namespace tarvex::broker::detail {

inline qint64 monoMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace tarvex::broker::detail
