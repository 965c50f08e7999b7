#pragma once
// One API command, the common input of every command handler of both APIs.
// Copies share their texts and document and detach on write.
#include <QJsonDocument>
#include <QMetaType>
#include <QString>
#include <QUuid>

namespace model {

struct command {
    QUuid cmd_id;          // given by the caller, echoed in the reply
    QString msg_type;      // command name
    QString sender;        // reply routing key of the caller (broker API)
    QJsonDocument data;    // the command's parameters
    QString cmd_id_text;   // "cmd_id" exactly as the caller wrote it (broker API), for forwarding
};

} // namespace model

Q_DECLARE_METATYPE(model::command)
