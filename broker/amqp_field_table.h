#pragma once
// Conversions between Qt values and rabbitmq-c's byte strings and field tables. A FieldTable
// keeps the bytes of the table it builds alive until it is destroyed, so the table can be
// handed to one rabbitmq-c call.
#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <amqp.h>
#include <vector>

namespace tarvex::broker::detail {

inline QString text(amqp_bytes_t b) { return QString::fromUtf8(static_cast<const char*>(b.bytes), int(b.len)); }
inline QByteArray bytes(amqp_bytes_t b) { return QByteArray(static_cast<const char*>(b.bytes), int(b.len)); }

// A view of `a` (no copy): valid while `a` lives unchanged.
inline amqp_bytes_t view(const QByteArray& a)
{
    amqp_bytes_t b;
    b.len = size_t(a.size());
    b.bytes = const_cast<char*>(a.constData());
    return b;
}

class FieldTable {
public:
    // QString/QByteArray go as text, bool as boolean, double as a 64-bit float, int as a signed
    // 32-bit integer, uint, qint64 and quint64 as a signed 64-bit integer. Returns false (and
    // says why) for any other type.
    bool build(const QVariantMap& args, amqp_table_t* out, QString* error);

private:
    amqp_bytes_t keep(QByteArray a);
    std::vector<QByteArray> storage_;
    std::vector<amqp_table_entry_t> entries_;
};

} // namespace tarvex::broker::detail
