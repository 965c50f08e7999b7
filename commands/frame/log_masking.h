#pragma once
// Requests as they may be written to a log: the values of keys that can carry secrets
// ("api_key", downlink "payload", device "key") are replaced by "****", at any depth.
#include <QJsonObject>

QJsonObject masked_for_log(const QJsonObject& request);
