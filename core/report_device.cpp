/*
 * Flattens one live device into a plain value: radio settings come out of its prot_model, stations
 * through visible_bs_data() rather than from bs_data directly.
 */
#include "report_device.h"

report_device report_view(const vantri_dev_model& device)
{
    report_device v;
    v.modem_id = device.modem_id;
    v.hw_type = device.hw_type;
    v.protocol = device.protocol;
    v.dl_phy = device.prot_model.dl_phy;
    v.ul_phy = device.prot_model.ul_phy;
    v.dl_mode = device.prot_model.dl_mode;
    v.bs_data = device.visible_bs_data();
    v.last_success_dl_time = device.last_success_dl_time;
    v.last_unsuccess_dl_time = device.last_unsuccess_dl_time;
    return v;
}
