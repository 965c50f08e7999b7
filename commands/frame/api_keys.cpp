/*
 * Turns the "api_key" value of a request into a list of non-empty keys, in request order and with
 * duplicates kept. Arrays go element by element through key_of_element, and other values are read
 * as comma-separated text. The three readers differ in how far they read.
 */
#include "api_keys.h"

#include <QJsonArray>
#include <QLocale>
#include <QStringList>

#include "api_key_list.h"

namespace {

QString key_of_element(const QJsonValue& element)
{
    switch (element.type()) {
    case QJsonValue::String:
        return element.toString();
    case QJsonValue::Double:
        return QString::number(element.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::Bool:
        return element.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

} // namespace

std::vector<QString> ExtractApiKeys(const QJsonValue& value)
{
    std::vector<QString> keys;
    auto add = [&keys](const QString& key) {
        if (!key.isEmpty())
            keys.push_back(key);
    };
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            add(key_of_element(element));
        return keys;
    }
    for (const QString& key : api_key_list(value.toString()))
        keys.push_back(key);
    return keys;
}

std::vector<QString> FirstApiKeys(const QJsonValue& value, int most)
{
    std::vector<QString> keys;
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            if (int(keys.size()) >= most)
                break;
            const QString key = key_of_element(element);
            if (!key.isEmpty())
                keys.push_back(key);
        }
        return keys;
    }
    // toString gives an empty text for a bare number or boolean, so it yields no key here, though
    // the same value inside an array does.
    const QString text = value.toString();
    // For "a,,b", from goes 0, 2, 3, 5: "a" is kept, the empty piece at 2 is skipped, "b" runs to
    // the end, and 5 is past the size of 4.
    for (int from = 0; from <= text.size() && int(keys.size()) < most;) {
        int comma = text.indexOf(QLatin1Char(','), from);
        if (comma < 0)
            comma = text.size();
        if (comma > from)
            keys.push_back(text.mid(from, comma - from));
        from = comma + 1;
    }
    return keys;
}

QString FirstApiKey(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            const QString key = key_of_element(element);
            if (!key.isEmpty())
                return key;
        }
        return QString();
    }
    return first_api_key(value.toString());
}
