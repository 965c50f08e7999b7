/*
 * Turns a query into a command's data object one key at a time. readQuery looks up the key's
 * field, queryFormOf picks the reading from it, and queryValue converts the text. A key without a
 * field is typed by QueryShape, and one left undefined is dropped.
 */
#include "query_fields.h"

#include <QJsonArray>

#include "query_parsers.h"

namespace tarvex::http {

QueryForm queryFormOf(const request_fields::field* f)
{
    if (!f)
        return QueryForm::Shape;
    // Tested first, so a field with both a number and a text rule is read as a number.
    if (f->number)
        return QueryForm::Number;
    if (f->text) // a key list too: every reader of "api_key" splits its text (api_key_list.h)
        return QueryForm::Text;
    if (f->array)
        return f->array->record.empty() ? QueryForm::List : QueryForm::Shape;
    return QueryForm::Text;
}

QJsonValue queryValue(const request_fields::field* f, const QString& key, const QString& text)
{
    switch (queryFormOf(f)) {
    case QueryForm::Number:
        return request_fields::number_from_query(*f->number, text);
    case QueryForm::List:
        // "1,,2" gives "1", "", "2"; an empty text gives one empty piece.
        return QJsonArray::fromStringList(text.split(QLatin1Char(','), Qt::KeepEmptyParts));
    case QueryForm::Text:
        return text;
    case QueryForm::Shape:
        break;
    }
    QJsonValue typed(QJsonValue::Undefined);
    QueryShape::type(key, text, &typed);
    return typed;
}

const request_fields::field* fieldNamed(const request_fields::command_fields& fields, const QString& key)
{
    for (const request_fields::field& f : fields.members)
        if (f.key == key)
            return &f;
    return nullptr;
}

QJsonObject readQuery(const QByteArray& query, const request_fields::command_fields& fields)
{
    QJsonObject data;
    for (const auto& [key, text] : helpers::parseQuery(query)) {
        const QJsonValue value = queryValue(fieldNamed(fields, key), key, text);
        // Inserting an undefined value would remove the key from the object.
        if (!value.isUndefined())
            data.insert(key, value);
    }
    return data;
}

} // namespace tarvex::http
