#pragma once
// The replay of one "get_ul_history" request: the stored messages of the key's devices go
// out one by one through ul_out_history, with each device's live model, in chunks of 100
// devices and, inside a chunk, in pages of 1000 messages in ascending (detection time, row
// id) order, read from the storage worker one page at a time.
//
// What it keeps:
// - a page starts strictly after the last message handled (its time and row id), so nothing
//   is sent twice, however many messages share one second; a message at or before that
//   point (a repeat) is neither sent again nor counted;
// - it always ends: when the limit is used up, after the last chunk, when a page brings
//   nothing new, or when storage does not answer a page within the page time-out (a log
//   line says so); it then emits finished and deletes itself later, in its own thread;
// - exactly one page is asked for at a time, and the next only after this one has been
//   handed on, so memory holds one page whatever the size of the history;
// - between two reads it pauses 4 (administrator key) or 9 times as long as storage took
//   for the last read, so a replay leaves storage to the live traffic most of the time.
// It lives in the thread of the engine and of the API connection (the main thread): pages
// are handled there, so device models are read where the engine keeps them.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <memory>
#include <optional>

#include "entry_type.h"
#include "stored_ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class VantriMan;

// A replay's parameters, checked and read by the command.
struct history_request {
    QString api_key;
    QString protocol;               // empty: any
    QString hw_type;                // empty: any
    QString routing_key_part = QStringLiteral("ul_history");
    QList<int> ids;                 // empty: every device of the key
    QList<int> stations;            // empty: every station
    QList<EntryType> types{EntryType::ULAPP}; // never empty
    QDateTime from;
    QDateTime to;
    std::optional<int> limit = 1000; // none: no limit
};

class rabbit_api_db_requester : public QObject {
    Q_OBJECT
public:
    static constexpr int kChunkDevices = 100;
    static constexpr int kPageMessages = 1000;
    static constexpr int kPageTimeoutMs = 60000;
    static constexpr int kFirstReadDelayMs = 1;
    static constexpr int kAdminPauseFactor = 4;
    static constexpr int kUserPauseFactor = 9;

    rabbit_api_db_requester(const QUuid& request_id, history_request request, bool administrator,
                            std::shared_ptr<VantriMan> engine, QObject* parent = nullptr);

    // Selects the devices and schedules the first read; false when the replay ended at once
    // (no device, or a limit of 0), finished having been emitted.
    bool run();

    const QUuid& id() const { return request_id; }
    int replayedCount() const { return replayed; }
    // For tests: the pause before the next read, and the wait for the page asked for.
    QTimer& pauseTimer() { return pause_timer; }
    QTimer& answerTimer() { return answer_timer; }

signals:
    void request_ultr_page(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                           const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                           const QList<EntryType>& types, int limit);
    void ul_out_history(const ultr_model& message, const vantri_dev_model& dev, const QString& routing_key_prefix);
    void finished(const QUuid& request_id);

public slots:
    // Storage's answer to a page request; answers for other replays are ignored.
    void page_arrived(const QUuid& request_id, int msec, const QList<stored_ultr>& page);

private:
    struct position {
        qint64 time = 0;
        qint64 row_id = 0;
        bool operator<(const position& o) const { return time < o.time || (time == o.time && row_id < o.row_id); }
    };

    void do_next_request();
    void page_timed_out();
    int handOn(const QList<stored_ultr>& page);
    bool limitUsedUp() const { return remaining && *remaining <= 0; }
    bool moveToNextChunk();
    void scheduleNextRead(int msec);
    void end();

    std::shared_ptr<VantriMan> engine;
    history_request request;
    QUuid request_id;
    bool administrator;
    QList<int> devices;   // still to replay; the current chunk is its head
    QList<int> chunk;
    position after;       // the last message handled in this chunk
    std::optional<int> remaining;
    int asked = 0;        // the limit of the page asked for
    bool waiting = false; // a page has been asked for and not answered
    bool ended = false;
    QSet<quint32> replayed_devices;
    int replayed = 0;
    qint64 started_ms;
    QTimer pause_timer;
    QTimer answer_timer;
};
