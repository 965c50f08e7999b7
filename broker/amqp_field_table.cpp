/*
 * Turns a Qt map into a rabbitmq-c table whose entries point into byte arrays the object owns. Use
 * one object per table, since build() does not clear the entries of an earlier call.
 */
#include "amqp_field_table.h"

namespace tarvex::broker::detail {

bool FieldTable::build(const QVariantMap& args, amqp_table_t* out, QString* error)
{
    // Room for two byte arrays per argument, the key and a text value: 3 arguments reserve 6.
    storage_.reserve(size_t(args.size()) * 2);
    entries_.reserve(size_t(args.size()));
    for (auto it = args.cbegin(); it != args.cend(); ++it) {
        amqp_table_entry_t e{};
        e.key = keep(it.key().toUtf8());
        const QVariant& v = it.value();
        switch (int(v.type())) {
        case QMetaType::Bool:
            e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            e.value.value.boolean = v.toBool();
            break;
        case QMetaType::Int:
            e.value.kind = AMQP_FIELD_KIND_I32;
            e.value.value.i32 = v.toInt();
            break;
        // An unsigned 4000000000 would not fit a signed 32-bit field, so it goes out as 64 bits.
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            e.value.kind = AMQP_FIELD_KIND_I64;
            e.value.value.i64 = v.toLongLong();
            break;
        case QMetaType::Double:
            e.value.kind = AMQP_FIELD_KIND_F64;
            e.value.value.f64 = v.toDouble();
            break;
        case QMetaType::QString:
        case QMetaType::QByteArray:
            e.value.kind = AMQP_FIELD_KIND_UTF8;
            e.value.value.bytes = keep(v.toByteArray());
            break;
        default:
            *error = QStringLiteral("argument \"%1\" has an unsupported type %2").arg(it.key(), v.typeName());
            return false;
        }
        entries_.push_back(e);
    }
    // Set only on success, and after the last push_back, which may move the entries.
    out->num_entries = int(entries_.size());
    out->entries = entries_.empty() ? nullptr : entries_.data();
    return true;
}

amqp_bytes_t FieldTable::keep(QByteArray a)
{
    storage_.push_back(std::move(a));
    // Views the stored array, not the parameter, which is gone after the return.
    return view(storage_.back());
}

} // namespace tarvex::broker::detail
