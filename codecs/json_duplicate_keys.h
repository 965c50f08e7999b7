#pragma once
// Guard in front of QJsonDocument::fromJson for bodies from outside: Qt 5.15 leaks the earlier
// value of an object key that repeats with an object or array value, so a peer sending such
// bodies could grow our memory without bound. Bodies with a repeated key are dropped before
// Qt's parser sees them.
#include <QByteArray>

namespace codec_json {

// True when the text, read as JSON, holds an object (at any depth) with the same key twice.
// Keys are compared as Qt compares them, after unescaping (\uXXXX included): "\u00e9" and a
// raw "é" are the same key. Where Qt's comparison has quirks (lone surrogates, zero
// characters) it errs towards "the same". One pass, no recursion. It does not validate:
// text it cannot follow as JSON (a protocol-buffer body among them) gives false and is left
// to Qt's parser, which rejects it. Only objects that are closed count, since Qt only loses
// memory when it finishes an object.
bool hasDuplicateObjectKeys(const QByteArray& json);

} // namespace codec_json
