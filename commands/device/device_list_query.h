#pragma once
// The parameters of the device list ("device"), read from the command's data with the
// command readers' rules, and the answer form they choose.
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

struct device_list_query {
    // What storage selects.
    std::vector<int> dev_ids;
    QString type;
    QString protocol;
    QString dl_mode;
    QString ul_phy;
    QString dl_phy;
    qint32 ul_lasttime_from = 0;
    qint32 ul_lasttime_to = 0;
    qint32 freq_plan = 0;
    qint32 limit = 320;  // 0: no limit
    qint32 offset = 0;
    bool total = false;
    bool types = false;
    bool protocols = false;
    // What the handler does with the page.
    bool list = false;
    bool clear = false;
    std::optional<qint32> max_offset;
    std::optional<quint32> work_bs;
    bool find_invalid = false;
    bool geolocation = false;
    bool apikeys = false;

    enum class answer { devices, ids, count, type_list, protocol_list };
    // "list" wins, then "total", "types" and "protocols"; otherwise the device objects.
    answer form() const;

    static device_list_query read(const QJsonObject& data);
};
