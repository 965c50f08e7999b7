/*
 * Drives the server program as a child process in a temporary directory and reads what it leaves
 * behind: log text, standard error, exit status and database rows. baseIni() and writeIni()
 * prepare the settings and come before start(), which launches the program with that directory as
 * its working directory. The start calls go through startAs(), which sets the process handle
 * shared by the waiting, stopping and standard error methods. SqliteFile opens a connection of its
 * own to the database and reports SQL errors as test failures.
 */
#include "tarvex_run.h"

#include "test_env.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>

TarvexRun::TarvexRun()
{
    EXPECT_TRUE(dir_.isValid());
    // TARVEX_TEST_KEEP=1 keeps the working directory (logs, database) for a look afterwards.
    if (qEnvironmentVariableIsSet("TARVEX_TEST_KEEP")) {
        dir_.setAutoRemove(false);
        fprintf(stderr, "working directory kept: %s\n", qPrintable(dir_.path()));
    }
}

TarvexRun::~TarvexRun()
{
    // The destructor body runs before the members are destroyed, so the program has stopped by the
    // time QTemporaryDir removes the files it writes to.
    if (running())
        terminate(30000);
}

qint64 TarvexRun::processId() const
{
    return proc_ ? proc_->processId() : 0;
}

QString TarvexRun::program()
{
    return testenv::binaryDir() + QStringLiteral("/tarvex");
}

TarvexRun::Ini TarvexRun::baseIni(const QString& exchange, const QString& queue) const
{
    Ini ini;
    ini["GENERAL_SETTINGS"] = {{"LOG_FILE_PATH", path("main.log")},
                               {"VANTRI_LOG_FILE_PATH", path("vantri.log")},
                               {"LOG_LEVEL", "DEBUG"},
                               // Any free port, so runs side by side never compete for one.
                               {"HTTP_PORT", "0"}};
    ini["AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()},
                            {"R_EXCHANGE", exchange},
                            {"R_QUEUE_NAME", queue},
                            {"R_QUEUE_BIND", "uplink.#"}};
    // The harness's broker has only the default virtual host; the API connection's own default
    // ("/api") would leave its publisher unconnected and every client publication an Error.
    ini["API_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"}};
    ini["SQLITE_CONNECTION"] = {{"DATABASE", path("tarvex.db3")}, {"BACKUP_FILE", path("backup.db3")}};
    return ini;
}

void TarvexRun::writeIni(const Ini& ini, const QString& name)
{
    // The exact layout matters to a test as well: setSetting() in the time lock test looks for the
    // line [GENERAL_SETTINGS] in the INI text and inserts its key after it.
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QTextStream out(&f);
    for (auto s = ini.constBegin(); s != ini.constEnd(); ++s) {
        out << '[' << s.key() << "]\n";
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k)
            out << k.key() << '=' << k.value() << '\n';
    }
}

void TarvexRun::start(const QStringList& args)
{
    startAs(program(), args);
}

void TarvexRun::startAs(const QString& command, const QStringList& args)
{
    // A new QProcess replaces the previous one, and destroying a QProcess that still runs kills
    // its program, so end an earlier run with terminate() or killHard() first. err_ is kept, so
    // standard error adds up over the runs of one object.
    proc_ = std::make_unique<QProcess>();
    proc_->setWorkingDirectory(dir());
    proc_->setProcessChannelMode(QProcess::SeparateChannels);
    proc_->setStandardOutputFile(QProcess::nullDevice());
    proc_->start(command, args);
    ASSERT_TRUE(proc_->waitForStarted(10000)) << command.toStdString();
}

int TarvexRun::runToEnd(const QStringList& args, int timeoutMs)
{
    start(args);
    if (!proc_->waitForFinished(timeoutMs)) {
        proc_->kill();
        proc_->waitForFinished();
        return -1;
    }
    collectStdErr();
    return proc_->exitStatus() == QProcess::NormalExit ? proc_->exitCode() : -1;
}

bool TarvexRun::waitForLog(const QString& text, int timeoutMs)
{
    // Polling ends early when the program exits, so a failed start does not use up the whole
    // timeout. The second look decides the result: text written just before the exit still counts
    // as found.
    return testenv::waitUntil([&] { return mainLog().contains(text) || !running(); }, timeoutMs)
        && mainLog().contains(text);
}

quint16 TarvexRun::startListening(const QString& tag, const QMap<QString, QString>& general)
{
    Ini ini = baseIni(tag + ".stations", tag + ".ul");
    // An entry in `general` replaces the default of the same key and leaves the others:
    // LOG_LEVEL=INFO changes that key while HTTP_PORT stays 0.
    for (auto it = general.begin(); it != general.end(); ++it)
        ini["GENERAL_SETTINGS"][it.key()] = it.value();
    writeIni(ini);
    start();
    const QString listening = QStringLiteral("HTTP API listening on port ");
    if (!waitForLog(listening)) {
        ADD_FAILURE() << mainLog().toStdString();
        return 0;
    }
    // With port 0 the system picks the number, so it has to be learned from the log: "HTTP API
    // listening on port 40123" yields 40123.
    return quint16(QRegularExpression(listening + QStringLiteral("(\\d+)")).match(mainLog()).captured(1).toUInt());
}

int TarvexRun::terminate(int timeoutMs)
{
    if (!proc_)
        return -1;
    // A program that has already ended gets no signal; the exit code it left is returned.
    if (proc_->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(proc_->processId()), SIGTERM);
        if (!proc_->waitForFinished(timeoutMs)) {
            proc_->kill();
            proc_->waitForFinished();
            return -1;
        }
    }
    collectStdErr();
    return proc_->exitStatus() == QProcess::NormalExit ? proc_->exitCode() : -1;
}

void TarvexRun::killHard()
{
    if (!proc_ || proc_->state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(proc_->processId()), SIGKILL);
    proc_->waitForFinished();
    err_ += proc_->readAllStandardError();
}

bool TarvexRun::running() const
{
    return proc_ && proc_->state() != QProcess::NotRunning;
}

static QString readFile(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

QString TarvexRun::mainLog() const
{
    return readFile(path("main.log"));
}

QString TarvexRun::protocolLog() const
{
    return readFile(path("vantri.log"));
}

QString TarvexRun::stdErr()
{
    if (proc_)
        collectStdErr();
    return QString::fromUtf8(err_);
}

void TarvexRun::collectStdErr()
{
    const QByteArray more = proc_->readAllStandardError();
    // readAllStandardError() empties the buffer, so `more` holds just the new part and a report is
    // echoed once, however often stdErr() is called.
    err_ += more;
    // A sanitizer's report from the program turns into a non-zero exit status; show the report
    // itself in the test's output too, not only the status.
    if (more.contains("Sanitizer") || more.contains("runtime error:"))
        fprintf(stderr, "tarvex's standard error:\n%s\n", more.constData());
}

int TarvexRun::countInLog(const QString& text) const
{
    return mainLog().count(text);
}

SqliteFile::SqliteFile(const QString& file)
{
    if (sqlite3_open(file.toUtf8().constData(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file.toStdString();
    // The server may hold a lock on the same file; a statement then retries for up to 10 seconds
    // before it fails as busy.
    sqlite3_busy_timeout(db_, 10000);
}

SqliteFile::~SqliteFile()
{
    sqlite3_close(db_);
}

void SqliteFile::exec(const QString& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (error ? error : "") << " in " << sql.toStdString();
        sqlite3_free(error);
    }
}

QStringList SqliteFile::rows(const QString& sql)
{
    QStringList out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "SQL prepare failed: " << sqlite3_errmsg(db_) << " in " << sql.toStdString();
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        QStringList cols;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // A row (1, 'adm', x'0aff') becomes "1|adm|0AFF". A NULL column gives empty text, the
            // same as an empty string does.
            if (sqlite3_column_type(st, i) == SQLITE_BLOB)
                cols << QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i))
                            .toHex()
                            .toUpper();
            else
                cols << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
        out << cols.join('|');
    }
    sqlite3_finalize(st);
    return out;
}

qint64 SqliteFile::scalar(const QString& sql)
{
    const QStringList r = rows(sql);
    // A first row "7|abc" gives 7. Text that is not a whole number gives 0, like an empty result.
    return r.isEmpty() ? 0 : r.first().section('|', 0, 0).toLongLong();
}
