/*
 * Hides the stored stations from readers while a clear is pending.
 */
#include "vantri_dev_model.h"

QMap<quint32, vantri_dev_model::bs_state> vantri_dev_model::visible_bs_data() const
{
    return bs_data_clear_pending ? QMap<quint32, bs_state>() : bs_data;
}
