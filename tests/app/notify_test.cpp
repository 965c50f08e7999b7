// The application object in this process, with the real composition root behind it: an
// exception that escapes a slot is logged once and the loop goes on, in the main thread and
// in a worker thread; the engine's stop slot ends the loop with status 0.
#include "application.h"
#include "environment.h"
#include "exceptions.h"
#include "tarvex_run.h"
#include "test_env.h"
#include "vantri_man.h"

#include <QThread>
#include <atomic>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(ApplicationObject, ThrowingSlotsAreLoggedAndTheStopSlotEndsTheLoop)
{
    TarvexRun files; // only for its directory and INI file; the program is this process
    const QString queue = QStringLiteral("app_notify_%1").arg(QCoreApplication::applicationPid());
    files.writeIni(files.baseIni(QStringLiteral("amq.topic"), queue));
    const QByteArray ini = files.path("tarvex.ini").toUtf8();
    // The plugin sits next to the program under test, not next to this test binary.
    {
        TarvexRun::Ini withPlugin = files.baseIni(QStringLiteral("amq.topic"), queue);
        withPlugin["DBMAN"]["PLUGIN_PATH"] = testenv::binaryDir();
        files.writeIni(withPlugin);
    }
    char arg0[] = "tarvex";
    char argC[] = "-c";
    std::string iniPath = ini.toStdString();
    char* argv[] = {arg0, argC, iniPath.data(), nullptr};
    int argc = 3;

    ApplicationWithExceptionCatchedInNotify app(argc, argv);

    QThread worker;
    QObject inWorker;
    inWorker.moveToThread(&worker);
    worker.start();

    bool mainLoopWentOn = false;
    // Set on the worker thread: QThread::wait() orders it before the check, but through Qt's own
    // locks, which the thread sanitizer does not see.
    std::atomic<bool> workerWentOn{false};
    QTimer::singleShot(0, &app, [] { throw MessageException("thrown in the main thread"); });
    QMetaObject::invokeMethod(&inWorker, [] { throw no_dev_in_db(42); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(&inWorker, [&] { workerWentOn = true; }, Qt::QueuedConnection);
    QTimer::singleShot(300, &app, [&] {
        mainLoopWentOn = true;
        // The stop command reaches the engine as a queued call by name.
        QMetaObject::invokeMethod(app.root().engine().get(), "stop_app", Qt::QueuedConnection);
    });
    QTimer::singleShot(30000, &app, [] { QCoreApplication::exit(99); }); // a stop that never comes

    const int status = ApplicationWithExceptionCatchedInNotify::exec();
    worker.quit();
    worker.wait();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(mainLoopWentOn);
    EXPECT_TRUE(workerWentOn);
    const QString log = files.mainLog();
    EXPECT_EQ(log.count(QStringLiteral(" Error : thrown in the main thread")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(" Error : ")), 2) << log.toStdString();
}

} // namespace

// This binary's own main: the application object under test is the process's only
// QCoreApplication.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
