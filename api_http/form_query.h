#pragma once
// The query of a request read as clients encode it, the way an HTML form's fields are encoded
// (application/x-www-form-urlencoded): split at every "&" (empty pieces skipped), each piece at
// its first "=" (the value holds any later "="; a piece without one is its name with the empty
// value), then, in the name and in the value, "+" is a space and "%XX" the byte of the hex
// digits XX; a "%" before anything else stays a "%". The bytes so decoded are UTF-8.
// Refused (request_refused), in the words the request reader uses for a body's keys, and the
// first in the query named: a name given twice (compared decoded, "a" and "%61" alike), and a
// name or value that is no UTF-8 once decoded (the form rules would read U+FFFD in its place,
// another key than the one sent).
#include <QByteArray>
#include <QString>
#include <map>

namespace tarvex::http {

// The query of a request target as sent: the bytes after its first "?", up to a "#".
QByteArray queryOfTarget(const QByteArray& target);

namespace helpers {
// Every name of `query` with its value, decoded.
std::map<QString, QString> parseQuery(const QByteArray& query);
} // namespace helpers

} // namespace tarvex::http
