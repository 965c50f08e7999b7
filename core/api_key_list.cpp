/*
 * Splits comma-joined key texts, either whole or only as far as the first key.
 */
#include "api_key_list.h"

QStringList api_key_pieces(const QString& text)
{
    return text.split(QLatin1Char(','), Qt::KeepEmptyParts);
}

QStringList api_key_list(const QString& text)
{
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString first_api_key(const QString& text)
{
    int from = 0;
    while (from < text.size() && text.at(from) == QLatin1Char(','))
        ++from;
    if (from == text.size())
        return QString();
    // For ",,a,b" the loop stops at 2 and the next comma is at 3, giving "a"; with no later comma,
    // length -1 takes the rest.
    const int comma = text.indexOf(QLatin1Char(','), from);
    return text.mid(from, comma < 0 ? -1 : comma - from);
}
