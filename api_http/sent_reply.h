#pragma once
// The body an HTTP command reply is sent as: the indented JSON text of the handler's reply,
// bounded by what is sent (HTTP_MAX_REPLY_BYTES, reply_size::http_max_reply_bytes()) and by the
// room the server has left for it (the request's reply_room, when given). The text is measured
// before it is written, and a reply that would pass the bound is refused with the "Reply too
// large" error in its place, one that finds no room with reply_room_full, so no text above
// either is ever made. The commands' own checks count rows compact, which is never longer; this
// one counts every byte that goes, and takes the room for all the reply holds while its sent form
// is made: that form, the compact text it is made from, and a document's own form.
#include <QByteArray>

#include "command_reply.h"

class reply_room;

namespace tarvex::http {

// On the thread that made the reply (a pool thread): the bytes to send, as a sent reply; a
// small document is left as it is, its text costs the HTTP thread less (command_reply.h).
// Throws MessageException ("Reply too large ...") above the bound, reply_room_full past the room.
command_reply sentForm(const command_reply& reply, reply_room* room = nullptr);

// On the HTTP thread: the body of a reply that sentForm() gave, writing a small document's
// text here. Throws as sentForm() does.
QByteArray sentBody(const command_reply& reply, reply_room* room = nullptr);

} // namespace tarvex::http
