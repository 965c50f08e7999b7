#pragma once
// JSON from outside, read the way Qt reads it but without Qt 5.15's leak: QJsonDocument::fromJson
// keeps the last value of an object key that repeats, and loses the memory of the earlier value
// when that value is an object or array, so a peer sending such bodies could grow our memory
// without bound. parseJson() hands Qt the text with the earlier members of every repeated key
// left out, which gives the same document Qt would build, and no leak.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <optional>

#include "json_text_fault.h"

namespace codec_json {

// True when the text, read as JSON, holds an object (at any depth) with the same key twice.
// Keys are compared as Qt compares them, after unescaping (\uXXXX included): "\u00e9" and a
// raw "é" are the same key. Where Qt's comparison has quirks (lone surrogates, zero
// characters) it errs towards "the same". One pass, no recursion. It does not validate:
// text it cannot follow as JSON (a protocol-buffer body among them) gives false and is left
// to Qt's parser, which rejects it. Only objects that are closed count, since Qt only loses
// memory when it finishes an object.
bool hasDuplicateObjectKeys(const QByteArray& json);

// The text with, in every object, only the last member of each repeated key (keys compared as
// above); the text itself when no object repeats a key or when it is no JSON this can follow.
// Nothing when an object repeats a key and the text then stops being JSON: Qt rejects such
// text anyway, and it must not see it whole.
std::optional<QByteArray> lastValueOfRepeatedKeys(const QByteArray& json);

// QJsonDocument::fromJson for text from outside: the same document, the last value of a
// repeated key winning, without the leak. Text that lastValueOfRepeatedKeys() refuses gives a
// null document and the error IllegalValue.
QJsonDocument parseJson(const QByteArray& json, QJsonParseError* error = nullptr);

// parseJson for a client's request, which is refused for its text's faults rather than read
// around them: the same document, except for what makes Qt refuse the whole text, read so that
// the request can still be answered: a number no double holds and a text value that is not
// UTF-8 read as null, a key's byte that is not UTF-8 as U+FFFD. `fault` gets the first repeated
// key, such number, text or key, where it stands (nothing when the text has none, or is no
// JSON at all).
QJsonDocument parseRequest(const QByteArray& json, QJsonParseError* error, std::optional<text_fault>* fault);

} // namespace codec_json
