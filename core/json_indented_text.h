#pragma once
// Qt's indented JSON text (QJsonDocument::toJson() of an object or array: four blanks a level,
// ": " after a key, each member and element on its own line, an empty container as its opening
// bracket, a line break and its closing bracket, a final line feed) made from the compact text
// Qt writes for the same document, byte for byte, in one pass over the bytes. Numbers and
// strings read the same in both forms, so a reply written once in its compact form serves
// both APIs without a document model. Pure; any thread.
#include <QByteArray>

// `compact`: a compact text as QJsonDocument::toJson(QJsonDocument::Compact) or
// JsonObjectText writes it (no blank outside strings).
QByteArray indentedJson(const QByteArray& compact);


// What indentedJson(compact) writes, counted in one pass without writing it: a reply is
// measured against its bound before its indented text exists.
struct indented_json_measure {
    qint64 bytes = 0;
    qint64 depth = 0; // the deepest level
};
indented_json_measure measureIndentedJson(const QByteArray& compact);

// indentedJson(compact) written into room made once from its measure, instead of room grown
// (to twice what it held) as the text is written.
QByteArray indentedJson(const QByteArray& compact, const indented_json_measure& measure);
