#pragma once
// What the codec tests share: the committed binary fixtures and a main log captured in a
// temporary file, so tests can assert the exact lines a body produces.
#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "environment.h"
#include "test_env.h"

namespace codectest {

inline QByteArray fixture(const char* name)
{
    QFile f(testenv::sourceDir() + QStringLiteral("/tests/codecs/fixtures/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("missing fixture");
    return f.readAll();
}

// The main log at DEBUG in a file of its own; messages() gives the text of each line
// written since the last clear(), without timestamp, thread id and level.
class CapturedLog {
public:
    CapturedLog()
    {
        const QString ini = dir_.filePath(QStringLiteral("codecs.ini"));
        QFile f(ini);
        if (f.open(QIODevice::WriteOnly))
            f.write(QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1\nLOG_LEVEL=DEBUG\n")
                        .arg(dir_.filePath(QStringLiteral("main.log")))
                        .toUtf8());
        f.close();
        environment::init(ini, 1, 0);
    }

    void clear() { offset_ = read().size(); }

    // Each line as "<Level>: <message>", e.g. "Error: Can not parse ...".
    QStringList messages() const
    {
        QStringList out;
        const QByteArray all = read().mid(offset_);
        for (const QByteArray& raw : all.split('\n')) {
            QString line = QString::fromLatin1(raw);
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.isEmpty())
                continue;
            // "yyyy-MM-dd hh:mm:ss,zzz0x<tid> <Level> : <text>"
            const int afterStamp = line.indexOf(QLatin1Char(' '), 11);
            const QString rest = line.mid(afterStamp + 1);
            if (rest.startsWith(QLatin1String(": "))) { // INFORM lines carry no level
                out << QLatin1String("Info") + rest;
                continue;
            }
            const int levelEnd = rest.indexOf(QLatin1String(" : "));
            out << rest.left(levelEnd) + QLatin1String(": ") + rest.mid(levelEnd + 3);
        }
        return out;
    }

private:
    QByteArray read() const
    {
        QFile f(dir_.filePath(QStringLiteral("main.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    int offset_ = 0;
};

inline CapturedLog& capturedLog()
{
    static CapturedLog log;
    return log;
}

} // namespace codectest
