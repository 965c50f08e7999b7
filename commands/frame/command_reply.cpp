/*
 * Holds one answer as a JSON document or as bytes marked written or sent, and converts it on
 * request. The form decides whether document_ or text_ counts, so each conversion tests it first;
 * bytes are taken over as given, without a check that they are JSON.
 */
#include "command_reply.h"

#include <QJsonArray>
#include <QJsonObject>

#include "json_indented_text.h"

namespace {

// Counts the values of `v` into `budget`; false once the budget is spent, without walking on.
bool withinBudget(const QJsonValue& v, int& budget);

template <class Container>
bool containerWithinBudget(const Container& c, int& budget)
{
    for (auto it = c.begin(); it != c.end(); ++it)
        if (!withinBudget(*it, budget))
            return false;
    return true;
}

bool withinBudget(const QJsonValue& v, int& budget)
{
    // A container costs one before its contents do: below the outermost array, [1,[2,3]] costs
    // four.
    if (--budget < 0)
        return false;
    if (v.isArray())
        return containerWithinBudget(v.toArray(), budget);
    if (v.isObject())
        return containerWithinBudget(v.toObject(), budget);
    return true;
}

} // namespace

command_reply::command_reply(QJsonDocument document) : document_(std::move(document)) {}

command_reply command_reply::written(QByteArray compact)
{
    command_reply r;
    r.text_ = std::move(compact);
    r.form_ = form::written;
    return r;
}

command_reply command_reply::sent(QByteArray bytes)
{
    command_reply r;
    r.text_ = std::move(bytes);
    r.form_ = form::sent;
    return r;
}

bool command_reply::isSmall() const
{
    if (form_ != form::document)
        return false;
    int budget = kSmallValues;
    // The outermost container is not counted, so 64 numbers in an array are small and 65 are not.
    // A null document reads as an empty object and is small.
    if (document_.isArray())
        return containerWithinBudget(document_.array(), budget);
    return containerWithinBudget(document_.object(), budget);
}

QByteArray command_reply::indented() const
{
    if (form_ != form::document)
        return indentedJson(text_);
    return document_.isNull() ? QByteArray() : document_.toJson(QJsonDocument::Indented);
}

QByteArray command_reply::compactData() const
{
    if (form_ != form::document)
        return text_;
    return document_.isNull() ? QByteArrayLiteral("{}") : document_.toJson(QJsonDocument::Compact);
}

QJsonDocument command_reply::document() const
{
    // A written reply is parsed again on each call.
    return form_ != form::document ? QJsonDocument::fromJson(text_) : document_;
}
