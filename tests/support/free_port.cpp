/*
 * Tries random ports until a probe can listen on one; the probe closes on return, so nothing
 * reserves the port.
 */
#include "free_port.h"

#include <QRandomGenerator>
#include <QTcpServer>

quint16 testenv::freePort()
{
    constexpr int kFirst = 20000;
    constexpr int kEnd = 32768; // where the usual range for outgoing connections begins
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The upper bound is exclusive: 20000 to 32767.
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(kFirst, kEnd));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port))
            return port;
    }
    return 0;
}
