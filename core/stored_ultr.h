#pragma once
// One stored message with its row id. A replay reads history in pages ordered by
// (detection time, row id): the row id breaks ties between messages of the same second, so
// a page boundary never splits a second ambiguously and no message is read twice.
#include <QList>
#include <QMetaType>
#include <QtGlobal>

#include "ultr_model.h"

struct stored_ultr {
    qint64 row_id = 0;
    ultr_model message;
};

Q_DECLARE_METATYPE(stored_ultr)

// Registers "stored_ultr" and "QList<stored_ultr>" for queued connections; idempotent, any
// thread.
inline void register_stored_ultr_meta_type()
{
    static const bool done = (qRegisterMetaType<stored_ultr>("stored_ultr"),
                              qRegisterMetaType<QList<stored_ultr>>("QList<stored_ultr>"), true);
    (void)done;
}
