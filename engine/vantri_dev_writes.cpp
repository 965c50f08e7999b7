// VantriDev: the writes from outside the engine, side by side: the client relations, an
// operator's write of one device and the bulk write of radio settings and keys. Both device
// writes follow one rule for a new key: the contexts derived from the old one go.
#include "logger.h"
#include "operator_key_rule.h"
#include "packet_checks.h"
#include "vantri_dev.h"

void VantriDev::clearClientRelations()
{
    dev_model.apikeys.clear();
    dev_model.client_roles.clear();
}

void VantriDev::addClientRelation(const QString& api_key, client_model::Role role)
{
    dev_model.apikeys.append(api_key);
    dev_model.client_roles.insert(api_key, role);
}

void VantriDev::setClientRelation(const QString& api_key, client_model::Role role)
{
    if (!dev_model.apikeys.contains(api_key))
        dev_model.apikeys.append(api_key);
    dev_model.client_roles.insert(api_key, role);
}

void VantriDev::removeClientRelation(const QString& api_key)
{
    dev_model.apikeys.removeAll(api_key);
    dev_model.client_roles.remove(api_key);
}

void VantriDev::resetKeyContexts()
{
    dev_model.key_ctx.reset();
    dev_model.key_ctx_ready = false;
    dev_model.mic_synced = false;
}

void VantriDev::applyOperatorWrite(const vantri_dev_model& written)
{
    const vantri_dev_model& live = dev_model;
    vantri_dev_model merged = written;
    // Relations are not writable this way; live state the engine owns stays unless the
    // write changes it on purpose.
    merged.apikeys = live.apikeys;
    merged.client_roles = live.client_roles;
    merged.bs_data = live.bs_data;
    merged.bs_data_clear_pending = live.bs_data_clear_pending;
    merged.ul_lasttime = live.ul_lasttime;
    merged.last_success_dl_time = live.last_success_dl_time;
    merged.last_unsuccess_dl_time = live.last_unsuccess_dl_time;
    merged.last_mic_success_ms = live.last_mic_success_ms;
    merged.last_full_scan_ms = live.last_full_scan_ms;
    merged.dl_preamble = live.dl_preamble;
    const bool keyChanged = operator_key_rule::changesKey(written, live);
    if (!keyChanged) {
        merged.key_ctx = live.key_ctx;
        merged.key_ctx_ready = live.key_ctx_ready;
        merged.mic_synced = live.mic_synced;
        merged.crypto_iter_ul = live.crypto_iter_ul;
        // The downlink iterator never moves backwards under one key: that would reuse keystream.
        const quint32 iterDl = operator_key_rule::advancesDownlinkIter(written, live) ? written.crypto_iter_dl
                                                                                      : live.crypto_iter_dl;
        merged.crypto_iter_dl = iterDl & packet_checks::kCryptoIterMask;
        if (merged.crypto_iter_dl != live.crypto_iter_dl)
            merged.key_ctx_ready = false;
    }
    update_model(merged);
    if (keyChanged)
        resetKeyContexts();
}

void VantriDev::applyExternalParameters(const vantri_dev_model& in)
{
    vantri_dev_model& dm = dev_model;
    dm.vantri_ver = in.vantri_ver;
    dm.protocol = in.protocol;
    dm.hw_type = in.hw_type;
    dm.ul_base_freq = in.ul_base_freq;
    dm.dl_base_freq = in.dl_base_freq;
    dm.dl_strength = in.dl_strength;
    vantri_prot_model& p = dm.prot_model;
    p.dl_num_of_retries = in.prot_model.dl_num_of_retries;
    p.tx_antenna = in.prot_model.tx_antenna;
    p.rx_antenna = in.prot_model.rx_antenna;
    p.ul_bitrates = in.prot_model.ul_bitrates;
    p.dl_bitrates = in.prot_model.dl_bitrates;
    p.dl_mode = in.prot_model.dl_mode;
    if (in.prot_model.dl_phy != 0)
        p.dl_phy = in.prot_model.dl_phy;
    if (in.no_key) {
        dm.no_key = true;
    } else {
        if (dm.key != in.key)
            resetKeyContexts();
        dm.key = in.key;
        dm.no_key = false;
    }
    log_operator(_logger(), DEBUG)
        << idText() << " External parameters:"
        << QString(" VANTRIVer:%1").arg(dm.vantri_ver) << QString(" HWType:%1").arg(dm.hw_type)
        << QString(" Prot:%1").arg(dm.protocol) << QString(" ULBaseFreq:%1").arg(dm.ul_base_freq)
        << QString(" DLBaseFreq:%1").arg(dm.dl_base_freq)
        << QString(" DLMode:%1").arg(static_cast<int>(dm.prot_model.dl_mode)) << " KEYChanged";
}
