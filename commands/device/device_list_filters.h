#pragma once
// The device list's own filters, applied to the stored copies storage returned for a page.
// Pure functions of their arguments.
#include <QtGlobal>

#include "vantri_dev_model.h"

namespace device_list {

// Recency window of the working station: 180 days, in minutes.
constexpr quint32 kWorkBsWindowMinutes = 259200;

// Some station hears the device with an absolute frequency offset above `max_offset`.
bool hasOffsetBeyond(const vantri_dev_model& device, int max_offset);

// The working station by the two-way SNR metric over 180 days; 0 when none qualifies.
quint32 workingStation(const vantri_dev_model& device);

// Parameters no device can have: an old protocol revision on a "wa" hardware type, base
// frequencies outside their bands, or a downlink mode beyond OFF.
bool hasInvalidParameters(const vantri_dev_model& device);

} // namespace device_list
