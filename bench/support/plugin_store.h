#pragma once
// A storage instance of the real plugin on a benchmark's own file: the schema, indexes and
// connection settings the server uses, on an empty file or on a copy of a kept fixture that
// already holds `rows` messages (built once per machine, see message_fill.h).
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <memory>

class SqliteDatabaseDirect;

namespace benchfill {

struct PluginStore {
    // Fills the fixture first when it is missing (minutes for millions of rows). Row n of the
    // fixture is detected at `first_second` + n / 10 (see fillMessages).
    explicit PluginStore(qint64 rows = 0, qint64 first_second = 1700000000);
    ~PluginStore();
    PluginStore(const PluginStore&) = delete;
    PluginStore& operator=(const PluginStore&) = delete;

    QString file() const { return dir.filePath(QStringLiteral("bench.db3")); }

    QTemporaryDir dir;
    std::shared_ptr<SqliteDatabaseDirect> storage;
};

// The kept file with `rows` messages, built through the plugin on first use.
QString messagesFixture(qint64 rows, qint64 first_second);

} // namespace benchfill
