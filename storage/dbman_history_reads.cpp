// The storage worker's history pages for replays. Like every read of the worker, a page
// that storage fails is read again later; the replay decides how long it waits.
#include "dbman.h"

#include <QElapsedTimer>
#include <vector>

#include "idatabase.h"
#include "iultr_repository.h"
#include "logger.h"

// Asks for a single page after the position after_time/after_row_id and answers with
// ultr_page_from_db under the same request_id. The worker keeps no paging state, so the same
// arguments can be asked again at any time. A page with no rows is still emitted; a failed read
// emits nothing until a later try succeeds.
void DBMan::request_ultr_page(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                              const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                              const QList<EntryType>& types, int limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QList<stored_ultr> page;
    try {
        const std::vector<stored_ultr> found = storage->CreateUltrRepository(adminScope())
                                                   ->GetMessagesAfter(after_time, after_row_id, to,
                                                                      std::vector<int>(ids.cbegin(), ids.cend()),
                                                                      std::vector<int>(stations.cbegin(), stations.cend()),
                                                                      std::vector<EntryType>(types.cbegin(), types.cend()),
                                                                      limit);
        page.reserve(static_cast<int>(found.size()));
        for (const stored_ultr& m : found)
            page.append(m);
    } catch (const std::exception& e) {
        // The [=] copies the ids, stations, times and types, not the references to them, so the
        // later try does not depend on what the caller still holds.
        retryLater(QStringLiteral("Reading history page id#%1").arg(request_id.toString()), e,
                   [=] { request_ultr_page(request_id, ids, stations, after_time, after_row_id, to, types, limit); });
        return;
    }
    // Taken before the emit, and from a timer started anew on each try, so the receiver gets the
    // time of the successful read without the waits between tries.
    const int msec = static_cast<int>(elapsed.elapsed());
    emit ultr_page_from_db(request_id, msec, page);
    log_operator(_logger(), DEBUG) << QStringLiteral("Read %1 history messages for id#%2 of %3 ids after %4/%5 for ")
                                          .arg(page.size())
                                          .arg(request_id.toString())
                                          .arg(ids.size())
                                          .arg(after_time.toSecsSinceEpoch())
                                          .arg(after_row_id)
                                   << msec << "ms";
}
