#include "sent_reply.h"

#include "exceptions.h"
#include "json_indented_text.h"
#include "reply_room.h"
#include "reply_size_limit.h"

namespace tarvex::http {

namespace {

// `heldBytes`: what the reply holds in memory while its sent form is made, that form included.
void ensureSendable(qint64 sentBytes, qint64 heldBytes, reply_room* room)
{
    const qint64 max = reply_size::http_max_reply_bytes();
    if (sentBytes > max)
        throw MessageException(reply_size::too_large_to_send_text(sentBytes, max));
    if (room) // with room for the reply's head; made whole, it no longer gives way
        room->hold_whole_or_refuse(heldBytes + reply_size::kEnvelopeBytes);
}

} // namespace

command_reply sentForm(const command_reply& reply, reply_room* room)
{
    if (reply.isSmall() || reply.isSent())
        return reply;
    // A handler's written reply is its compact text already; a document is written compact
    // once, then both are indented from it (the same bytes QJsonDocument writes indented).
    const QByteArray compact = reply.compactData();
    const indented_json_measure measure = measureIndentedJson(compact);
    // The compact text, and a document's own form, are held until the indented text is whole:
    // the room counts them with it, not the indented text alone.
    ensureSendable(measure.bytes, measure.bytes + compact.size() + reply.documentBytes(compact.size()), room);
    return command_reply::sent(indentedJson(compact, measure)); // with a final line feed
}

QByteArray sentBody(const command_reply& reply, reply_room* room)
{
    if (reply.isSent())
        return reply.sentBytes();
    QByteArray body = reply.indented(); // a small document: at most a few dozen values
    ensureSendable(body.size(), body.size(), room);
    return body;
}

} // namespace tarvex::http
