#pragma once
// The body an HTTP command reply is sent as: the indented JSON text of the handler's reply,
// bounded by what is sent (HTTP_MAX_REPLY_BYTES, reply_size::http_max_reply_bytes()). The text
// is measured before it is written, and a reply that would pass the bound is refused with the
// "Reply too large" error in its place, so no text above the bound is ever made. The commands'
// own checks count rows compact, which is never longer; this one counts every byte that goes.
#include <QByteArray>

#include "command_reply.h"

namespace tarvex::http {

// On the thread that made the reply (a pool thread): the bytes to send, as a sent reply; a
// small document is left as it is, its text costs the HTTP thread less (command_reply.h).
// Throws MessageException ("Reply too large ...") above the bound.
command_reply sentForm(const command_reply& reply);

// On the HTTP thread: the body of a reply that sentForm() gave, writing a small document's
// text here. Throws MessageException ("Reply too large ...") above the bound.
QByteArray sentBody(const command_reply& reply);

} // namespace tarvex::http
