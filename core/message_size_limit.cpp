#include "message_size_limit.h"

#include <atomic>

namespace tarvex {

namespace {
std::atomic<qint64> g_max_message_bytes{kDefaultMaxMessageBytes};
} // namespace

qint64 max_message_bytes()
{
    return g_max_message_bytes.load(std::memory_order_relaxed);
}

void set_max_message_bytes(qint64 bytes)
{
    g_max_message_bytes.store(bytes > 0 ? bytes : kDefaultMaxMessageBytes, std::memory_order_relaxed);
}

} // namespace tarvex
