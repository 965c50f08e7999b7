/*
 * Turns one device event into broker messages. The public methods decide whether the event goes
 * out and choose its publisher, kind, protocol and a function that makes the body; the private
 * publish_per_key then builds, measures and publishes under one routing key per API key. Because
 * the body is passed as a function, an event that is not sent costs no serialising. Keys that are
 * too long end in reportLongRoutingKey, which feeds a rate-limited log line.
 */
#include "client_feed.h"

#include <QJsonDocument>
#include <QStringBuilder>

#include "amqp_short_string.h"
#include "api_client_json.h"
#include "clock.h"
#include "logger.h"
#include "rabbit_man_dl.h"

namespace {

// AMQP carries a routing key in a short string; a longer one would break the publisher's
// connection instead of being refused alone.
constexpr int kMaxRoutingKeyBytes = kAmqpShortStringMaxBytes;

const QString kLive = QStringLiteral("ul");

QByteArray compact(const QJsonDocument& doc)
{
    return doc.toJson(QJsonDocument::Compact);
}

} // namespace

QString client_routing_key(const QString& api_key, int position, const QString& kind, const QString& hw_type,
                           const QString& protocol, quint32 modem_id)
{
    // One allocation: this runs for every key of every uplink.
    const QChar dot('.');
    // Key "abc", position 0, kind "ul", type "T", protocol "p" and modem 7 give "abc.0.ul.T.p.7".
    return api_key % dot % QString::number(position) % dot % kind % dot % hw_type % dot % protocol % dot
        % QString::number(modem_id);
}

client_feed::client_feed(rabbit_man_dl& publisher, rabbit_man_dl& history_publisher, bool quiet, int instance_id,
                         bool secondary)
    : publisher(publisher), history_publisher(history_publisher), quiet(quiet), instance_id(instance_id),
      secondary(secondary), long_routing_keys(kReportMs, [this](qint64 n) {
          // The callback reads the text when a line is due, so it shows the latest case. The
          // string is declared before long_routing_keys in the class, so it is constructed earlier
          // and destroyed later than the object whose callback uses it.
          log_operator(_logger(), ERROR) << last_long_routing_key << long_routing_keys.tail(n);
      })
{
}

void client_feed::uplink(const ultr_model& m, const vantri_dev_model& d)
{
    if (quiet)
        return;
    // The lambda borrows m and d by reference, which holds because publish_per_key calls it before
    // returning and does not keep it.
    publish_per_key(publisher, [&] { return toJsonText(m, d); }, d, kLive, uplink_protocol(m, d), m.modem_id);
}

void client_feed::heartbeat(const hb_model& h, const vantri_dev_model& d)
{
    if (quiet)
        return;
    publish_per_key(publisher, [&] { return toJsonText(h, d); }, d, kLive, heartbeat_protocol(d), h.modem_id);
}

void client_feed::dl_status(const dlapp_model& r, const vantri_dev_model& d)
{
    if (quiet)
        return;
    // The comparison is case-sensitive: tag "secondary-12" passes, "Secondary-12" does not.
    if (secondary && !r.tag_id.startsWith(QLatin1String("secondary")))
        return;
    publish_per_key(
        publisher, [&] { return compact(QJsonDocument(dl_status_json(r, d, instance_id))); }, d, kLive,
        dl_status_protocol(r, d), r.modem_id);
}

void client_feed::history(const ultr_model& m, const vantri_dev_model& d, const QString& routing_key_part)
{
    // Shared by every connection; touched on the main thread only.
    static qint64 published = 0;
    static qint64 last_publish_ms = tarvex::Clock::nowMs();
    constexpr qint64 kQuietPauseMs = 6000;
    const qint64 now = tarvex::Clock::nowMs();
    // Checked before this message is added, so the line covers the finished burst only. With 40
    // counted and the last one at 1000 ms, a call at 7000 ms logs 40 and restarts from 0, while
    // one at 6999 ms goes on adding.
    if (published != 0 && now - last_publish_ms >= kQuietPauseMs) {
        log_operator(_logger(), DEBUG) << QStringLiteral("%1 messages published to ul_history last time").arg(published);
        published = 0;
    }
    if (quiet)
        return;
    publish_per_key(history_publisher, [&] { return toJsonText(m, d); }, d, routing_key_part, uplink_protocol(m, d),
                    m.modem_id);
    // Counted by key: a device with three keys adds 3, one without keys adds 1 for its "none"
    // message.
    published += d.apikeys.isEmpty() ? 1 : d.apikeys.size();
    last_publish_ms = now;
}

void client_feed::publish_per_key(const QByteArray& body, const vantri_dev_model& d, const QString& kind,
                                  const QString& protocol, quint32 modem_id)
{
    publish_per_key(publisher, [&body] { return body; }, d, kind, protocol, modem_id);
}

void client_feed::publish_per_key(rabbit_man_dl& through, const std::function<QByteArray()>& make_body,
                                  const vantri_dev_model& d, const QString& kind, const QString& protocol,
                                  quint32 modem_id)
{
    // The body is made once, and only when a key can carry it: a device whose names make
    // every key too long costs a line now and then, not a body per message.
    QByteArray body;
    bool made = false;
    auto publish = [&](const QString& key, int position) {
        // Encoded before measuring, since the limit is in bytes and a non-ASCII character may take
        // several.
        const QByteArray routing_key = client_routing_key(key, position, kind, d.hw_type, protocol, modem_id).toLocal8Bit();
        // Skips this key only; the loop goes on with the device's other keys.
        if (routing_key.size() > kMaxRoutingKeyBytes)
            return reportLongRoutingKey(modem_id, position);
        // A flag rather than a test for an empty body, so that even an empty body is made once.
        if (!made) {
            body = make_body();
            made = true;
        }
        through.publish_string(body, routing_key);
    };
    if (d.apikeys.isEmpty()) {
        publish(QStringLiteral("none"), 0);
        return;
    }
    for (int i = 0; i < d.apikeys.size(); ++i)
        publish(d.apikeys.at(i), i);
}

void client_feed::reportLongRoutingKey(quint32 modem_id, int position)
{
    // Set before event(), whose callback may log it. It gives the key's position, which finds the
    // key without writing it to the log.
    last_long_routing_key = QStringLiteral("rabbit_api_man: message of modem %1 for key position %2 not published: "
                                           "routing key longer than %3 bytes")
                                .arg(modem_id)
                                .arg(position)
                                .arg(kMaxRoutingKeyBytes);
    long_routing_keys.event();
}
