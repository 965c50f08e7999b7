#include "sent_reply.h"

#include "exceptions.h"
#include "json_indented_text.h"
#include "reply_room.h"
#include "reply_size_limit.h"

namespace tarvex::http {

namespace {

void ensureSendable(qint64 sentBytes, reply_room* room)
{
    const qint64 max = reply_size::http_max_reply_bytes();
    if (sentBytes > max)
        throw MessageException(reply_size::too_large_to_send_text(sentBytes, max));
    if (room) // with room for the reply's head; made whole, it no longer gives way
        room->hold_whole_or_refuse(sentBytes + reply_size::kEnvelopeBytes);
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
    ensureSendable(measure.bytes, room);
    return command_reply::sent(indentedJson(compact, measure)); // with a final line feed
}

QByteArray sentBody(const command_reply& reply, reply_room* room)
{
    if (reply.isSent())
        return reply.sentBytes();
    QByteArray body = reply.indented(); // a small document: at most a few dozen values
    ensureSendable(body.size(), room);
    return body;
}

} // namespace tarvex::http
