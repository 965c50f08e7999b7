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
//   for the last read, so a replay leaves storage to the live traffic most of the time;
// - paced by its publisher (pace_by): a page is asked for, and handed on, only while the
//   publisher has room, so the messages waiting to be written stay bounded however long the
//   history, and nothing is handed to a publisher that lost its connection (the replay waits
//   for it instead); a publisher without room for kRoomWaitMs ends the replay with a log line.
// - a message that could not be published (its device's texts and payload make it larger
//   than the largest message) is measured before it is built, not handed on, and counted
//   like one sent; one log line per device says so.
// It lives in the thread of the engine and of the API connection (the main thread): pages
// are handled there, so device models are read where the engine keeps them.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "entry_type.h"
#include "stored_ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class EngineApi;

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
    static constexpr int kRoomWaitMs = 600000;

    // What the replay needs of the publisher its messages go through: whether it takes more
    // now, and a way to be told (room_available) once it does.
    struct outlet {
        std::function<bool()> has_room;
        std::function<void()> watch_room;
    };

    rabbit_api_db_requester(const QUuid& request_id, history_request request, bool administrator,
                            std::shared_ptr<EngineApi> door, QObject* parent = nullptr);

    // Selects the devices and schedules the first read; false when the replay ended at once
    // (no device, or a limit of 0), finished having been emitted.
    bool run();
    // Before run(). Without an outlet the replay is not paced (a publisher that never fills).
    void pace_by(outlet publisher) { out = std::move(publisher); }
    // Before run(): the largest message the replay hands on (0: no limit); by default one
    // broker message.
    void limit_message_size(qint64 max_bytes) { max_message_bytes = max_bytes; }

    const QUuid& id() const { return request_id; }
    int replayedCount() const { return replayed; }
    // For tests: the pause before the next read, and the wait for the page asked for.
    QTimer& pauseTimer() { return pause_timer; }
    QTimer& answerTimer() { return answer_timer; }
    QTimer& roomTimer() { return room_timer; }

signals:
    void request_ultr_page(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                           const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                           const QList<EntryType>& types, int limit);
    void ul_out_history(const ultr_model& message, const vantri_dev_model& dev, const QString& routing_key_prefix);
    void finished(const QUuid& request_id);

public slots:
    // Storage's answer to a page request; answers for other replays are ignored.
    void page_arrived(const QUuid& request_id, int msec, const QList<stored_ultr>& page);
    // The outlet has room again.
    void room_available();

private:
    struct position {
        qint64 time = 0;
        qint64 row_id = 0;
        bool operator<(const position& o) const { return time < o.time || (time == o.time && row_id < o.row_id); }
    };

    void do_next_request();
    void ask_for_page();
    void page_timed_out();
    void room_timed_out();
    bool hasRoom() const { return !out.has_room || out.has_room(); }
    void waitForRoom();
    void handOnHeldPage();
    int handOn(const QList<stored_ultr>& page);
    bool fitsOneMessage(const ultr_model& message, const vantri_dev_model& device);
    bool limitUsedUp() const { return remaining && *remaining <= 0; }
    bool moveToNextChunk();
    void scheduleNextRead(int msec);
    void end();

    std::shared_ptr<EngineApi> door;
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
    outlet out;
    bool waiting_for_room = false;
    std::optional<QList<stored_ultr>> held_page; // arrived while the outlet had no room
    int held_msec = 0;
    QSet<quint32> replayed_devices;
    qint64 max_message_bytes;
    QSet<quint32> oversized_devices; // whose messages cannot be published
    int replayed = 0;
    qint64 started_ms;
    QTimer pause_timer;
    QTimer answer_timer;
    QTimer room_timer;
};
