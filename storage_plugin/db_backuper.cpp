#include "db_backuper.h"

#include "database.h"
#include "exceptions.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cerrno>

namespace {

QString temporary_name_for(const QString& file_name)
{
    static std::atomic<int> counter{0};
    return QStringLiteral("%1.%2-%3.tmp")
        .arg(file_name, QString::number(QCoreApplication::applicationPid()), QString::number(++counter));
}

} // namespace

SqliteDbBackuper::SqliteDbBackuper(std::shared_ptr<database> source, const QString& name)
    : db(std::move(source)), file_name(name), temp_name(temporary_name_for(name))
{
    QFile::remove(temp_name);
    const std::string temp = temp_name.toStdString();
    database::create_private_file(temp);
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(temp.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        target.reset(handle, [](sqlite3* h) { sqlite3_close(h); });
        if (sqlite3_backup* b = sqlite3_backup_init(handle, "main", db->handle, "main"))
            backup.reset(b, [](sqlite3_backup* p) { sqlite3_backup_finish(p); });
    } else if (handle) {
        sqlite3_close(handle);
    }
    if (!backup) {
        target.reset();
        QFile::remove(temp_name);
        throw db_general_error(QStringLiteral("can non initialize db updater"), QStringLiteral(""));
    }
}

SqliteDbBackuper::~SqliteDbBackuper()
{
    stop_timer();
    finished = nullptr;
    error = nullptr;
    progress = nullptr;
    drop_target();
    if (!done)
        QFile::remove(temp_name); // the previous backup stays
}

void SqliteDbBackuper::stop_timer()
{
    if (!timer)
        return;
    timer->stop();
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
    // This may run inside the timer's own timeout; let its thread delete it afterwards.
    timer->deleteLater();
    timer = nullptr;
}

void SqliteDbBackuper::drop_target()
{
    backup.reset(); // finish the copy before closing its target
    target.reset();
}

void SqliteDbBackuper::start(QObject* parent, std::function<void()> on_finished,
                             std::function<void(QString)> on_error, std::function<void(int, int)> on_progress)
{
    stop_timer();
    auto* t = new QTimer(parent);
    t->setInterval(interval_ms);
    QObject::connect(t, &QTimer::timeout, t, [this] { step(); });
    timer = t;
    finished = std::move(on_finished);
    error = std::move(on_error);
    progress = std::move(on_progress);
    t->start();
}

void SqliteDbBackuper::step()
{
    // Callbacks go last and are called through copies: the owner may release this
    // backuper from inside them.
    if (done) {
        if (auto cb = finished)
            cb();
        return;
    }
    if (failed) {
        if (auto cb = error)
            cb(failure);
        return;
    }
    // A source file moved away since: its connection reads nothing more (a hot-journal check
    // there would take the journal of the file now at its path for its own).
    int moved = 0;
    if (sqlite3_file_control(db->handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        fail(QStringLiteral("the database file was moved, removed or replaced while it was copied"));
        return;
    }
    const int rc = sqlite3_backup_step(backup.get(), pages_per_step);
    switch (rc) {
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED: {
        const int remaining = sqlite3_backup_remaining(backup.get());
        const int total = sqlite3_backup_pagecount(backup.get());
        if (auto cb = progress)
            cb(remaining, total);
        return;
    }
    case SQLITE_DONE:
        complete();
        return;
    default:
        fail(QString::fromUtf8(sqlite3_errmsg(target.get())));
        return;
    }
}

void SqliteDbBackuper::complete()
{
    drop_target(); // finish the copy and close the temporary file before it takes the target's place
    if (std::rename(temp_name.toLocal8Bit().constData(), file_name.toLocal8Bit().constData()) != 0) {
        fail(QStringLiteral("cannot replace %1: %2").arg(file_name, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    done = true;
    if (auto cb = finished)
        cb();
}

void SqliteDbBackuper::fail(const QString& text)
{
    failed = true;
    failure = text;
    drop_target();
    QFile::remove(temp_name);
    if (auto cb = error)
        cb(failure);
}
