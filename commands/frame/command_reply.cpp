#include "command_reply.h"

#include "json_indented_text.h"

command_reply::command_reply(QJsonDocument document) : document_(std::move(document)) {}

command_reply command_reply::written(QByteArray compact)
{
    command_reply r;
    r.text_ = std::move(compact);
    r.written_ = true;
    return r;
}

QByteArray command_reply::indented() const
{
    if (written_)
        return indentedJson(text_);
    return document_.isNull() ? QByteArray() : document_.toJson(QJsonDocument::Indented);
}

QByteArray command_reply::compactData() const
{
    if (written_)
        return text_;
    return document_.isNull() ? QByteArrayLiteral("{}") : document_.toJson(QJsonDocument::Compact);
}

QJsonDocument command_reply::document() const
{
    return written_ ? QJsonDocument::fromJson(text_) : document_;
}
