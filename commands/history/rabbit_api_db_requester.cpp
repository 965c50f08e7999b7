/*
 * Replays stored messages as a chain of timer and signal steps instead of a blocking loop. run
 * picks the devices, the pause timer leads to ask_for_page, and page_arrived stores the answer for
 * handOnHeldPage, which emits the messages and then schedules another read, moves to the next
 * chunk or ends. Room at the publisher is checked both before asking and before handing on;
 * without it the chain stops in waitForRoom, and room_available resumes it at the same step. The
 * cursor "after" links one page to the next.
 */
#include "rabbit_api_db_requester.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "api_client_json.h"
#include "clock.h"
#include "engine_api.h"
#include "json_written_size.h"
#include "list_reply.h"
#include "logger.h"
#include "reply_size_limit.h"

namespace {

// For the log line of a replay that found no devices: the device filters and the time range,
// without the API key.
QJsonObject describe(const history_request& r)
{
    QJsonArray ids;
    for (int id : r.ids)
        ids.append(id);
    return QJsonObject{{QStringLiteral("hw_type"), r.hw_type},
                       {QStringLiteral("protocol"), r.protocol},
                       {QStringLiteral("ids"), ids},
                       {QStringLiteral("from"), r.from.toSecsSinceEpoch()},
                       {QStringLiteral("to"), r.to.toSecsSinceEpoch()}};
}

// What a replayed message ("ul_app") holds besides its device's hardware type and protocol
// and its payload, written, with room to spare.
constexpr qint64 kFixedMessageBytes = 2048;

} // namespace

// remaining is read from the member request, not from the moved-from parameter, so request must
// stay declared before it.
rabbit_api_db_requester::rabbit_api_db_requester(const QUuid& request_id_, history_request request_,
                                                 bool administrator_, std::shared_ptr<EngineApi> door_,
                                                 QObject* parent)
    : QObject(parent), door(std::move(door_)), request(std::move(request_)), request_id(request_id_),
      administrator(administrator_), remaining(request.limit), max_message_bytes(list_reply::broker_limit()),
      started_ms(tarvex::Clock::nowMs()),
      pause_timer(this), answer_timer(this), room_timer(this)
{
    // Qt must know the type before a page can cross threads in a queued signal, so this is done
    // before anyone can connect to the object.
    register_stored_ultr_meta_type();
    pause_timer.setSingleShot(true);
    answer_timer.setSingleShot(true);
    answer_timer.setInterval(kPageTimeoutMs);
    room_timer.setSingleShot(true);
    room_timer.setInterval(kRoomWaitMs);
    connect(&pause_timer, &QTimer::timeout, this, &rabbit_api_db_requester::do_next_request);
    connect(&answer_timer, &QTimer::timeout, this, &rabbit_api_db_requester::page_timed_out);
    connect(&room_timer, &QTimer::timeout, this, &rabbit_api_db_requester::room_timed_out);
}

bool rabbit_api_db_requester::run()
{
    devices = door->deviceIdsFor(request.ids, request.api_key, request.protocol, request.hw_type);
    // Ascending ids: the same request replays in the same order.
    std::sort(devices.begin(), devices.end());
    if (devices.isEmpty()) {
        log_operator(_logger(), ERROR) << QString::fromUtf8(QJsonDocument(describe(request)).toJson(QJsonDocument::Compact));
        log_operator(_logger(), ERROR) << QStringLiteral("UL history request #%1, num of ids: 0, finished.")
                                              .arg(request_id.toString());
        end();
        return false;
    }
    log_operator(_logger(), DEBUG) << QStringLiteral("UL history request #%1, num of ids: %2, num of msgs: %3")
                                          .arg(request_id.toString())
                                          .arg(devices.size())
                                          .arg(remaining ? QString::number(*remaining) : QStringLiteral("all"));
    // Without this check a limit of 0 would lead to a page request for 0 messages.
    if (limitUsedUp()) {
        end();
        return false;
    }
    // mid() stops at the end of the list, so 250 devices give chunks of 100, 100 and 50.
    chunk = devices.mid(0, kChunkDevices);
    // The position is exclusive, but row id 0 still lets in rows with a higher id in the very
    // second of "from".
    after = position{request.from.toSecsSinceEpoch(), 0};
    pause_timer.start(kFirstReadDelayMs);
    return true;
}

void rabbit_api_db_requester::do_next_request()
{
    if (ended)
        return;
    if (!hasRoom())
        return waitForRoom();
    ask_for_page();
}

void rabbit_api_db_requester::ask_for_page()
{
    // With 2500 remaining and all messages new, the pages ask for 1000, 1000 and 500. The value is
    // kept because handOnHeldPage needs it to tell a full page from a short one.
    asked = remaining ? std::min(*remaining, kPageMessages) : kPageMessages;
    // The flag and the timer are set before the emit, since a directly connected receiver could
    // answer inside it.
    waiting = true;
    answer_timer.start();
    emit request_ultr_page(request_id, chunk, request.stations, QDateTime::fromSecsSinceEpoch(after.time, Qt::UTC),
                           after.row_id, request.to, request.types, asked);
}

void rabbit_api_db_requester::page_arrived(const QUuid& id_, int msec, const QList<stored_ultr>& page)
{
    // Also drops an answer that comes after the time-out or a second answer to the same request.
    if (id_ != request_id || !waiting || ended)
        return;
    waiting = false;
    answer_timer.stop();
    // Room may have gone while storage was reading, so the page is parked first. The answer timer
    // is already stopped, and waiting for room does not count as storage being slow.
    held_page = page;
    held_msec = msec;
    if (!hasRoom())
        return waitForRoom();
    handOnHeldPage();
}

void rabbit_api_db_requester::handOnHeldPage()
{
    const QList<stored_ultr> page = std::move(*held_page);
    const int msec = held_msec;
    // A moved-from optional still has a value, and room_available tells by held_page whether a
    // page is due, so it must be reset explicitly.
    held_page.reset();

    // If nothing was new, the cursor has not moved and the same read would repeat forever; the
    // test for another page therefore needs this count.
    const int fresh = handOn(page);
    if (limitUsedUp())
        return end();
    // A full page that moved on may have more behind it; anything else ends the chunk.
    if (page.size() >= asked && fresh > 0)
        return scheduleNextRead(msec);
    if (moveToNextChunk())
        return scheduleNextRead(msec);
    end();
}

// Emits the page's new messages in order; returns how many were new (sent, or dropped for
// a device the engine no longer holds; both count against the limit).
int rabbit_api_db_requester::handOn(const QList<stored_ultr>& page)
{
    QList<quint32> modems;
    for (const stored_ultr& m : page)
        if (!modems.contains(m.message.modem_id))
            modems.append(m.message.modem_id);
    // Once per page: the live models of the page's devices.
    const dev_params_t models = door->deviceCopies(modems);

    int fresh = 0;
    for (const stored_ultr& m : page) {
        if (limitUsedUp())
            break; // storage gave more than was asked for
        const position at{m.message.time_detected.toSecsSinceEpoch(), m.row_id};
        // With the cursor at (500, 12), (500, 12) is skipped while (500, 13) and (501, 3) are new.
        // This relies on ascending order: a message out of order would be taken for a repeat.
        if (!(after < at))
            continue; // a repeat: already handled
        // The cursor and the limit advance before the device and size checks, so a dropped message
        // is not read again.
        after = at;
        ++fresh;
        if (remaining)
            --*remaining;
        const auto device = models.constFind(m.message.modem_id);
        if (device == models.cend() || !fitsOneMessage(m.message, *device))
            continue;
        replayed_devices.insert(m.message.modem_id);
        ++replayed;
        emit ul_out_history(m.message, *device, request.routing_key_part);
    }
    return fresh;
}

// Measured from the device's texts and the payload, the only parts that can grow; the
// message itself is measured, never written, only when that bound comes near the maximum.
bool rabbit_api_db_requester::fitsOneMessage(const ultr_model& message, const vantri_dev_model& device)
{
    // A maximum of 0 or less switches the check off.
    if (max_message_bytes <= 0)
        return true;
    // After one oversized message the device's later ones are dropped too, without measuring or
    // logging again.
    if (oversized_devices.contains(device.modem_id))
        return false;
    // With texts measuring 10 and 8 and a payload of 200 the bound is 2048 + 10 + 8 + 400 = 2466.
    // Exceeding the maximum here only leads to the exact measurement below.
    const qint64 bound = kFixedMessageBytes + json_size::text(device.hw_type) + json_size::text(device.protocol)
        + 2 * qint64(message.payload.size());
    if (reply_size::fits(bound, max_message_bytes))
        return true;
    const qint64 written = json_size::compact(toJson(message, device).object());
    if (reply_size::fits(written, max_message_bytes))
        return true;
    oversized_devices.insert(device.modem_id);
    log_operator(_logger(), ERROR) << QStringLiteral("UL history request #%1: messages of modem %2 not replayed: one "
                                                     "takes %3 bytes, above the maximum message size of %4 bytes")
                                          .arg(request_id.toString())
                                          .arg(device.modem_id)
                                          .arg(written)
                                          .arg(max_message_bytes);
    return false;
}

bool rabbit_api_db_requester::moveToNextChunk()
{
    // Drops the finished head: 250 devices become 150, then 50, then none.
    devices = devices.mid(chunk.size());
    if (devices.isEmpty())
        return false;
    chunk = devices.mid(0, kChunkDevices);
    // Each chunk covers the whole time range again, so the cursor goes back to the start;
    // otherwise older messages of the new devices would be skipped. The remaining limit carries
    // over.
    after = position{request.from.toSecsSinceEpoch(), 0};
    return true;
}

void rabbit_api_db_requester::scheduleNextRead(int msec)
{
    const int factor = administrator ? kAdminPauseFactor : kUserPauseFactor;
    // A read of 200 ms is followed by a pause of 800 ms for an administrator and 1800 ms for
    // others.
    pause_timer.start(std::max(0, msec) * factor);
}

void rabbit_api_db_requester::waitForRoom()
{
    // The timer starts only on entering the wait. When room_available finds the room taken again,
    // the time already waited still counts.
    if (!waiting_for_room) {
        waiting_for_room = true;
        room_timer.start();
    }
    // Asked again on each call. An outlet that sets has_room must set watch_room too, as calling
    // an empty std::function throws.
    out.watch_room();
}

void rabbit_api_db_requester::room_available()
{
    if (!waiting_for_room || ended)
        return;
    if (!hasRoom())
        return waitForRoom(); // taken again in the meantime
    // Cleared before going on, so that the next wait starts its timer afresh.
    waiting_for_room = false;
    room_timer.stop();
    // A held page means the wait began after a read; otherwise it began before one.
    if (held_page)
        handOnHeldPage();
    else
        ask_for_page();
}

void rabbit_api_db_requester::room_timed_out()
{
    if (!waiting_for_room || ended)
        return;
    log_operator(_logger(), ERROR) << QStringLiteral("UL history request #%1: the publisher took nothing for %2 ms, "
                                                     "replay ended after %3 messages")
                                          .arg(request_id.toString())
                                          .arg(kRoomWaitMs)
                                          .arg(replayed);
    end();
}

void rabbit_api_db_requester::page_timed_out()
{
    if (!waiting || ended)
        return;
    // Makes page_arrived ignore the answer should it still come.
    waiting = false;
    log_operator(_logger(), ERROR) << QStringLiteral("UL history request #%1: storage did not answer a page within %2 ms, "
                                                     "replay ended after %3 messages")
                                          .arg(request_id.toString())
                                          .arg(kPageTimeoutMs)
                                          .arg(replayed);
    end();
}

void rabbit_api_db_requester::end()
{
    if (ended)
        return;
    // Set before finished is emitted, so a slot that calls back into the replay finds it ended.
    ended = true;
    pause_timer.stop();
    answer_timer.stop();
    room_timer.stop();
    held_page.reset();
    const double seconds = static_cast<double>(tarvex::Clock::nowMs() - started_ms) / 1000.0;
    // arg() fills the lowest number first, so the seconds go to %3 and the message count to %4,
    // although %4 stands earlier in the text.
    log_operator(_logger(), DEBUG)
        << QStringLiteral("UL history request#%1 finished, total ids=%2, total msgs=%4, total elapsed time=%3 sec")
               .arg(request_id.toString())
               .arg(replayed_devices.size())
               .arg(seconds, 0, 'g', 6)
               .arg(replayed);
    emit finished(request_id);
    // Deletion waits for the event loop because run or handOnHeldPage may still be executing on
    // this object.
    deleteLater();
}
