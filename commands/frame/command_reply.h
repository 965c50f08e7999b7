#pragma once
// What a command answers, on its way to the wire: the handler's JSON document, or the compact
// text of one that the handler wrote itself (a long list, written without the document model).
// An API turns it into its bytes on the thread that made it (the pool thread that ran the
// command), so that its own thread only sends bytes. Both forms give the text QJsonDocument
// writes for the same document, byte for byte.
#include <QByteArray>
#include <QJsonDocument>

class command_reply {
public:
    // A null document: the HTTP API answers it with an empty body, the broker with {}.
    command_reply() = default;
    // A handler's document is its reply.
    command_reply(QJsonDocument document); // NOLINT: implicit by design
    // `compact`: the compact text of a JSON array or object, as QJsonDocument writes it.
    static command_reply written(QByteArray compact);

    bool isNull() const { return !written_ && document_.isNull(); }
    // QJsonDocument::toJson(): indented, with its final line feed; empty for a null reply.
    QByteArray indented() const;
    // The compact text of its array or object; "{}" for a null reply.
    QByteArray compactData() const;
    // The document, read back from the text of a written reply.
    QJsonDocument document() const;

private:
    QJsonDocument document_;
    QByteArray text_;
    bool written_ = false;
};

// What a document handler answered, as a document, for callers that read it.
inline QJsonDocument as_document(const QJsonDocument& d) { return d; }
inline QJsonDocument as_document(const command_reply& r) { return r.document(); }
