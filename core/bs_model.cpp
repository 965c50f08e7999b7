#include "bs_model.h"

namespace {
// Registered at start-up: station heartbeats are queued before anything else could register.
const int bsModelMetaTypeId = qRegisterMetaType<bs_model>("bs_model");
} // namespace

bs_model::bs_model()
    : timezone(QStringLiteral("Europe/Moscow"))
    , gps_lasttime(QDateTime::fromSecsSinceEpoch(0, Qt::UTC))
{
    (void)bsModelMetaTypeId;
}

quint16 ul_band_freq_plan(quint32 reported_plan)
{
    return static_cast<quint16>(reported_plan << 6);
}

quint16 dl_band_freq_plan(quint32 reported_plan)
{
    return static_cast<quint16>(reported_plan & 0x3F);
}
