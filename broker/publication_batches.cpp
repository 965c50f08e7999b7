/*
 * Splits a run of JSON objects into arrays handed to a callback. add measures each object, sends
 * the gathered array first if the newcomer would not fit, then appends it. finish sends the rest,
 * so without that last call the final batch would never go out.
 */
#include "publication_batches.h"

#include "json_written_size.h"
#include "message_size_limit.h"

namespace tarvex::broker {

PublicationBatches::PublicationBatches(qint64 envelopeBytes, int mostPerMessage, Publish publish)
    : room_(tarvex::max_message_bytes() - envelopeBytes),
      mostPerMessage_(mostPerMessage),
      publish_(std::move(publish))
{
}

bool PublicationBatches::add(const QJsonObject& object, qint64* objectBytes)
{
    const qint64 bytes = json_size::compact(object);
    if (objectBytes)
        *objectBytes = bytes;
    if (bytes > room_)
        return false;
    const qint64 comma = gathered_.isEmpty() ? 0 : 1;
    if (gathered_.size() >= mostPerMessage_ || gatheredBytes_ + comma + bytes > room_)
        sendGathered();
    // The comma is worked out afresh because sendGathered may just have emptied the array. With
    // room for 100 and 60 bytes gathered, an object of 40 makes 101, so it opens a new batch and
    // counts as 40.
    gatheredBytes_ += (gathered_.isEmpty() ? 0 : 1) + bytes;
    gathered_.append(object);
    return true;
}

void PublicationBatches::finish(bool evenEmpty)
{
    if (!gathered_.isEmpty() || (evenEmpty && sent_ == 0))
        sendGathered();
}

void PublicationBatches::sendGathered()
{
    publish_(gathered_);
    ++sent_;
    gathered_ = QJsonArray();
    gatheredBytes_ = 0;
}

} // namespace tarvex::broker
