/*
 * Maps a downlink status to its API text; the switch has no default, so unnamed values reach the
 * final return.
 */
#include "dlapp_model.h"

QString dl_status_text(dlapp_model::DLAppStatus status)
{
    switch (status) {
    case dlapp_model::dl_queued: return QStringLiteral("dl_queued");
    case dlapp_model::dl_inprocess: return QStringLiteral("dl_inprocess");
    case dlapp_model::dl_success: return QStringLiteral("dl_success");
    case dlapp_model::dl_fault: return QStringLiteral("dl_fault");
    }
    return QString();
}
