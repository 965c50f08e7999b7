#pragma once
// One run of the real tarvex program for a process-level test: a temporary working
// directory with its own INI file, SQLite files and log files, the real storage plugin next
// to the program, and the harness's broker. Start, watch the main log, stop by signal.
#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class TarvexRun {
public:
    // Sections of the INI file: section name -> (key -> value). The defaults written by
    // baseIni() point the station link at `exchange` on the harness's broker, the storage at
    // files in the working directory, and both logs at files there.
    using Ini = QMap<QString, QMap<QString, QString>>;

    TarvexRun();
    ~TarvexRun();

    static QString program();
    Ini baseIni(const QString& exchange, const QString& queue) const;
    void writeIni(const Ini& ini, const QString& name = QStringLiteral("tarvex.ini"));

    // Starts the program in the working directory with `args`.
    void start(const QStringList& args = {});
    // Starts `command` there instead: the program under another name, or a launcher of it.
    void startAs(const QString& command, const QStringList& args);
    // Runs it to its end (for runs that fail at start-up); returns the exit code.
    int runToEnd(const QStringList& args, int timeoutMs = 30000);
    // Waits until the main log holds `text`.
    bool waitForLog(const QString& text, int timeoutMs = 20000);
    // Starts with baseIni(`tag`…) and these GENERAL_SETTINGS; returns the HTTP API's port from
    // the program's own line once it listens (0, with a test failure, when it does not).
    quint16 startListening(const QString& tag, const QMap<QString, QString>& general = {});
    // SIGTERM, then waits; returns the exit code (-1 when it crashed or hung).
    int terminate(int timeoutMs = 30000);
    // SIGKILL: ends it the way a crash would, with nothing written on the way out.
    void killHard();
    bool running() const;
    qint64 processId() const;

    QString dir() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString mainLog() const;
    QString protocolLog() const;
    QString stdErr();
    int countInLog(const QString& text) const;

private:
    void collectStdErr();

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> proc_;
    QByteArray err_;
};

// A small SQLite reader/writer for the server's database file (the test's own connection).
class SqliteFile {
public:
    explicit SqliteFile(const QString& file);
    ~SqliteFile();
    // Runs statements; fails the test on an error.
    void exec(const QString& sql);
    // First column of the first row as an integer (0 when no row).
    qint64 scalar(const QString& sql);
    // Every row, columns joined by '|'.
    QStringList rows(const QString& sql);

private:
    struct sqlite3* db_ = nullptr;
};
