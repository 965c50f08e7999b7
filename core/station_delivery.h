#pragma once
// The identity of one station-link delivery: its number on the consumer that acknowledges
// only what storage holds (from 1, in delivery order) and whether the broker had handed it
// over before. It travels with the delivery's body through the codec into every uplink the
// body carries, so the engine knows which delivery an uplink holds back whatever queues
// and threads the body crossed on the way.
#include <QMetaType>
#include <QtGlobal>

struct StationDelivery {
    quint64 sequence = 0;      // 0: not from such a delivery
    bool redelivered = false;  // storage may hold what it carries already
};

Q_DECLARE_METATYPE(StationDelivery)
