#pragma once
// What a command answers, on its way to the wire: the handler's JSON document, or the compact
// text of one that the handler wrote itself (a long list, written without the document model),
// and at last the bytes an API sends for it. Both JSON forms give the text QJsonDocument
// writes for the same document, byte for byte.
//
// An API turns a reply into its bytes on the thread that made it (the pool thread that ran the
// command), so that its own thread only sends bytes; except a small document, whose text
// costs its own thread less than taking over memory made on another thread does (the
// allocator frees such a block under the other thread's lock, which that thread holds while
// it writes the next reply).
#include <QByteArray>
#include <QJsonDocument>

class command_reply {
public:
    // A document of at most this many values (members, elements and the values inside them)
    // is small.
    static constexpr int kSmallValues = 64;

    // A null document: the HTTP API answers it with an empty body, the broker with {}.
    command_reply() = default;
    // A handler's document is its reply.
    command_reply(QJsonDocument document); // NOLINT: implicit by design
    // `compact`: the compact text of a JSON array or object, as QJsonDocument writes it.
    static command_reply written(QByteArray compact);
    // The bytes an API sends for a reply (its text, or the envelope around it).
    static command_reply sent(QByteArray bytes);

    bool isNull() const { return form_ == form::document && document_.isNull(); }
    // A document of at most kSmallValues values.
    bool isSmall() const;
    bool isSent() const { return form_ == form::sent; }
    const QByteArray& sentBytes() const { return text_; }

    // Of a document or a written reply:
    // QJsonDocument::toJson(): indented, with its final line feed; empty for a null reply.
    QByteArray indented() const;
    // The compact text of its array or object; "{}" for a null reply.
    QByteArray compactData() const;
    // The document, read back from the text of a written reply.
    QJsonDocument document() const;
    // What the reply holds in memory besides its compact text of `compactBytes`: a document its
    // own form, which Qt keeps in about kDocumentBytesPerCompactByte bytes for each byte it
    // writes compact (2 for a long text or a list of numbers, 5 for rows of objects: lists of
    // rows are what grow large); a written or sent reply nothing.
    qint64 documentBytes(qint64 compactBytes) const
    {
        return form_ == form::document ? kDocumentBytesPerCompactByte * compactBytes : 0;
    }
    static constexpr qint64 kDocumentBytesPerCompactByte = 4;

private:
    enum class form { document, written, sent };

    QJsonDocument document_;
    QByteArray text_;
    form form_ = form::document;
};

// What a document handler answered, as a document, for callers that read it.
inline QJsonDocument as_document(const QJsonDocument& d) { return d; }
inline QJsonDocument as_document(const command_reply& r) { return r.document(); }
