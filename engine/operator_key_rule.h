#pragma once
// What an operator's write of a device does to its key state, for the engine that applies it
// and the command that answers which fields it kept. Under one key the iterators count the
// keystream used: the uplink one stays the engine's and the downlink one only moves forward
// (20 bits), or the device and the server would reuse keystream. A new key, or a change of
// having one, starts a new keystream at the iterators written.
#include "vantri_dev_model.h"

namespace operator_key_rule {

// Whether `written` gives the device another key than `live` holds.
bool changesKey(const vantri_dev_model& written, const vantri_dev_model& live);

// Whether `written`'s downlink iterator is ahead of `live`'s, both in their 20 bits.
bool advancesDownlinkIter(const vantri_dev_model& written, const vantri_dev_model& live);

} // namespace operator_key_rule
