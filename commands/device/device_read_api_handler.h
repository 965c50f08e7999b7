#pragma once
// "device": lists the devices the caller's keys may see. Storage selects and pages them
// (client scope, ids, equality filters, last-uplink window) or answers a count or the
// distinct types or protocols; the handler keeps this instance's shard, may clear the
// devices' station data in the engine, applies its own filters (frequency offset, working
// station, invalid parameters) and answers with device objects, estimated positions and
// live key lists filled in on request, or with ids, the count or a list of texts.
// Built per request; keeps nothing between requests; changes only its own copies, except
// for "clear", which goes to the engine. A reply that cannot fit in the reply limit is
// refused before it is built (list_reply.h); one refused for its number of rows has cleared
// nothing.
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <list>
#include <memory>

#include "client_model.h"
#include "access_rules.h"
#include "command.h"
#include "command_reply.h"
#include "command_services.h"
#include "device_list_query.h"
#include "list_reply.h"
#include "signal_payloads.h"
#include "vantri_dev_model.h"

class IDevRepository;

class DeviceReadApiHandler {
public:
    // `reply_limit`: the most bytes the written reply may take (0 for no limit), and the room
    // left for it.
    DeviceReadApiHandler(std::shared_ptr<pooled_connection> connection, std::shared_ptr<EngineApi> door,
                         Shard shard, logger& log, list_reply::bound reply_limit = list_reply::broker_limit());
    static std::shared_ptr<DeviceReadApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    // The device objects are written as text as they are made (command_reply.h); the other
    // forms are documents.
    command_reply exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

private:
    struct stored_selection {
        std::list<vantri_dev_model> devices;
        int total = 0;
        QList<QString> types;
        QList<QString> protocols;
    };

    // The most rows (devices, ids or texts) a reply of this form can hold; none for a count.
    std::optional<qint64> mostListed(device_list_query::answer form) const;
    // No row storage returns is dropped by the shard or by the handler's own filters.
    bool everyStoredRowListed(const device_list_query& q) const;
    static qint64 listedCount(const stored_selection& s, device_list_query::answer form);
    stored_selection select(IDevRepository& devices, const device_list_query& q, std::optional<qint64> most) const;
    // The steps below work on storage's list in place: a device model is large, and a page
    // may hold every device of the network.
    void keepThisShard(std::list<vantri_dev_model>& page) const;
    static QList<quint32> idsOf(const std::list<vantri_dev_model>& page);
    void clearStationData(const QList<quint32>& ids);
    static void applyOwnFilters(std::list<vantri_dev_model>& page, const device_list_query& q);
    QByteArray deviceObjects(std::list<vantri_dev_model>& kept, const device_list_query& q,
                             const QList<client_model>& scope);
    dev_params_t liveCopiesFor(const std::list<vantri_dev_model>& kept, const device_list_query& q);
    static void placeNearStations(vantri_dev_model& device, const bs_params_t& stations);
    // A device's keys are other clients' credentials: an administrator sees them all, a
    // user only those of its own that the device has.
    static QList<QString> keysShownTo(const QList<client_model>& scope, const QList<QString>& keys);

    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<EngineApi> door;
    Shard shard;
    logger& log;
    list_reply::bound reply_limit;
};
