/*
 * Runs a broker command and answers it. execute_command checks the exchange, charges the work to
 * its client and starts the runner with a writer that turns the result into reply bytes where it
 * was made. The work's promise is wrapped in a time-out, and the outcome that settles it makes
 * reply_sender send either the result or an error envelope through the connection. The remaining
 * functions derive the client, reply address, command or early refusal from the same request.
 */
#include "command_execution.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <stdexcept>

#include "api_connection.h"
#include "client_identity.h"
#include "client_texts.h"
#include "client_error.h"
#include "command_runner.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "logger.h"
#include "message_size_limit.h"
#include "promise.h"
#include "reply_body.h"

namespace {

QJsonValue api_key_of(const broker_request& r)
{
    // Read before the request's fields are checked.
    const QString data = QStringLiteral("data");
    // When "data" is present only it is searched, even if it is no object: toObject() then gives
    // an empty object and the key is undefined. So {"api_key":"k"} yields "k", but adding
    // "data":[1] yields undefined.
    const QJsonValue fields = r.request.contains(data) ? r.request.value(data) : QJsonValue(r.request);
    return fields.toObject().value(QStringLiteral("api_key"));
}

client_identity::client identity_of(const broker_request& r)
{
    return client_identity::process().of(api_key_of(r));
}

// The fields that results and errors share. "data" is added when the outcome is known, and an
// error also overwrites msg_type.
QJsonObject started_envelope(const broker_request& r, const execution_settings& s)
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("cmd_id"), r.cmd_id_text);
    envelope.insert(QStringLiteral("msg_type"), QStringLiteral("response"));
    envelope.insert(QStringLiteral("instances_num"), s.instances_num);
    envelope.insert(QStringLiteral("instance_id"), s.instance_id);
    return envelope;
}

const char* const kGaveWay = "No room now: this client's replies not written to the broker yet are the most, and this "
                            "one gave way to another client's; ask again later";

// Sends one envelope through the connection, unless it is gone (shutdown).
class reply_sender {
public:
    reply_sender(ApiConnection& connection, QJsonObject envelope, QString sender,
                 std::shared_ptr<unwritten_replies::claim> room, std::shared_ptr<request_room::handed> slot)
        : connection_(&connection), receiver_(connection.asQObject()), envelope_(std::move(envelope)),
          sender_(std::move(sender)), room_(std::move(room)), slot_(std::move(slot))
    {
    }

    // The reply to a result, written where the result was made (any thread): the envelope
    // with the result's data, or the error that takes its place when it is too large or finds
    // no room.
    reply_writer result_writer() const
    {
        // Captures copies and nothing of `this`, because the writer may run on another thread and
        // after this object is gone. The shared claim is the same one that result() and error()
        // use later.
        return [envelope = envelope_, routing_key = sender_.toLocal8Bit(), max_bytes = tarvex::max_message_bytes(),
                room = room_](const command_reply& result) {
            QByteArray bytes =
                logged_reply_bytes(reply_body_of(envelope, result.compactData(), max_bytes), routing_key, max_bytes);
            // Asked only after the bytes exist, because the claim is for their final size,
            // envelope included.
            if (room)
                room->hold_or_refuse(bytes.size());
            return command_reply::sent(std::move(bytes));
        };
    }

    // On the connection's thread.
    void result(const command_reply& written) const
    {
        // Given back before the connection is checked, so a request whose connection has gone
        // still frees its client's place.
        if (slot_)
            slot_->answered();
        // The QPointer turns null when the connection object is destroyed; connection_ would then
        // dangle and must not be used.
        if (!receiver_)
            return;
        // The claim travels with the reply, and the kGaveWay error goes along ready-made to stand
        // in for a reply that has to give way.
        if (room_)
            connection_->send_held_reply(written.sentBytes(), sender_, room_, errorBytes(QString::fromLatin1(kGaveWay)));
        else
            connection_->send_reply_bytes(written.sentBytes(), sender_);
    }

    void error(const std::exception_ptr& e) const
    {
        if (slot_)
            slot_->answered();
        // An error is sent without room, so whatever the claim holds is given back first, for
        // example when the time-out wins over a result whose bytes were already made.
        if (room_)
            room_->release();
        if (receiver_)
            connection_->send_reply(errorEnvelope(client_error::text_of(e)), sender_);
    }

private:
    QJsonObject errorEnvelope(const QString& text) const
    {
        // Works on a copy: insert() replaces "response" with "error" there, while the cmd_id and
        // instance fields stay as the result would have had them.
        QJsonObject reply = envelope_;
        reply.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
        reply.insert(QStringLiteral("data"), text);
        return reply;
    }
    QByteArray errorBytes(const QString& text) const
    {
        return QJsonDocument(errorEnvelope(text)).toJson(QJsonDocument::Compact);
    }

    ApiConnection* connection_;
    QPointer<QObject> receiver_; // guards connection_: both are the same object
    QJsonObject envelope_;
    QString sender_;
    std::shared_ptr<unwritten_replies::claim> room_;
    std::shared_ptr<request_room::handed> slot_;
};

bool is_time_out(const std::exception_ptr& error)
{
    // An exception_ptr shows its type only when rethrown. A null pointer, meaning no error, throws
    // nothing and gives false, as does an exception of another type.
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
        // Equality here means the same exception object, not the same text. Both are null after a
        // result in time, and both hold the same exception when the work's own error was passed
        // on. After a time-out `limited` has an error of its own, so the two differ and a line is
        // logged.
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
    // Both outcomes need a handler, as work can finish late with a result or with an error. The
    // empty command_reply only satisfies fail_any's return type.
    work.then([check](const command_reply&) { check(); });
    work.fail_any([check](const std::exception_ptr&) {
        check();
        return command_reply();
    });
}

// The room, when given, was opened for the request's client.
tarvex::pool_share share_of(const broker_request& r, const unwritten_replies::claim* room, int timeout_ms)
{
    const client_identity::client c = identity_of(r);
    // With a room, its client name is taken over instead of being derived again, so the pool and
    // the reply room count the request for the same client.
    tarvex::pool_share share = tarvex::fair_pool::process().share(
        room ? room->client() : tarvex::fair_clients::ofBrokerRequest(c.key, r.sender), timeout_ms, r.bytes);
    share.shown = shown_client(c, QStringLiteral("sender ") + r.sender);
    return share;
}

} // namespace

QString client_of(const broker_request& r)
{
    return tarvex::fair_clients::ofBrokerRequest(identity_of(r).key, r.sender);
}

QString client_of_asking_storage(const broker_request& r)
{
    return tarvex::fair_clients::ofBrokerRequest(client_identity::process().ofAskingStorage(api_key_of(r)).key,
                                                 r.sender);
}

QString sender_of(const QJsonObject& request)
{
    const QString key = QStringLiteral("sender");
    if (!request.contains(key))
        return QStringLiteral("dravik.cmd.result");
    return request.value(key).toString();
}

QJsonObject refusal_envelope(const QJsonObject& request, const QString& text, int instances_num, int instance_id)
{
    QJsonObject envelope{{QStringLiteral("msg_type"), QStringLiteral("error")},
                         {QStringLiteral("data"), text},
                         {QStringLiteral("instances_num"), instances_num},
                         {QStringLiteral("instance_id"), instance_id}};
    // An absent or non-text cmd_id is tested as the empty text; it is echoed only if fault() has
    // nothing against it.
    const QString cmd_id = request.value(QStringLiteral("cmd_id")).toString();
    if (client_text::fault(client_text::kCmdId, cmd_id).isEmpty())
        envelope.insert(QStringLiteral("cmd_id"), cmd_id);
    return envelope;
}

model::command command_for(const broker_request& r)
{
    model::command cmd;
    // The text is kept beside the UUID because replies echo it as sent, whereas QUuid would print
    // it in lower case and with braces.
    cmd.cmd_id = QUuid::fromString(r.cmd_id_text);
    cmd.cmd_id_text = r.cmd_id_text;
    cmd.msg_type = r.msg_type;
    cmd.sender = r.sender;
    const QString data = QStringLiteral("data");
    if (!r.request.contains(data)) {
        // The handler then finds envelope fields such as "exchangeName" and "routingKey" among its
        // own.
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
                     const execution_settings& settings, std::shared_ptr<unwritten_replies::claim> room)
{
    // Comes first, so a refused request is neither charged nor started. A request without
    // "exchangeName" is checked with the empty name.
    if (!runner.accepts_exchange(r.request.value(QStringLiteral("exchangeName")).toString()))
        throw std::runtime_error("Access denied from current exchange");

    // Must precede start_written(), which launches the work under this share, and the std::move of
    // `room` below, after which room.get() would be null.
    runner.charge_to(share_of(r, room.get(), settings.timeout_ms));
    const reply_sender reply(connection, started_envelope(r, settings), r.sender, std::move(room), r.slot);
    const model::command cmd = command_for(r);
    const tarvex::Promise<command_reply> work = runner.start_written(cmd, reply.result_writer());
    // The time-out settles only `limited`; `work` keeps its own outcome, which log_if_late
    // compares with it.
    const tarvex::Promise<command_reply> limited = work.timeout(settings.timeout_ms);
    // Both on `limited` itself: it settles once, so exactly one of them runs.
    limited.then([reply](const command_reply& written) { reply.result(written); });
    // Both handlers hold copies of `reply`, since the local one is gone by the time they run. The
    // returned command_reply is a filler for the promise's type.
    limited.fail_any([reply](const std::exception_ptr& e) {
        reply.error(e);
        return command_reply();
    });
    log_if_late(work, limited, r.msg_type, r.cmd_id_text);
}
