#pragma once
// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: every
// benchmark figure is printed beside them, since a busy machine moves every figure.
#include <QFile>
#include <QString>

inline QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2) : QStringLiteral("unknown");
}
