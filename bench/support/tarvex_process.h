#pragma once
// The real tarvex program for a benchmark: started from TARVEX_BINARY_DIR in a working
// directory of the benchmark's with the settings file the benchmark wrote there, stopped by
// SIGTERM. Independent of the tests' process fixture (no test framework in benchmarks).
#include <QProcess>
#include <QString>
#include <QStringList>

class TarvexProcess {
public:
    // `ini` is the whole settings file, written to DIR/tarvex.ini.
    TarvexProcess(const QString& dir, const QString& ini);
    ~TarvexProcess();
    TarvexProcess(const TarvexProcess&) = delete;
    TarvexProcess& operator=(const TarvexProcess&) = delete;

    // From the next start on, the program runs under this open-file limit (soft and hard, so that
    // it cannot raise it), set by prlimit; 0 leaves the benchmark's own.
    void setOpenFileLimit(int limit) { fileLimit_ = limit; }
    // From the next start on, these arguments follow the settings file's (e.g. "-i 2 -n 1").
    void setArguments(const QStringList& arguments) { arguments_ = arguments; }
    void start(); // ends the benchmark when the program cannot be started
    void stop();
    // Starts the program once, so that it makes its database's schema, and stops it once its
    // HTTP API listens (by then the schema is made); ends the benchmark when it never does.
    void makeSchema();
    qint64 pid() const { return proc_.processId(); }
    QString path(const QString& name) const { return dir_ + "/" + name; }
    // The port the HTTP API of the latest start listens on (from the main log at
    // LOG_FILE_PATH=DIR/main.log); 0 when it did not say within `timeoutMs`.
    quint16 httpPort(int timeoutMs = 60000) const;

private:
    QString dir_;
    QProcess proc_;
    int logLinesAtStart_ = 0;
    int fileLimit_ = 0;
    QStringList arguments_;
};
