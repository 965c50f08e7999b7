/*
 * Checks request values against their declared fields and returns the first fault as a text, an
 * empty text meaning none. fault_in walks the declared fields and hands each value to fault, which
 * picks the check by the value's JSON form. Array elements that are records go back through
 * fault_in, so nesting follows the declaration to any depth. number_from_query stands before this
 * path: it turns a query text into the JSON value these checks expect.
 */
#include "field_bounds.h"

#include <QJsonArray>
#include <cmath>

#include "api_key_list.h"
#include "command_params.h"
#include "json_read.h"

namespace request_fields {

namespace {

QString whole(double v)
{
    // Fixed notation without decimals: the default format would print 4294967295 as 4.29497e+09.
    return QString::number(v, 'f', 0);
}

QString real_fault(const QString& subject, const number_bound& b, const QJsonValue& value)
{
    // Equal limits, such as the default 0 and 0, mean that any finite number is accepted.
    const bool bounded = b.min < b.max;
    const double v = value.toDouble();
    if (value.isDouble() && std::isfinite(v) && (!bounded || (v >= b.min && v <= b.max)))
        return QString();
    if (!bounded)
        return QStringLiteral("%1 must be a number").arg(subject);
    return QStringLiteral("%1 must be a number from %2 to %3").arg(subject, whole(b.min), whole(b.max));
}

QString number_fault(const QString& subject, const number_bound& b, const QJsonValue& value)
{
    if (b.booleans && value.isBool())
        return QString();
    if (!b.whole)
        return real_fault(subject, b, value);
    quint32 id = 0;
    // An id written as a text is judged by the id reader alone; min and max are not applied to it,
    // and the parsed id is not used.
    if (b.id_texts && value.isString() && codec_json::readUInt32Id(value, &id))
        return QString();
    if (value.isDouble()) {
        const double v = value.toDouble();
        // 3.0 passes as whole and 3.5 does not.
        if (std::trunc(v) == v && v >= b.min && v <= b.max)
            return QString();
    }
    return QStringLiteral("%1 must be a whole number from %2 to %3%4")
        .arg(subject, whole(b.min), whole(b.max), b.booleans ? QStringLiteral(" or a boolean") : QString());
}

QString element_fault(const array_bound& b, const QJsonValue& element, const QString& subject)
{
    // A text with a text bound is judged by that bound only; the element rule is for elements of
    // other types, or for texts when no text bound is set.
    if (b.element_text && element.isString())
        return client_text::fault_of(subject, b.element_text->max_bytes, b.element_text->form, element.toString());
    if (b.element && !b.element->takes(element))
        return QStringLiteral("%1 is not %2").arg(subject, QLatin1String(b.element->wanted));
    return QString();
}

// A record is an object: one of another kind names nothing to apply.
QString record_fault(const array_bound& b, const QJsonValue& element, const QString& at)
{
    if (!element.isObject())
        return QStringLiteral("%1 must be an object").arg(at);
    // The element's place is passed on, so a fault inside the record also says which element holds
    // it.
    return fault_in(element.toObject(), b.record, at);
}

QString array_fault(const field& f, const array_bound& b, const QJsonArray& list, const QString& where)
{
    const QString subject = client_text::named(f.key, where);
    // Repeated ids count once here, so a list longer than max_elements can still pass.
    if (b.different_ids) {
        if (params::more_different_ids_than(list, b.max_elements))
            return params::too_many_ids(f.key, b.max_elements);
    } else if (list.size() > b.max_elements) {
        return QStringLiteral("%1 holds more than %2 elements").arg(subject).arg(b.max_elements);
    }
    // With no rule for elements, the count was the whole check and the list need not be walked.
    if (!b.element_text && !b.element && b.record.empty())
        return QString();
    for (int i = 0; i < list.size(); ++i) {
        // Positions count from 0, so the first element is reported as "element 0".
        const QString at = QStringLiteral("element %1 of %2").arg(i).arg(subject);
        const QJsonValue element = list.at(i);
        // A record declaration takes precedence: with one, the text bound and the element rule are
        // not consulted.
        const QString found = b.record.empty() ? element_fault(b, element, at) : record_fault(b, element, at);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

// A value given in place of a list that takes one element so (an id for a list of ids): fine
// when it is such an element, else a fault.
QString single_element_fault(const field& f, const array_bound& b, const QJsonValue& value, const QString& where)
{
    const QString subject = client_text::named(f.key, where);
    if (!b.element)
        return QStringLiteral("%1 must be an array").arg(subject);
    if (b.element->takes(value))
        return QString();
    return QStringLiteral("%1 must be %2 or an array of them").arg(subject, QLatin1String(b.element->wanted));
}

// The keys a comma-separated list's reader takes.
QJsonArray pieces_of(const QString& text)
{
    return QJsonArray::fromStringList(api_key_list(text));
}

// Decimal digits with an optional sign, fraction and exponent, as JSON writes a number (a
// plus sign and leading zeros allowed: a URL is typed by hand).
bool written_as_number(const QString& text)
{
    // i is the shared read position: each part of the number moves it forward, and the text is a
    // number only if it ends up at the end. "+007.5e2" passes; "1.", ".5" and "1e" fail for want
    // of digits.
    int i = 0;
    const int n = text.size();
    auto digits = [&] {
        const int start = i;
        // isDigit() also accepts the digits of other scripts, so the code point is limited to
        // ASCII.
        while (i < n && text.at(i).isDigit() && text.at(i).unicode() < 0x80)
            ++i;
        return i > start;
    };
    if (i < n && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
        ++i;
    if (!digits())
        return false;
    if (i < n && text.at(i) == QLatin1Char('.')) {
        ++i;
        if (!digits())
            return false;
    }
    if (i < n && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        ++i;
        if (i < n && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
            ++i;
        if (!digits())
            return false;
    }
    return i == n;
}

// A value of none of the forms of a field without a number form.
QString forms_fault(const field& f, const QString& where)
{
    const QString subject = client_text::named(f.key, where);
    if (f.text && f.array)
        return QStringLiteral("%1 must be a text or an array").arg(subject);
    return QStringLiteral("%1 must be %2").arg(subject, f.text ? QStringLiteral("a text") : QStringLiteral("an array"));
}

} // namespace

QString fault(const field& f, const QJsonValue& value, const QString& where)
{
    const bool given = !value.isUndefined() && !value.isNull();
    // A null passes this test when only required_text is set, and is refused when required_present
    // is set too.
    if (f.required_text && (given || f.required_present) && (!value.isString() || value.toString().isEmpty()))
        return QStringLiteral("%1 must be a non-empty string").arg(client_text::named(f.key, where));
    if (f.text && value.isString()) {
        QString found = client_text::fault(f.key, f.text->max_bytes, f.text->form, value.toString(), where);
        // The field's own rule runs only on a text already within its bound.
        if (found.isEmpty() && f.rule)
            found = f.rule(client_text::named(f.key, where), value.toString());
        // A comma-separated list is held to two bounds: the whole text first, then its pieces as
        // array elements.
        if (!found.isEmpty() || !f.text_is_list || !f.array)
            return found;
        return array_fault(f, *f.array, pieces_of(value.toString()), where);
    }
    if (f.array && value.isArray())
        return array_fault(f, *f.array, value.toArray(), where);
    // Null is caught here and refused as a single element unless the element rule takes it; only
    // an absent value goes on to the next test.
    if (f.array && f.array->single_element && !value.isUndefined())
        return single_element_fault(f, *f.array, value, where);
    if (f.required_present && value.isUndefined())
        return QStringLiteral("%1 is missing").arg(client_text::named(f.key, where));
    if (f.number)
        return number_fault(client_text::named(f.key, where), *f.number, value);
    if (f.only_its_forms && (given || (f.null_refused && value.isNull())))
        return forms_fault(f, where);
    // What is left is a form the field does not declare and does not forbid.
    return QString();
}

QString fault_in(const QJsonObject& object, const std::vector<field>& fields, const QString& where)
{
    for (const field& f : fields) {
        const QJsonValue value = object.value(f.key); // undefined when absent
        // Only absence skips an optional field; an explicit null is still judged, and a number
        // field refuses it.
        if (value.isUndefined() && !f.required_present)
            continue;
        const QString found = fault(f, value, where);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QJsonValue number_from_query(const number_bound& b, const QString& text)
{
    if (b.booleans && (text == QLatin1String("true") || text == QLatin1String("false")))
        return text == QLatin1String("true");
    if (!written_as_number(text))
        return text;
    bool ok = false;
    const double v = text.toDouble(&ok);
    // "1e999" has the form of a number but overflows a double, so it stays a text.
    return ok && std::isfinite(v) ? QJsonValue(v) : QJsonValue(text);
}

} // namespace request_fields
