#pragma once
// What a client is told of a command that failed: the error's own text, with every absolute
// path of the server cut to its last part (a storage fault names the database file by its
// path, and the server's folders are none of a client's business). The operator's log keeps
// the whole text, in one line, whenever something was cut. Both APIs answer an error's text
// through here. Safe on any thread.
#include <QString>
#include <exception>

namespace client_error {

// `text` with each absolute path cut to its last part (its file's name).
QString without_server_paths(const QString& text);

// The client's text for `error` (its what(), as tarvex::exception_text gives it); never empty:
// an access refusal whose text was lost says "Not authorized".
QString text_of(const std::exception_ptr& error);

} // namespace client_error
