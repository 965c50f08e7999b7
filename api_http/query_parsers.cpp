#include "query_parsers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "json_duplicate_keys.h"
#include "json_top_level.h"
#include "request_refused.h"

namespace tarvex::http {

namespace {

bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One or more word characters from `pos`; advances past them.
bool wordRun(const QByteArray& v, int& pos)
{
    const int start = pos;
    while (pos < v.size() && isWordChar(v[pos]))
        ++pos;
    return pos > start;
}

// The whole value is (\w+)(,\s*\w+)+ : two or more word runs, a comma before each but the
// first, blanks allowed after a comma.
bool isWordList(const QByteArray& v)
{
    int pos = 0;
    if (!wordRun(v, pos))
        return false;
    int more = 0;
    while (pos < v.size()) {
        if (v[pos] != ',')
            return false;
        ++pos;
        while (pos < v.size() && isAsciiSpace(v[pos]))
            ++pos;
        if (!wordRun(v, pos))
            return false;
        ++more;
    }
    return more > 0;
}

// The whole value is \{.+?\} : a brace, at least one character that is no line break, a brace.
bool isBraced(const QByteArray& v)
{
    if (v.size() < 3 || v.front() != '{' || v.back() != '}')
        return false;
    for (int i = 1; i < v.size() - 1; ++i)
        if (v[i] == '\n' || v[i] == '\r')
            return false;
    return true;
}

// The whole value is [^"^'^,.*]* : none of " ^ ' , . * anywhere (the empty value included).
bool isPlain(const QByteArray& v)
{
    for (const char c : v)
        if (c == '"' || c == '^' || c == '\'' || c == ',' || c == '.' || c == '*')
            return false;
    return true;
}

// `text` as the request reader reads JSON: null when it is no JSON, refused for a fault of its
// text, named under `key`.
QJsonValue jsonOrNull(const QString& key, const QByteArray& text)
{
    QJsonParseError error;
    std::optional<codec_json::text_fault> fault;
    const QJsonDocument doc = codec_json::parseRequest(text, &error, &fault);
    if (fault)
        throw request_refused(fault->under(codec_json::named_key(key)).text());
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Null);
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

// The body read by the request reader, refused when it is no JSON or has a fault of its text.
// `key`: where the parser puts the body (none: the body is the data), which a fault is named
// from.
QJsonDocument bodyDocument(const QByteArray& body, const QString& key = QString())
{
    QJsonParseError error;
    std::optional<codec_json::text_fault> fault;
    const QJsonDocument doc = codec_json::parseRequest(body, &error, &fault);
    if (error.error == QJsonParseError::DeepNesting)
        throw request_refused(
            QStringLiteral("Request body nested deeper than %1 levels").arg(codec_json::kMaxJsonDepth));
    if (error.error != QJsonParseError::NoError)
        throw request_refused(
            QStringLiteral("Request body is no JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    if (fault)
        throw request_refused((key.isEmpty() ? *fault : fault->under(key)).text());
    return doc;
}

// What a body of records must be.
QString arrayOf(const QString& key)
{
    return QStringLiteral("a JSON array: the records of \"%1\"").arg(key);
}

} // namespace

bool QueryShape::type(const QString& key, const QString& value, QJsonValue* typed)
{
    const QByteArray v = value.toUtf8();
    if (isWordList(v)) {
        *typed = jsonOrNull(key, '[' + v + ']');
        return true;
    }
    if (isBraced(v)) {
        *typed = jsonOrNull(key, v);
        return true;
    }
    if (isPlain(v)) {
        *typed = value;
        return true;
    }
    return false;
}

QJsonObject PostBody::object(const QByteArray& body)
{
    if (body.isEmpty())
        return QJsonObject();
    const QJsonDocument doc = bodyDocument(body);
    if (!doc.isObject())
        throw request_refused(QStringLiteral("Request body must be a JSON object"));
    return doc.object();
}

QJsonArray PostBody::array(const QByteArray& body, const QString& key)
{
    if (body.isEmpty())
        throw request_refused(QStringLiteral("Request body is empty; it must be ") + arrayOf(key));
    const QJsonDocument doc = bodyDocument(body, key);
    if (!doc.isArray())
        throw request_refused(QStringLiteral("Request body must be ") + arrayOf(key));
    return doc.array();
}

} // namespace tarvex::http
