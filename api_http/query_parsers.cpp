#include "query_parsers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "http_exception.h"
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

QJsonValue jsonOrNull(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument doc = codec_json::parseJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Null);
    if (doc.isArray())
        return doc.array();
    if (doc.isObject())
        return doc.object();
    return QJsonValue(QJsonValue::Null);
}

// `key`: where the parser puts the body (none: the body is the data), which a fault is named
// from.
QJsonDocument bodyDocument(const QByteArray& body, const QString& key = QString())
{
    if (body.isEmpty())
        return QJsonDocument();
    QJsonParseError error;
    std::optional<codec_json::text_fault> fault;
    const QJsonDocument doc = codec_json::parseRequest(body, &error, &fault);
    // Read as no body, it would run the command without its parameters and answer success.
    if (error.error == QJsonParseError::DeepNesting)
        throw http_exception(QStringLiteral("Request body nested deeper than %1 levels")
                                 .arg(codec_json::kMaxJsonDepth)
                                 .toStdString(),
                             400);
    if (fault)
        throw request_refused((key.isEmpty() ? *fault : fault->under(key)).text());
    return error.error == QJsonParseError::NoError ? doc : QJsonDocument();
}

} // namespace

namespace helpers {

std::map<QString, QString> parseQuery(const QString& query)
{
    std::map<QString, QString> pairs;
    for (const QString& piece : query.split(QLatin1Char('&'), Qt::KeepEmptyParts)) {
        const int eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0 || piece.indexOf(QLatin1Char('='), eq + 1) >= 0)
            continue;
        pairs[piece.left(eq)] = piece.mid(eq + 1);
    }
    return pairs;
}

} // namespace helpers

bool QueryShape::type(const QString& value, QJsonValue* typed)
{
    const QByteArray v = value.toUtf8();
    if (isWordList(v)) {
        *typed = jsonOrNull('[' + v + ']');
        return true;
    }
    if (isBraced(v)) {
        *typed = jsonOrNull(v);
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
    return bodyDocument(body).object();
}

QJsonArray PostBody::array(const QByteArray& body, const QString& key)
{
    return bodyDocument(body, key).array();
}

} // namespace tarvex::http
