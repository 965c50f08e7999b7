#pragma once
// The API keys of a request, from the value of its "api_key": an array gives one key per
// element, anything else is read as one text split at every comma. Empty keys are dropped,
// so an empty key never resolves to a client.
#include <QJsonValue>
#include <QString>
#include <vector>

// Array elements: a string as it is, a number as its shortest decimal text, a boolean as
// "true" or "false"; null, objects and arrays give no key. A text keeps its blanks: the
// blank after a comma is the first character of the next key.
std::vector<QString> ExtractApiKeys(const QJsonValue& value);
// The first `most` of them at most: an unchecked "api_key" of any size costs no more than those.
std::vector<QString> FirstApiKeys(const QJsonValue& value, int most);

// The first key ExtractApiKeys would give, or an empty text when it gives none. Reads no
// further than that key, so a request's unchecked "api_key" of any size costs no more than
// its first key.
QString FirstApiKey(const QJsonValue& value);
