#pragma once
// What a client is told of a command that failed, and whose fault it was: one reading of every
// failure that both APIs answer from, so a request refused over the broker reads the same text
// as over HTTP, where the kind becomes the status (reply_writer.h).
// The text is the error's own, with every absolute path of the server cut to its last part (a
// storage fault names the database file by its path, and the server's folders are none of a
// client's business). A failed statement is told as a plain sentence with the storage engine's
// reason: its statement and the markup around it stay in the server. The operator's log keeps
// the whole text, in one line, whenever the client's leaves something out. Safe on any thread.
#include <QString>
#include <exception>

namespace client_error {

// Whose fault a failure is: the first five the client's, the rest the server's.
enum class kind {
    bad_request,    // a field of the request breaks its rule
    not_authorized, // the caller may not do this, or none of its keys is stored
    not_found,      // the device, station or downlink named is not stored
    already_exists, // the id asked for is another item's
    misdirected,    // the device named is another instance's to serve (instance_rule.h)
    timed_out,      // the command outlived its time-out
    unavailable,    // no room, no radio engine or no storage taking writes for it now, or the
                    // server stops: nothing of it was done, asking later may pass
    outcome_unknown, // a write the server took whose commit storage did not confirm: read it back
    server_fault,   // anything else, storage's failures among it
};

struct answer {
    client_error::kind kind;
    QString text; // never empty
};

// The kind and the client's text of `error` (caught as std::exception_ptr on any thread).
answer answer_to(const std::exception_ptr& error);

// The client's text alone, as the broker answers it.
QString text_of(const std::exception_ptr& error);

// `text` with each absolute path cut to its last part (its file's name).
QString without_server_paths(const QString& text);

} // namespace client_error
