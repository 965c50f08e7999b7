/*
 * Turns per-modem statistics and device views into the JSON station report. One StationReport
 * object serves one run: it lists the devices, reads the options, drops devices outside the
 * criteria, attaches the rest to serving stations and then sums up whatever is left in stats. The
 * steps share that map, so their order matters: each removal narrows what later steps count, and
 * the JSON is built last from the accumulated sums. Sorting and attaching both pick stations
 * through ServingStations, which feeds compact records to the full device model's tests.
 */
#include "station_report.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <limits>

#include "clock.h"
#include "command_params.h"
#include "phy.h"

namespace {

// The sort looks back one day whatever the report's period is; attaching uses windowMinutes of the
// period instead.
constexpr quint32 kSortWindowMinutes = 1440;
constexpr qint64 kNoDlSuccessSecs = 172800;   // no successful downlink for two days
constexpr qint64 kRecentDlFailureSecs = 86400; // and a failed one within a day
constexpr float kDlAlarmSnr = 18.0f;
constexpr float kDlAlarmGain = 4.0f;
// Key in the per-type counts for modems whose hardware type is empty.
const QString kOldDevices = QStringLiteral("old_devices");

// A mean or a level as JSON: the double value of the float, null when it is not a number.
QJsonValue number(float v)
{
    // JSON has no NaN or infinity, so a mean over zero modems (0/0) becomes null here.
    return std::isfinite(v) ? QJsonValue(double(v)) : QJsonValue(QJsonValue::Null);
}

// Downlink phys have no uplinks to count in the totals.
bool isUplinkPhy(qint32 phy)
{
    // Values 0 to 3 and 10 to 18 are downlink; any other value, such as 4, 9 or 19, counts as
    // uplink.
    return !((phy >= 0 && phy <= 3) || (phy >= 10 && phy <= 18));
}

// Whole seconds since `t`; a time that was never set (invalid, or the epoch that storage
// gives for "never") counts as 0 seconds ago.
qint64 secondsSince(const QDateTime& t, const QDateTime& now)
{
    // For a success time that was never set, 0 keeps the device out of the no_dl group, since 0 is
    // not above kNoDlSuccessSecs.
    if (!t.isValid() || t.toSecsSinceEpoch() <= 0)
        return 0;
    return t.secsTo(now);
}

// The recency window of the serving-station test for a period of `hours`.
quint32 windowMinutes(int hours)
{
    // Clamping before the multiplication keeps the result inside quint32: the cap is 71582788
    // hours, which gives 4294967280 minutes. 24 hours give 1440, and a negative period gives 0.
    constexpr int kMaxHours = int(std::numeric_limits<quint32>::max() / 60);
    return quint32(qBound(0, hours, kMaxHours)) * 60;
}

QJsonArray idArray(const QList<quint32>& ids)
{
    QJsonArray a;
    // Widened to qint64 so that an id above 2147483647 stays positive in the JSON.
    for (quint32 id : ids)
        a.append(qint64(id));
    return a;
}

// Holds sums of per-modem means rather than finished averages, so that attachedJson can add
// several phys together and divide once by the modem count. Each modem therefore weighs the same,
// however many uplinks it sent.
struct phy_stat {
    quint32 modems = 0;
    quint32 uplinks = 0;
    float snr_sum = 0.0f;
    float nsnr_sum = 0.0f;
    float work_bs_snr_sum = 0.0f;
    float work_bs_dl_nsnr_sum = 0.0f;
    qint32 phy = 0;

    void add(const modem_stat& s)
    {
        ++modems;
        uplinks += s.uplinks;
        snr_sum += s.aver_snr();
        nsnr_sum += s.aver_nsnr();
        work_bs_snr_sum += s.work_bs_snr;
        work_bs_dl_nsnr_sum += s.work_bs_dl_nsnr;
    }
};

// One warning group of the report.
struct modem_group {
    // The level is passed to add by the caller, which has already worked it out, and ids keeps the
    // order in which modems were added.
    quint32 modems = 0;
    quint32 uplinks = 0;
    float nsnr_sum = 0.0f;
    QList<quint32> ids;

    void add(quint32 id, const modem_stat& s, float nsnr)
    {
        ++modems;
        uplinks += s.uplinks;
        nsnr_sum += nsnr;
        ids.append(id);
    }
};

// The serving-station tests are the device model's own; a scratch model carries the two
// things they read (station data and downlink mode) for each compact record in turn.
class ServingStations {
public:
    quint32 find(const report_device& d, serving_test test, quint32 minutes, float& metric,
                 const QList<quint32>& excluded)
    {
        // Both fields are overwritten on each call, so neither carries over from the previous
        // device. Because the scratch model is shared between calls, one instance must not be used
        // from two threads at once.
        scratch.bs_data = d.bs_data;
        scratch.prot_model.dl_mode = d.dl_mode;
        return serving_station(scratch, test, minutes, metric, excluded);
    }

private:
    vantri_dev_model scratch;
};

const report_device* findDevice(const std::vector<report_device>& devices, quint32 modem_id)
{
    // Binary search, so devices must be ascending by modem id. lower_bound gives the first id not
    // below the wanted one, hence the equality check: with ids 3 and 7, a search for 5 lands on 7
    // and yields null. The pointer is valid only while the vector is unchanged.
    const auto it = std::lower_bound(devices.begin(), devices.end(), modem_id,
                                     [](const report_device& d, quint32 id) { return d.modem_id < id; });
    return it != devices.end() && it->modem_id == modem_id ? &*it : nullptr;
}

// One build_report run: its options, its working state and its steps.
class StationReport {
public:
    // Keeps references, so the input and stats must outlive the run. The two totals are copied
    // because applyParameterFilters lowers them.
    StationReport(const station_report_input& in, modem_stats& stats) : in(in), data(in.data), stats(stats)
    {
        total = in.total_uplinks;
        uniq = in.uniq_uplinks;
    }

    QJsonDocument build(const std::vector<report_device>& devices)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        listDevices(devices);
        readOptions();
        // Lowest level first, so the weakest devices take a station's places before wl_limit is
        // reached. Without the option the list keeps the order of the input. This needs test, so
        // readOptions has to come earlier.
        if (sorted)
            sort_devices_by_serving_station(list, test);
        applyParameterFilters();
        // A "whitelist" parameter wins even when stations were requested; with neither, whitelist
        // mode runs with threshold 0.
        if (!in.bs_ids.empty() && !params::present(data, QStringLiteral("whitelist")))
            attachToRequestedStations();
        else
            attachByWhitelist();
        summariseRemaining(devices);

        QJsonObject report;
        // attachedJson must run before alarmsJson, which reads the aver_snr and aver_nsnr set
        // there. A braced list is evaluated left to right, so the order of these entries
        // guarantees it.
        report.insert(QStringLiteral("BS_Total"),
                      QJsonObject{{QStringLiteral("attached"), attachedJson()},
                                  {QStringLiteral("filtered"), filteredJson()},
                                  {QStringLiteral("alarms"), alarmsJson()}});
        // Read before the warning lists are added, so the time spent on them is not included.
        report.insert(QStringLiteral("elapsed_ms"), qint64(elapsed.elapsed()));
        addWarningLists(report);
        return QJsonDocument(report);
    }

private:
    // The devices of the statistics, ascending by modem id.
    void listDevices(const std::vector<report_device>& devices)
    {
        // A modem of stats without a view here never enters list, so the filter and attachment
        // steps do not touch it; it stays in stats until summariseRemaining.
        for (const report_device& d : devices)
            if (stats.contains(d.modem_id))
                list.push_back(&d);
    }

    void readOptions()
    {
        expand = params::int_if_present(data, QStringLiteral("expand"), 0) != 0;
        by_rssi = params::int_if_present(data, QStringLiteral("by_rssi"), 0);
        by_2snr = params::int_if_present(data, QStringLiteral("by_2snr"), 0);
        sorted = params::present(data, QStringLiteral("wl_limit"));
        wl_limit = params::int_if_present(data, QStringLiteral("wl_limit"), 0);
        // Any non-zero by_rssi wins over by_2snr. The same numbers can also set a minimum level,
        // see meetsMinimum: by_rssi 1 only picks the test, while by_rssi -110 picks it and asks
        // for at least -110.
        test = by_rssi != 0 ? serving_test::rssi : by_2snr != 0 ? serving_test::two_way : serving_test::snr;
        minutes = windowMinutes(in.hours);
        for (int id : in.bs_ids)
            requested.insert(quint32(id));
    }

    bool failsCriteria(const report_device& d) const
    {
        // A criterion that was not given is not tested, and one mismatch is enough to fail. "type"
        // and "protocol" are compared as JSON values, so the kind of value must match too: the
        // text "2" does not equal the number 2.
        const auto given = [this](const char* key) { return params::present(data, QLatin1String(key)); };
        const auto text = [this](const char* key) { return params::text_or(data, QLatin1String(key)); };
        return (given("type") && data.value(QLatin1String("type")) != QJsonValue(d.hw_type))
            || (given("protocol") && data.value(QLatin1String("protocol")) != QJsonValue(d.protocol))
            || (given("dl_phy") && phy_from_name(text("dl_phy")) != d.dl_phy)
            || (given("ul_phy") && phy_from_name(text("ul_phy")) != d.ul_phy)
            || (given("mode") && vantri_mode_from_str(text("mode")) != d.dl_mode);
    }

    // A device outside the criteria leaves the report and its uplinks leave the counts.
    void applyParameterFilters()
    {
        std::vector<const report_device*> kept;
        for (const report_device* d : list) {
            if (!failsCriteria(*d)) {
                kept.push_back(d);
                continue;
            }
            // s refers into stats, so both counts are taken off before remove destroys the entry.
            // The entry exists because listDevices took only modems found in stats.
            const modem_stat& s = stats[d->modem_id];
            uniq -= int(s.uniq_uplinks);
            total -= int(s.uplinks);
            stats.remove(d->modem_id);
        }
        list.swap(kept);
    }

    // A minimum level asked for by "by_rssi" (negative) or "by_2snr" (above 1). A device
    // without a serving station has no level, so it meets no such minimum.
    bool meetsMinimum(quint32 station, float metric) const
    {
        // Values outside these ranges set no minimum: by_2snr 1 only selects the two-way test,
        // while by_2snr 15 also rejects a metric of 14.9 and accepts 15.
        const bool rssiMinimum = by_rssi < 0;
        const bool twoWayMinimum = by_2snr > 1;
        if (!rssiMinimum && !twoWayMinimum)
            return true;
        if (station == 0)
            return false;
        return !(rssiMinimum && metric < float(by_rssi)) && !(twoWayMinimum && metric < float(by_2snr));
    }

    void copyServingLevels(const report_device& d, quint32 station, modem_stat& s) const
    {
        // The downlink times are copied before the lookup, so they are filled in even for a device
        // without an entry for the station; its two levels then stay as they were.
        s.last_success_dl_ts = d.last_success_dl_time;
        s.last_unsuccess_dl_ts = d.last_unsuccess_dl_time;
        const auto entry = d.bs_data.constFind(station);
        if (entry == d.bs_data.cend())
            return;
        s.work_bs_snr = entry->aver_snr;
        s.work_bs_dl_nsnr = entry->aver_dl_nsnr;
    }

    void filterOut(quint32 id)
    {
        // The mean has to be read before the entry is removed. Unlike applyParameterFilters, this
        // leaves total and uniq alone, so uplinks of modems filtered here remain in those counts.
        filtered_nsnr_sum += stats[id].aver_nsnr();
        stats.remove(id);
        filtered_ids.append(id);
    }

    // Station mode: each device goes to its serving station; only the requested stations
    // keep it, and a station that has "wl_limit" devices sends later ones elsewhere first.
    void attachToRequestedStations()
    {
        for (const report_device* d : list) {
            float metric = 0.0f;
            // First choice leaves out full stations. If that finds none, the search is repeated
            // without exclusions, so a device that hears only a full station still goes there,
            // beyond the limit. The metric is reset first so that nothing of the failed search
            // remains.
            quint32 station = serving.find(*d, test, minutes, metric, excluded);
            if (station == 0 && !excluded.isEmpty()) {
                metric = 0.0f;
                station = serving.find(*d, test, minutes, metric, {});
            }
            // The rejected device is counted in friends under the station that serves it, or under
            // key 0 when no station was found.
            if (!requested.contains(station) || !meetsMinimum(station, metric)) {
                filterOut(d->modem_id);
                friends[station] += 1;
                continue;
            }
            const quint32 count = ++attached[station];
            // With wl_limit 2, the second device brings the count to 2 and excludes the station,
            // so the third looks elsewhere first. If its next choice is not a requested station,
            // it is filtered out. 0 means no limit; the contains test avoids a double entry when a
            // full station gains another device.
            if (wl_limit != 0 && qint64(count) >= wl_limit && !excluded.contains(station))
                excluded.append(station);
            if (expand)
                station_modems[station].append(d->modem_id);
            copyServingLevels(*d, station, stats[d->modem_id]);
        }
    }

    // Whitelist mode: every device good enough counts under its serving station.
    void attachByWhitelist()
    {
        // Threshold 0, which is also the default, lets every device through. Otherwise the modem's
        // own mean from the statistics decides, not the metric of its serving station.
        const int threshold = params::int_if_present(data, QStringLiteral("whitelist"), 0);
        for (const report_device* d : list) {
            modem_stat& s = stats[d->modem_id];
            // filterOut removes the entry s refers to, so s must not be used after it; continue
            // sees to that.
            if (threshold != 0 && s.aver_nsnr() < float(threshold)) {
                filterOut(d->modem_id);
                continue;
            }
            float metric = 0.0f;
            // No station is excluded in this mode, and a device without a serving station is
            // counted under key 0.
            const quint32 station = serving.find(*d, test, minutes, metric, {});
            copyServingLevels(*d, station, s);
            attached[station] += 1;
        }
    }

    // Per phy, per hardware type and the warning groups, over the modems that remain.
    void summariseRemaining(const std::vector<report_device>& devices)
    {
        // Read once, so all modems are measured against the same moment.
        const QDateTime now = tarvex::Clock::nowUtc();
        const float lowSnr = float(params::int_if_present(data, QStringLiteral("snr"), 6));
        max_uls = params::int_if_present(data, QStringLiteral("max_uls"), 0);
        // Stands in for a modem that has no view, so the lines below need no null check.
        static const report_device unknown;
        for (auto it = stats.constBegin(); it != stats.constEnd(); ++it) {
            const quint32 id = it.key();
            const modem_stat& s = it.value();
            const float n = s.aver_nsnr();
            const report_device* found = findDevice(devices, id);
            const report_device& model = found ? *found : unknown;

            // Each modem is added under its last phy and again under its downlink phy. One with
            // last phy 20 and downlink phy 10 appears in both entries, but attachedJson puts only
            // phy 20 into the totals.
            per_phy[s.last_phy].add(s);
            per_phy[model.dl_phy].add(s);
            // Strictly below: with the default of 6, a mean of 5.9 is low and 6.0 is not.
            if (lowSnr > n)
                low.add(id, s, n);
            // Here the bound itself counts: with max_uls 100, a modem with 100 uplinks is in the
            // group. 0 turns the group off.
            if (max_uls != 0 && qint64(s.uplinks) >= max_uls)
                high.add(id, s, n);
            // A success 3 days ago (259200 s) with a failure an hour ago (3600 s) puts the modem
            // in no_dl; a success yesterday does not. For modems with a view, these times were
            // filled in by copyServingLevels.
            if (secondsSince(s.last_success_dl_ts, now) > kNoDlSuccessSecs
                && secondsSince(s.last_unsuccess_dl_ts, now) < kRecentDlFailureSecs)
                no_dl.add(id, s, n);
            attached_ids.append(id);
            per_type[model.hw_type.isEmpty() ? kOldDevices : model.hw_type] += 1;
        }
    }

    QJsonObject attachedJson()
    {
        QJsonObject o;
        // Hardware types and phy names first: the report's own keys win over a type that
        // happens to share one of their names.
        for (auto it = per_type.constBegin(); it != per_type.constEnd(); ++it)
            o.insert(it.key(), qint64(it.value()));
        phy_stat sum;
        for (auto it = per_phy.constBegin(); it != per_phy.constEnd(); ++it) {
            const phy_stat& p = it.value();
            // An entry exists only once a modem was added to it, so this divisor is at least 1.
            const float m = float(p.modems);
            QJsonObject entry{{QStringLiteral("modems"), qint64(p.modems)},
                              {QStringLiteral("aver_nsnr"), number(p.nsnr_sum / m)},
                              {QStringLiteral("ul_aver_nsnr_from_dev"), number(p.work_bs_snr_sum / m)},
                              {QStringLiteral("dl_aver_nsnr_from_dev"), number(p.work_bs_dl_nsnr_sum / m)}};
            if (isUplinkPhy(it.key())) {
                entry.insert(QStringLiteral("uniq_uplinks"), qint64(p.uplinks));
                sum.modems += p.modems;
                sum.uplinks += p.uplinks;
                sum.snr_sum += p.snr_sum;
                sum.nsnr_sum += p.nsnr_sum;
                sum.work_bs_snr_sum += p.work_bs_snr_sum;
                sum.work_bs_dl_nsnr_sum += p.work_bs_dl_nsnr_sum;
            }
            o.insert(station_phy_name(vantri_phy_channel_t(it.key())), entry);
        }
        // With no uplink phy at all this is 0, the means become NaN and number writes them as
        // null. The downlink alarm then stays off too, as comparisons with NaN are false.
        const float m = float(sum.modems);
        aver_snr = sum.snr_sum / m;
        aver_nsnr = sum.nsnr_sum / m;
        o.insert(QStringLiteral("modems"), qint64(sum.modems));
        o.insert(QStringLiteral("aver_snr"), number(aver_snr));
        o.insert(QStringLiteral("aver_nsnr"), number(aver_nsnr));
        o.insert(QStringLiteral("ul_aver_nsnr_from_dev"), number(sum.work_bs_snr_sum / m));
        o.insert(QStringLiteral("dl_aver_nsnr_from_dev"), number(sum.work_bs_dl_nsnr_sum / m));
        o.insert(QStringLiteral("x_ids"), idArray(attached_ids));
        // These two come from the command's input less the devices dropped by
        // applyParameterFilters; they are not sums over the phy entries.
        o.insert(QStringLiteral("uniq_uplinks"), uniq);
        o.insert(QStringLiteral("total_uplinks"), total);
        o.insert(QStringLiteral("aver_message_rate"), number(float(sum.uplinks) / m));
        o.insert(QStringLiteral("stations"), stationsJson(attached, true));
        return o;
    }

    QJsonObject stationsJson(const QMap<quint32, quint32>& counts, bool withModems) const
    {
        // Station ids become object keys as text; "bs_ids" repeats them as numbers, ascending
        // because QMap keeps its keys sorted.
        QJsonObject o;
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
            QJsonObject station{{QStringLiteral("modems"), qint64(it.value())}};
            if (withModems && expand)
                station.insert(QStringLiteral("x_ids"), idArray(station_modems.value(it.key())));
            o.insert(QString::number(it.key()), station);
        }
        o.insert(QStringLiteral("bs_ids"), idArray(counts.keys()));
        return o;
    }

    QJsonObject filteredJson() const
    {
        // An empty list gives a mean of 0 here, not null as in the attached part.
        const float mean = filtered_ids.isEmpty() ? 0.0f : filtered_nsnr_sum / float(filtered_ids.size());
        return QJsonObject{{QStringLiteral("modems"), filtered_ids.size()},
                           {QStringLiteral("aver_nsnr"), number(mean)},
                           {QStringLiteral("x_ids"), idArray(filtered_ids)},
                           {QStringLiteral("friend_stations"), stationsJson(friends, false)}};
    }

    QJsonObject alarmsJson() const
    {
        QJsonObject o;
        // Both signs are needed: a high mean SNR and little gain of the normalised mean over it.
        // Means of 20 and 22 raise the alarm (gain 2), while 20 and 25 do not (gain 5).
        if (aver_snr > kDlAlarmSnr && aver_nsnr - aver_snr < kDlAlarmGain)
            o.insert(QStringLiteral("Downlink channel probably does not work!"), true);
        if (low.modems > 0)
            o.insert(QStringLiteral("There are some modems with low snr level!"), true);
        if (max_uls != 0 && high.modems > 0)
            o.insert(QStringLiteral("There are some modems with high message rate level!"), true);
        if (no_dl.modems > 0)
            o.insert(QStringLiteral("Some modems do not have working DL!"), true);
        return o;
    }

    void addWarningLists(QJsonObject& report) const
    {
        // Empty groups are left out of the report, which also keeps the divisions below from
        // meeting 0 modems.
        if (low.modems > 0)
            report.insert(QStringLiteral("low_snr_list"),
                          QJsonObject{{QStringLiteral("modems"), qint64(low.modems)},
                                      {QStringLiteral("uniq_uplinks"), qint64(low.uplinks)},
                                      {QStringLiteral("aver_nsnr"), number(low.nsnr_sum / float(low.modems))},
                                      {QStringLiteral("x_ids"), idArray(low.ids)}});
        if (max_uls != 0 && high.modems > 0)
            report.insert(QStringLiteral("high_message_rate_list"),
                          QJsonObject{{QStringLiteral("modems"), qint64(high.modems)},
                                      {QStringLiteral("uniq_uplinks"), qint64(high.uplinks)},
                                      {QStringLiteral("aver_message_rate"),
                                       number(float(high.uplinks) / float(high.modems))},
                                      {QStringLiteral("x_ids"), idArray(high.ids)}});
        if (no_dl.modems > 0)
            report.insert(QStringLiteral("no_dl_list"),
                          QJsonObject{{QStringLiteral("modems"), qint64(no_dl.modems)},
                                      {QStringLiteral("aver_nsnr"), number(no_dl.nsnr_sum / float(no_dl.modems))},
                                      {QStringLiteral("x_ids"), idArray(no_dl.ids)}});
    }

    const station_report_input& in;
    const QJsonObject& data;
    modem_stats& stats;
    int total = 0;
    int uniq = 0;

    // Points into the vector given to build, which must stay unchanged until the report is done.
    std::vector<const report_device*> list;
    ServingStations serving;

    bool expand = false;
    int by_rssi = 0;
    int by_2snr = 0;
    bool sorted = false;
    int wl_limit = 0;
    int max_uls = 0;
    serving_test test = serving_test::snr;
    quint32 minutes = 0;
    QSet<quint32> requested;

    QMap<quint32, quint32> attached;  // station -> devices
    QMap<quint32, quint32> friends;   // station -> devices served there but not attached
    QMap<quint32, QList<quint32>> station_modems;
    // Stations that have reached wl_limit; it only grows during a run, so a full station is not
    // offered first again.
    QList<quint32> excluded;
    QList<quint32> filtered_ids;
    float filtered_nsnr_sum = 0.0f;
    QList<quint32> attached_ids;
    QMap<qint32, phy_stat> per_phy;
    QMap<QString, quint32> per_type;
    modem_group low, high, no_dl;
    // Both are set by attachedJson and read by alarmsJson.
    float aver_snr = 0.0f;
    float aver_nsnr = 0.0f;
};

} // namespace

quint32 serving_station(const vantri_dev_model& device, serving_test test, quint32 minutes, float& metric,
                        const QList<quint32>& excluded)
{
    // The snr case leaves the switch for the final return, so the function returns a value on
    // every path.
    switch (test) {
    case serving_test::rssi: return device.calc_work_bs_for_device_byRSSI(minutes, metric, excluded);
    case serving_test::two_way: return device.calc_work_bs_for_device_by2SNR(minutes, metric, excluded);
    case serving_test::snr: break;
    }
    return device.calc_work_bs_for_device(minutes, metric, excluded);
}

void sort_devices_by_serving_station(std::vector<const report_device*>& devices, serving_test test)
{
    struct keyed {
        float metric;
        quint32 station;
        const report_device* device;
    };
    ServingStations serving;
    // Each device's test runs once, not once per comparison: the keys cannot change while
    // the list is sorted.
    std::vector<keyed> keys;
    keys.reserve(devices.size());
    for (const report_device* d : devices) {
        float metric = 0.0f;
        // The station found is the second sort key, so it is kept beside the metric.
        const quint32 station = serving.find(*d, test, kSortWindowMinutes, metric, {});
        // A level that is not a number sorts first, as the lowest, so the order stays total.
        if (std::isnan(metric))
            metric = -std::numeric_limits<float>::infinity();
        keys.push_back({metric, station, d});
    }
    // Metric and station pairs (5, 7), (5, 3) and (2, 9) come out as (2, 9), (5, 3), (5, 7). The
    // sort has to be stable so that devices equal in both keep their input order.
    std::stable_sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
        if (a.metric != b.metric)
            return a.metric < b.metric;
        return a.station < b.station;
    });
    // Only the pointers are written back; the devices themselves do not move.
    for (size_t i = 0; i < keys.size(); ++i)
        devices[i] = keys[i].device;
}

void sort_devices_by_snr_and_bs_id(std::vector<const report_device*>& devices)
{
    sort_devices_by_serving_station(devices, serving_test::snr);
}

void sort_devices_by_rssi_and_bs_id(std::vector<const report_device*>& devices)
{
    sort_devices_by_serving_station(devices, serving_test::rssi);
}

void sort_devices_by_2snr_and_bs_id(std::vector<const report_device*>& devices)
{
    sort_devices_by_serving_station(devices, serving_test::two_way);
}

QJsonDocument build_report(const std::vector<report_device>& devices, const station_report_input& input,
                           modem_stats& stats)
{
    // A new object for each call, because its sums and lists start empty and are not reset between
    // runs.
    return StationReport(input, stats).build(devices);
}

QJsonDocument build_report(const dev_params_t& devices, const station_report_input& input, modem_stats& stats)
{
    // The views keep the container's iteration order, which must be ascending modem id for
    // findDevice. They live until the report is returned, as long as the run holds pointers to
    // them.
    std::vector<report_device> views;
    views.reserve(size_t(devices.size()));
    for (const vantri_dev_model& d : devices)
        views.push_back(report_view(d));
    return build_report(views, input, stats);
}
