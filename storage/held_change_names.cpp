/*
 * Builds short texts that name changes by their ids. Each kind of change has one builder, used
 * both by its own public function and by ofSets, so a change reads the same whether it waits alone
 * or inside a set. ofSets first gathers the sets part by part, then joins the parts that hold
 * something. The functions share no state and work only on their arguments.
 */
#include "held_change_names.h"

#include <QStringList>
#include <set>

namespace held_change_names {

namespace {

// Keeps the container's own order: a std::set gives ascending ids without repeats, another list
// type whatever it holds.
template <class Ids>
QString joined(const Ids& ids)
{
    QStringList out;
    for (const auto& id : ids)
        out << QString::number(id);
    return out.join(QLatin1Char(','));
}

// Each part that holds something, as "<name> <items>", joined by "; ".
class Parts {
public:
    // `part` is already built when this is called, even if `any` is false, so the builders must
    // cope with empty input.
    void add(bool any, const QString& part)
    {
        if (any)
            parts_ << part;
    }
    QString text() const { return parts_.join(QStringLiteral("; ")); }

private:
    QStringList parts_;
};

QString messagesPart(const QList<ultr>& messages)
{
    // The count is of messages, the ids are of distinct modems: messages from modems 9, 4 and 9
    // give "3 messages of modem_id=4,9".
    std::set<quint32> modems;
    for (const ultr& m : messages)
        modems.insert(m.get_model().modem_id);
    return QStringLiteral("%1 messages of modem_id=%2").arg(messages.size()).arg(joined(modems));
}

QString downlinksPart(const dl_status_update_t& statuses)
{
    // Downlinks are listed one by one without merging, so a tag with two status changes appears
    // twice.
    QStringList tags;
    for (const auto& s : statuses)
        tags << QStringLiteral("%1 (modem_id=%2, status %3)")
                    .arg(s.first.tag_id)
                    .arg(s.first.modem_id)
                    .arg(static_cast<int>(s.first.status));
    return QStringLiteral("dl messages ") + tags.join(QStringLiteral(", "));
}

QString stationsPart(const QList<bs_model>& statuses)
{
    std::set<quint32> ids;
    for (const bs_model& s : statuses)
        ids.insert(s.bs_id);
    return QStringLiteral("bs statuses of bs_id=") + joined(ids);
}

QString devicesPart(const std::set<quint32>& modems)
{
    return QStringLiteral("devices modem_id=") + joined(modems);
}

std::set<quint32> modemsOf(const dev_params_t& devices)
{
    std::set<quint32> modems;
    for (auto d = devices.cbegin(); d != devices.cend(); ++d)
        modems.insert(d.key());
    return modems;
}

} // namespace

QString ofSets(const std::vector<SaveSet>& sets)
{
    QList<ultr> messages;
    dl_status_update_t downlinks;
    QList<bs_model> stations;
    // A set, so that a device found in several save sets is named once, just as it is written
    // once.
    std::set<quint32> devices;
    for (const SaveSet& s : sets) {
        messages += s.messages;
        downlinks += s.dl_statuses;
        stations += s.station_statuses;
        // Needs a name of its own: begin() and end() below must come from the same set, not from
        // two calls.
        const std::set<quint32> modems = modemsOf(s.devices);
        devices.insert(modems.begin(), modems.end());
    }
    Parts parts;
    parts.add(!messages.isEmpty(), messagesPart(messages));
    parts.add(!downlinks.isEmpty(), downlinksPart(downlinks));
    parts.add(!stations.isEmpty(), stationsPart(stations));
    parts.add(!devices.empty(), devicesPart(devices));
    return parts.text();
}

QString ofMessages(const QList<ultr>& messages)
{
    return messagesPart(messages);
}

QString ofStations(const QList<bs_model>& statuses)
{
    return stationsPart(statuses);
}

QString ofDevices(const dev_params_t& devices)
{
    return devicesPart(modemsOf(devices));
}

QString ofDownlinks(const dl_status_update_t& statuses)
{
    return downlinksPart(statuses);
}

QString ofDeletions(const QString& what, const dev_list_t& ids)
{
    return QStringLiteral("deletion of %1 %2").arg(what, joined(ids));
}

QString ofClientRelations(const dev_clients_t& devices, const dev_clients_t& stations)
{
    // Sums the relations over all keys: two keys with 3 and 1 devices add up to 4.
    int device_relations = 0;
    int station_relations = 0;
    for (const auto& d : devices)
        device_relations += d.second.size();
    for (const auto& s : stations)
        station_relations += s.second.size();
    return QStringLiteral("client relations of %1 API keys (%2 devices, %3 stations)")
        .arg(devices.size())
        .arg(device_relations)
        .arg(station_relations);
}

} // namespace held_change_names
