#include "command_execution.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <stdexcept>

#include "api_connection.h"
#include "api_keys.h"
#include "command_runner.h"
#include "exceptions.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "logger.h"
#include "message_size_limit.h"
#include "promise.h"
#include "reply_body.h"

namespace {

QJsonObject started_envelope(const broker_request& r, const execution_settings& s)
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("cmd_id"), r.cmd_id_text);
    envelope.insert(QStringLiteral("msg_type"), QStringLiteral("response"));
    envelope.insert(QStringLiteral("instances_num"), s.instances_num);
    envelope.insert(QStringLiteral("instance_id"), s.instance_id);
    return envelope;
}

// Sends one envelope through the connection, unless it is gone (shutdown).
class reply_sender {
public:
    reply_sender(ApiConnection& connection, QJsonObject envelope, QString sender)
        : connection_(&connection), receiver_(connection.asQObject()), envelope_(std::move(envelope)),
          sender_(std::move(sender))
    {
    }

    // The reply to a result, written where the result was made (any thread): the envelope
    // with the result's data, or the error that takes its place when it is too large.
    reply_writer result_writer() const
    {
        return [envelope = envelope_, routing_key = sender_.toLocal8Bit(),
                max_bytes = tarvex::max_message_bytes()](const command_reply& result) {
            return command_reply::sent(
                logged_reply_bytes(reply_body_of(envelope, result.compactData(), max_bytes), routing_key, max_bytes));
        };
    }

    // On the connection's thread.
    void result(const command_reply& written) const
    {
        if (receiver_)
            connection_->send_reply_bytes(written.sentBytes(), sender_);
    }

    void error(const std::exception_ptr& e) const
    {
        QJsonObject reply = envelope_;
        reply.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
        reply.insert(QStringLiteral("data"), error_text(e));
        if (receiver_)
            connection_->send_reply(reply, sender_);
    }

private:
    ApiConnection* connection_;
    QPointer<QObject> receiver_; // guards connection_: both are the same object
    QJsonObject envelope_;
    QString sender_;
};

bool is_time_out(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const tarvex::promise_timeout_error&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A result that arrives after the time-out has already been answered, or work that never
// ran because the time-out passed while it waited for the pool.
void log_if_late(const tarvex::Promise<command_reply>& work, const tarvex::Promise<command_reply>& limited,
                 const QString& msg_type, const QString& cmd_id)
{
    auto check = [work, limited, msg_type, cmd_id] {
        if (limited.error() == work.error())
            return; // the reply carried this outcome
        if (is_time_out(work.error())) {
            log_operator(_logger(), WARNING) << "rabbit_api_man: " << msg_type << " (cmd_id \"" << cmd_id
                                             << "\") not run: its time-out passed while it waited for the pool";
            return;
        }
        log_operator(_logger(), WARNING) << "rabbit_api_man: " << msg_type << " (cmd_id \"" << cmd_id
                                         << "\") finished after its time-out; its result is dropped";
    };
    work.then([check](const command_reply&) { check(); });
    work.fail_any([check](const std::exception_ptr&) {
        check();
        return command_reply();
    });
}

tarvex::pool_share share_of(const broker_request& r, const model::command& cmd, int timeout_ms)
{
    // Read before the request's fields are checked: only the first key, whatever follows it.
    const QString key = FirstApiKey(cmd.data.object().value(QStringLiteral("api_key")));
    return tarvex::fair_pool::process().share(tarvex::fair_clients::ofBrokerRequest(key, r.sender), timeout_ms,
                                              r.bytes);
}

} // namespace

QString error_text(const std::exception_ptr& e)
{
    const QString text = QString::fromStdString(tarvex::exception_text(e));
    if (!text.isEmpty())
        return text;
    try {
        std::rethrow_exception(e);
    } catch (const not_authorized&) {
        return QStringLiteral("Not authorized");
    } catch (...) {
    }
    return QStringLiteral("The command failed without a reason");
}

model::command command_for(const broker_request& r)
{
    model::command cmd;
    cmd.cmd_id = QUuid::fromString(r.cmd_id_text);
    cmd.cmd_id_text = r.cmd_id_text;
    cmd.msg_type = r.msg_type;
    cmd.sender = r.sender;
    const QString data = QStringLiteral("data");
    if (!r.request.contains(data)) {
        cmd.data = QJsonDocument(r.request);
    } else {
        const QJsonValue v = r.request.value(data);
        if (v.isObject())
            cmd.data = QJsonDocument(v.toObject());
        else if (v.isArray())
            cmd.data = QJsonDocument(v.toArray());
    }
    return cmd;
}

void execute_command(const broker_request& r, command_runner& runner, ApiConnection& connection,
                     const execution_settings& settings)
{
    if (!runner.accepts_exchange(r.request.value(QStringLiteral("exchangeName")).toString()))
        throw std::runtime_error("Access denied from current exchange");

    const reply_sender reply(connection, started_envelope(r, settings), r.sender);
    const model::command cmd = command_for(r);
    runner.charge_to(share_of(r, cmd, settings.timeout_ms));
    const tarvex::Promise<command_reply> work = runner.start_written(cmd, reply.result_writer());
    const tarvex::Promise<command_reply> limited = work.timeout(settings.timeout_ms);
    // Both on `limited` itself: it settles once, so exactly one of them runs.
    limited.then([reply](const command_reply& written) { reply.result(written); });
    limited.fail_any([reply](const std::exception_ptr& e) {
        reply.error(e);
        return command_reply();
    });
    log_if_late(work, limited, r.msg_type, r.cmd_id_text);
}
