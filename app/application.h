#pragma once
// The process's application object: parses the three command-line options, creates the
// settings object, refuses settings that must not run (required HTTP tokens without a signing
// key of the site's own), raises the open-file soft limit to the hard limit, and builds the
// composition root before the event loop runs. It is also
// the dispatch hook of every event in every thread: an exception that escapes a slot is
// logged once at Error and that thread's loop goes on; stop_application (main thread only)
// stops the server in order.
#include "tarvex.h"

#include <QCommandLineParser>
#include <QCoreApplication>

class environment;

class ApplicationWithExceptionCatchedInNotify : public QCoreApplication {
    Q_OBJECT
public:
    // Builds the whole server. A bad command line ends the process with status 1 inside;
    // every start-up failure leaves as an exception (the settings object may already be
    // installed, so the caller can still write to the main log).
    ApplicationWithExceptionCatchedInNotify(int& argc, char** argv);
    ~ApplicationWithExceptionCatchedInNotify() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Stops the worker threads and quits the main loop: the end of stop_application and
    // of a termination signal.
    void stopServer();

    TARVEX& root() { return tarvex; }

private:
    bool configCmdLineOptions();
    environment* initSettings();
    void watchTerminationSignals();

    QCommandLineParser parser;
    environment* env = nullptr; // not owned: the process-wide settings object
    TARVEX tarvex;              // built last, destroyed first
};
