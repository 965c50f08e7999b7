#pragma once
// The answer of a write of records ("device_write", "bs_write"): {"result": true}, and under
// "kept" the keys its records named that the write left as the server holds them, each once,
// in ascending order: keys the record form does not write (values the server works out, such
// as "work_bs", and keys it does not know) and fields the server keeps as its own state. So a
// client that writes back a whole record it read is answered success, and told which of its
// fields stayed as they were; every other field it named was applied.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>
#include <vector>

#include "field_bounds.h"

// The keys of `record` the server keeps as its own state although the record form writes
// them: its write does not change them.
using kept_by_server = std::function<QSet<QString>(const QJsonObject& record)>;

QJsonDocument write_answer(const QJsonArray& records, const std::vector<request_fields::field>& written,
                           const kept_by_server& own_state = {});
