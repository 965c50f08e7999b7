#include "operator_key_rule.h"

#include "packet_checks.h"

namespace operator_key_rule {

bool changesKey(const vantri_dev_model& written, const vantri_dev_model& live)
{
    return written.key != live.key || written.no_key != live.no_key;
}

bool advancesDownlinkIter(const vantri_dev_model& written, const vantri_dev_model& live)
{
    // Masked first: a larger unmasked write must not pass for one ahead.
    return (written.crypto_iter_dl & packet_checks::kCryptoIterMask)
        > (live.crypto_iter_dl & packet_checks::kCryptoIterMask);
}

} // namespace operator_key_rule
