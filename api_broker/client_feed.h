#pragma once
// The live traffic of a command-API connection to its clients: every application uplink,
// device heartbeat and downlink status change of a device goes out once for each API key
// of the device (once as "none" when it has none), under
//   <key>.<position of the key>.ul.<hardware type>.<protocol>.<modem id>
// on the connection's exchange, so a queue bound with a client's key gets its devices'
// traffic. The body is built and serialised once per event, whatever the number of keys, and
// only when one of them makes a routing key AMQP can carry (others are counted in a line at
// most every 10 s).
// Nothing goes out in quiet mode; the secondary connection passes on only the statuses of
// the downlinks it queued itself (ids beginning with "secondary"). Replayed history goes out
// the same way under <key>.<position>.<routing key part>.<hardware type>.<protocol>.<modem id>,
// through a publisher of its own: a replay's many messages never queue ahead of the live
// traffic or of a reply. Lives in the thread of its publishers; nothing is locked.
#include <QByteArray>
#include <QString>
#include <functional>

#include "dlapp_model.h"
#include "hb_model.h"
#include "rate_limited_line.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class rabbit_man_dl;

// One routing key of a client message, its parts placed literally (a part holding "%1"
// stays as it is). `kind` is "ul" for live traffic.
QString client_routing_key(const QString& api_key, int position, const QString& kind, const QString& hw_type,
                           const QString& protocol, quint32 modem_id);

class client_feed {
public:
    client_feed(rabbit_man_dl& publisher, rabbit_man_dl& history_publisher, bool quiet, int instance_id,
                bool secondary);

    void uplink(const ultr_model& m, const vantri_dev_model& d);
    void heartbeat(const hb_model& h, const vantri_dev_model& d);
    void dl_status(const dlapp_model& r, const vantri_dev_model& d);
    // A replayed uplink, with `routing_key_part` in place of "ul". Every connection counts
    // these together and logs the count when one comes after a pause of 6 s or more.
    void history(const ultr_model& m, const vantri_dev_model& d, const QString& routing_key_part);

    // `body` once per API key of `d` under the key's routing key with `kind`.
    void publish_per_key(const QByteArray& body, const vantri_dev_model& d, const QString& kind,
                         const QString& protocol, quint32 modem_id);

private:
    static constexpr qint64 kReportMs = 10000;

    void publish_per_key(rabbit_man_dl& through, const std::function<QByteArray()>& make_body,
                         const vantri_dev_model& d, const QString& kind, const QString& protocol, quint32 modem_id);
    void reportLongRoutingKey(quint32 modem_id, int position);

    rabbit_man_dl& publisher;
    rabbit_man_dl& history_publisher;
    bool quiet;
    int instance_id;
    bool secondary;
    QString last_long_routing_key; // the latest such line, without its tail
    tarvex::RateLimitedLine long_routing_keys;
};
