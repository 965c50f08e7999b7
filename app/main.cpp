// The process entry: builds the server, runs the main event loop, and turns a failure of
// start-up (or anything that leaves the loop) into one "Critical error" line and a
// non-zero exit status, so a service manager never sees a failed start as success.
#include "application.h"

#include <QDebug>
#include <exception>

#include "environment.h"
#include "event_dispatcher.h"
#include "heap_release.h"
#include "huge_page_heap.h"
#include "logger.h"

namespace {

void report_critical(const QString& text)
{
    const QString line = QStringLiteral("Critical error: %1").arg(text);
    // Before the settings object exists there is no main log; the debug output (standard
    // error) carries the line alone then.
    if (environment::instance())
        log_operator(_logger(), ERROR) << line;
    qDebug().noquote() << line;
}

} // namespace

int main(int argc, char* argv[])
{
    restart_with_huge_page_heap(argv);
    use_qt_event_dispatcher();
    try {
        int status = 0;
        {
            ApplicationWithExceptionCatchedInNotify app(argc, argv);
            status = ApplicationWithExceptionCatchedInNotify::exec();
            // The stop's own status: whether storage took every change before it ended.
            const int stop_status = app.root().finish();
            if (status == 0)
                status = stop_status;
        }
        return status;
    } catch (const std::exception& e) {
        report_critical(QString::fromLocal8Bit(e.what()));
        return 1;
    } catch (...) {
        report_critical(QStringLiteral("catched unknown exception"));
        return 1;
    }
}
