/*
 * Holds the process-wide body limit in one process_limit, which starts at the default.
 */
#include "message_size_limit.h"

#include "process_limit.h"

namespace tarvex {

namespace {
process_limit g_max_message_bytes{kDefaultMaxMessageBytes};
} // namespace

qint64 max_message_bytes()
{
    return g_max_message_bytes.get();
}

void set_max_message_bytes(qint64 bytes)
{
    g_max_message_bytes.set(bytes);
}

} // namespace tarvex
