// VantriMan: the mark up to which the station link may acknowledge its deliveries.
#include "vantri_man.h"

#include "clock.h"

void VantriMan::close_station_delivery(quint64 sequence)
{
    stored_mark.closed(sequence);
    stateStoredMarkIfDue();
}

void VantriMan::flush_for_acknowledgement()
{
    stored_mark.press();
    stateStoredMarkIfDue();
}

void VantriMan::set_station_window(int deliveries)
{
    batches.setWindow(deliveries);
}

void VantriMan::askStorageWhetherStored(const ultr& u)
{
    stored_mark.hold(u.delivery.sequence);
    emit check_if_message_is_uniq(u);
}

void VantriMan::stateStoredMarkIfDue()
{
    if (!stored_mark.hasNews())
        return;
    const qint64 now = tarvex::Clock::nowMs();
    // Without a full window the mark moves with the message batch's age, so batches keep
    // their size; a filling window moves it at once.
    if (!stored_mark.pressed() && now - stored_mark.lastStatedAtMs() <= SaveBatches::kMessageAgeMs)
        return;
    stateStoredMark(now);
}

void VantriMan::stateStoredMark(qint64 now_ms)
{
    const quint64 mark = stored_mark.markAfterFlush(uplinks->lowestQueuedSequence());
    if (!stored_mark.advances(mark))
        return;
    // The mark covers only what has left for storage.
    batches.flushAll();
    stored_mark.stated(mark, now_ms);
    emit db_confirm_stored(mark);
}
