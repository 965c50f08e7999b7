#pragma once
// "devsnr": how well the caller's devices (or the listed ones among them) were heard over
// the last day, from the stored uplinks and their copies: count, mean SNR normalised to
// 50 bit/s and mean RSSI over the newest 10,000. Reads storage only.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"


class DevSNRApiHandler {
public:
    explicit DevSNRApiHandler(std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DevSNRApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    QJsonDocument exec(const model::command& command, const command_access& access);

    static constexpr int kMaxUplinks = 10000;

private:
    std::shared_ptr<pooled_connection> connection;
};
