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
#include <QString>
#include <vector>

#include "field_bounds.h"

// Whether the server keeps `key` of `record` as its own state although the record form
// writes it.
using kept_by_server = bool (*)(const QJsonObject& record, const QString& key);

QJsonDocument write_answer(const QJsonArray& records, const std::vector<request_fields::field>& written,
                           kept_by_server own_state = nullptr);
