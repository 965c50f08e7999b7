#pragma once
// What the rows a list command reads hold in memory while its reply is made: counted with the
// reply's text in the room the server has for replies (list_reply::written_array::hold_rows),
// so that rows read for a reply pass no bound unseen. An estimate that errs high: a row's own
// size, and the blocks its texts, lists and maps take, each with the allocator's header. Pure;
// any thread.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

#include <list>
#include <vector>

#include "bs_model.h"
#include "dlapp_model.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

namespace row_memory {

// What the allocator adds to each block, and Qt to each shared array (its header).
constexpr qint64 kBlock = 16;
constexpr qint64 kArrayHeader = 24;

qint64 of(const QString& s);
qint64 of(const QByteArray& b);

template <class T>
qint64 of(const QList<T>& l)
{
    if (l.isEmpty())
        return 0;
    // QList keeps pointer-sized movable values inline and everything else in a block each.
    constexpr bool inline_values = sizeof(T) <= sizeof(void*) && QTypeInfo<T>::isRelocatable;
    qint64 bytes = kArrayHeader + kBlock + qint64(sizeof(void*)) * l.size();
    if (!inline_values)
        bytes += (qint64(sizeof(T)) + kBlock) * l.size();
    if constexpr (std::is_same<T, QString>::value)
        for (const QString& s : l)
            bytes += of(s);
    return bytes;
}

// A map's nodes: three links besides the key and the value.
template <class K, class V>
qint64 nodes_of(const QMap<K, V>& m)
{
    return m.isEmpty() ? 0 : kArrayHeader + kBlock + qint64(3 * sizeof(void*) + sizeof(K) + sizeof(V) + kBlock) * m.size();
}

qint64 of(const vantri_dev_model& d);
qint64 of(const bs_model& s);
qint64 of(const dlapp_model& d);
qint64 of(const ultr_model& m);

// Rows in a std::list: a node each, two links besides the row.
template <class T>
qint64 of(const std::list<T>& rows)
{
    qint64 bytes = 0;
    for (const T& row : rows)
        bytes += of(row) + qint64(2 * sizeof(void*)) + kBlock;
    return bytes;
}

// Rows in a std::vector: one block of them, each row's own size counted by of(row).
template <class T>
qint64 of(const std::vector<T>& rows)
{
    qint64 bytes = rows.empty() ? 0 : kBlock;
    for (const T& row : rows)
        bytes += of(row);
    return bytes;
}

} // namespace row_memory
