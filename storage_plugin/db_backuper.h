#pragma once
// Online backup of a storage instance's main database. The copy goes into a temporary
// file beside the target, up to 2000 pages per timer tick (every 100 ms, in the thread of
// the parent given to start()), and is renamed over the target only when complete: a
// failed or abandoned copy leaves the previous backup as it was.
//
// After completion every further tick reports finished() again, after a failure error()
// again, until the owner releases the backuper (it may do so from inside a callback).
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include <sqlite3.h>

#include "idb_backuper.h"

class database;

class SqliteDbBackuper : public IDBBackuper {
public:
    // Prepares the copy; throws db_general_error_impl ("can non initialize db updater")
    // when the temporary file cannot be opened or the engine refuses the copy.
    SqliteDbBackuper(std::shared_ptr<database> db, const QString& file_name);
    ~SqliteDbBackuper() override;

    void start(QObject* parent, std::function<void()> finished, std::function<void(QString)> error,
               std::function<void(int, int)> progress) override;

    // One step of the copy: what the timer runs on every tick.
    void step();

    static const int pages_per_step = 2000;
    static const int interval_ms = 100;

    const QString& temporary_file() const { return temp_name; }

private:
    void complete();
    void fail(const QString& text);
    void drop_target();
    void stop_timer();

    std::shared_ptr<database> db;
    QString file_name;
    QString temp_name;
    std::shared_ptr<sqlite3> target;
    std::shared_ptr<sqlite3_backup> backup;
    QPointer<QTimer> timer;
    std::function<void()> finished;
    std::function<void(QString)> error;
    std::function<void(int, int)> progress;
    bool done = false;
    bool failed = false;
    QString failure;
};
