// VantriDev: construction, the live model and its saving, and the judging of one uplink.
#include "vantri_dev.h"

#include "bs.h"
#include "clock.h"
#include "engine_access.h"
#include "hex_id.h"
#include "log_quote.h"
#include "logger.h"
#include "packet_checks.h"

namespace {

constexpr qint64 kStationForgetSecs = 2592000;  // 30 days without hearing the device
// Serves two tests in judgeUplink: how far an uplink may lie behind the last one, and how much its
// delivery delay may grow.
constexpr qint64 kStaleSecs = 120;
constexpr qint64 kFutureSecs = 600;

QDateTime epoch()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

// The one place where an uplink's stored row becomes the first hearing of a packet or
// another station's copy of it.
void classify(ultr_model& u, bool copy)
{
    u.type = copy ? EntryType::UL_Copy : EntryType::UL_Uniq;
}

} // namespace

VantriDev::VantriDev(const vantri_dev_model& m, VantriDeviceHost* host_)
    : QObject(nullptr), prot(this), host(host_), dev_model(m), ranking(dev_model, host_), last_ul_time(epoch()),
      stored_last_ul_time(m.ul_lasttime)
{
    // Starts last_ul_time at the newest hearing in the model, so that uplinks far older than it go
    // to storage's duplicate test even when the device object is new and holds no copies yet.
    for (const auto& st : m.bs_data)
        if (st.last_hb_ts.isValid() && st.last_hb_ts > last_ul_time)
            last_ul_time = st.last_hb_ts;
}

VantriDev::~VantriDev() = default;

QString VantriDev::idText() const
{
    return protocolLogId(dev_model.modem_id);
}

vantri_dev_model VantriDev::model_copy() const
{
    if (!host)
        return dev_model;
    // The copy is made by a call through the host's engine mailbox; without a host there is no
    // mailbox and the model is read directly.
    return engine_access::call(host->engineMailbox(), [this] { return dev_model; });
}

bool VantriDev::apikeyHasAccess(const QString& key) const
{
    if (key.isEmpty())
        return false;
    if (!host)
        return dev_model.apikeys.contains(key);
    return engine_access::call(host->engineMailbox(), [this, key] { return dev_model.apikeys.contains(key); });
}

quint32 VantriDev::get_instance_id() const
{
    return host ? static_cast<quint32>(host->get_instance_id()) : 0;
}

bool VantriDev::isTimeSincLocked() const
{
    return host && host->isTimeSyncLocked();
}

void VantriDev::delete_all_expired()
{
    // An uplink is held for kCopyWindowSecs; a copy that comes after its first hearing was
    // forgotten is no longer recognised by is_copy_of_uniq.
    held_uls.forgetReceivedBefore(tarvex::Clock::nowMs() - kCopyWindowSecs * 1000);
}

void VantriDev::emit_save_all_params()
{
    // Stations unheard for too long leave the live model too, not just the saved one. An entry
    // without a valid last_hb_ts is kept, as its age is unknown.
    const QDateTime limit = tarvex::Clock::nowUtc().addSecs(-kStationForgetSecs);
    for (auto it = dev_model.bs_data.begin(); it != dev_model.bs_data.end();) {
        if (it->last_hb_ts.isValid() && it->last_hb_ts < limit)
            it = dev_model.bs_data.erase(it);
        else
            ++it;
    }
    if (host)
        host->saveDevice(dev_model);
}

void VantriDev::update_model(const vantri_dev_model& m)
{
    dev_model = m;
    // The changes quote texts a client wrote: at most a kilobyte of them goes into the line. One
    // line per device written: a client's write of many is told once, as it is answered.
    if (!m.changes.isEmpty())
        log_operator(_logger(), DEBUG) << idText() << " Device configuration changed: " << log_quote::text(m.changes);
}

void VantriDev::storageAsked()
{
    storage_state.asked(tarvex::Clock::nowUtc());
}

void VantriDev::storageAnswered(const vantri_dev_model& stored, bool not_in_db)
{
    // Replaces the whole live model, so changes made to it since the question are lost. UplinkRoad
    // keeps uplinks queued while the device waits for storage, and the answer is counted only once
    // the new model is in place.
    update_model(stored);
    storage_state.answered(not_in_db, tarvex::Clock::nowUtc());
}

void VantriDev::clear_bs_data()
{
    dev_model.bs_data.clear();
    // Cleared before the save, so the emptied station list and the settled flag reach the host in
    // one model.
    dev_model.bs_data_clear_pending = false;
    emit_save_all_params();
}

void VantriDev::decipherLegacy(ultr& u)
{
    ::decode(dev_model, u);
}

bool VantriDev::checkAndDecipher(ultr& u)
{
    return ::check_crc(dev_model, u);
}

void VantriDev::emit_ulapp_out(ultr_model& message)
{
    emit ulapp_out(message);
    if (host)
        host->messageAssembled(message);
}

void VantriDev::emit_dev_hb_out(hb_model& heartbeat)
{
    emit dev_hb_out(heartbeat);
    if (host)
        host->heartbeatReceived(heartbeat);
}

bool VantriDev::encode_dl(dltr& d)
{
    return ::encode(dev_model, d);
}

void VantriDev::update_crypto_iter(quint32 iter)
{
    // The device's own report may come back late (through the duplicate test) after later
    // downlinks moved the iterator on: under one key it never moves backwards, or keystream
    // would be used twice.
    const quint32 reported = iter & packet_checks::kCryptoIterMask;
    // Both sides are masked, so other bits do not count. A report equal to the current value still
    // goes through.
    if (reported < (dev_model.crypto_iter_dl & packet_checks::kCryptoIterMask))
        return;
    ::update_crypto_iter(dev_model, reported);
}

void VantriDev::logUplink(const ultr& u, const char* verdict) const
{
    // Leaves before the line is built, as formatting each uplink would be wasted work with this
    // level off.
    if (!_vantrilogger().enabled(INFORM))
        return;
    const ultr_model& m = u.get_model();
    QString line = idText();
    line += "\33[1;30m UL ";
    line += m.f_system ? 'S' : '-';
    line += m.f_ack ? 'A' : '-';
    line += m.f_multi ? 'M' : '-';
    // Shows the low five bits only: an iterator of 37 is logged as 5.
    line += " - " + QString("%1").arg(m.iterator & 0x1F, 2);
    line += " - " + QString::fromLatin1(m.payload.toHex().toUpper());
    line += " - " + QString("BS%1 - %2").arg(m.station_id, 4).arg(static_cast<double>(m.snr), 2, 'g', 6);
    line += " - " + QString("%1").arg(ultr::vantri_str_from_phy(m.phy), 21);
    line += verdict;
    line += m.time_detected.toString("yyyy-MM-dd hh:mm:ss");
    line += "\33[0m";
    log_operator(_vantrilogger(), INFORM) << line;
}

// Finishes an uplink for which judgeUplink returned false before parsing it. A unique one is
// parsed and the model saved here; a copy is only marked, since its packet was already taken.
// Neither touches last_ul_time or the station averages.
void VantriDev::takeUniquenessAnswer(ultr& u, bool unique)
{
    ultr_model& U = u.get_mutable_model();
    if (unique) {
        logUplink(u, " - Time outdated,uniq: ");
        U.comment = "\33[1;30m Time outdated,uniq\33[0m";
        prot.Vantri_ParseReceivedPacket(u);
        classify(U, false);
        emit_save_all_params();
        return;
    }
    classify(U, true);
    logUplink(u, " - Time outdated,copy: ");
    U.comment = "\33[1;30m Time outdated, copy\33[0m";
}

// Returns true when the uplink's type is settled here and it can go to the message batch, false
// when storage's duplicate test must decide. On false nothing has been parsed or saved.
bool VantriDev::judgeUplink(ultr& u)
{
    ultr_model& U = u.get_mutable_model();
    const QDateTime now = tarvex::Clock::nowUtc();
    const qint64 dt = last_ul_time.secsTo(U.time_detected);
    const qint64 delay = U.time_detected.secsTo(U.time_saved);
    // Too old for the held copies (heard long before the last uplink, or delivered late):
    // provisionally unique until storage's duplicate test answers.
    if (dt >= 0) {
        // A detection time more than 600 s ahead of the clock does not move last_ul_time;
        // otherwise one station with a fast clock would make the following correct uplinks look
        // stale. The uplink itself is still judged.
        if (now.secsTo(U.time_detected) <= kFutureSecs)
            last_ul_time = U.time_detected;
    } else if (dt < -kStaleSecs) {
        // With the last uplink at 12:05:00, one detected at 12:03:00 (dt -120) is still judged
        // here, one at 12:02:59 is not.
        classify(U, false);
        return false;
    }
    if (delay - prev_ul_delay > kStaleSecs) {
        classify(U, false);
        // The new delay is remembered even on this way out, so a steady lag costs one question:
        // after a delay of 5 s, one of 126 s goes to storage, and the next of 126 s differs by 0
        // and is judged here.
        prev_ul_delay = static_cast<qint32>(delay);
        return false;
    }
    prev_ul_delay = static_cast<qint32>(delay);
    dev_model.prot_model.ul_phy = U.phy;

    // Runs before the copy test, so that copies refresh the figures of the stations that heard
    // them too.
    updateStationSignal(u);

    if (is_copy_of_uniq(u)) {
        classify(U, true);
    } else {
        prot.Vantri_ParseReceivedPacket(u);
        classify(U, false);
        // Counts down from the 10 set by is_copy_of_uniq: ten unique packets without a new
        // mismatch bring it to 0, where the test stops it.
        if (dev_model.tz_mismatch != 0)
            --dev_model.tz_mismatch;
    }
    emit_save_all_params();
    return true;
}

void VantriDev::updateStationSignal(ultr& u)
{
    const ultr_model& U = u.get_model();
    const quint32 S = U.station_id;
    // Brings the SNR to one reference PHY, so packets sent at different rates can share an
    // average.
    const float norm = U.snr + ultr::snr_reduction(U.phy, UL_DBPSK_50_PROT_D);
    auto it = dev_model.bs_data.find(S);
    if (it != dev_model.bs_data.end()) {
        update_freq_offset(u);
        // Looked up again because an iterator from before the call may not survive a change to
        // bs_data.
        it = dev_model.bs_data.find(S);
        // A moving average that gives the new packet 30 percent: 10 followed by 20 becomes 13.
        it->aver_snr = static_cast<float>(0.7 * it->aver_snr + 0.3 * norm);
        it->aver_rssi = static_cast<float>(0.7 * it->aver_rssi + 0.3 * U.rssi);
    } else {
        vantri_dev_model::bs_state st;
        st.aver_snr = norm;
        st.aver_rssi = U.rssi;
        const bool slow = static_cast<int>(U.phy) > 33 || phy_bitrate(U.phy) <= 400;
        st.f_offset = slow ? get_dl_offset(u) : 0.0;
        st.rating = 100;
        it = dev_model.bs_data.insert(S, st);
    }
    const QDateTime now = tarvex::Clock::nowUtc();
    it->bs_id = S;
    dev_model.ul_lasttime = now;
    // Uses the engine's clock, not the packet's detection time, so a station's wrong clock cannot
    // get its entry pruned early or kept too long.
    it->last_hb_ts = now;
    if (host) {
        if (auto station = host->findStation(S))
            it->bs_tz = station->get_model().timezone_offset;
    }
    // No entry is kept under station id 0, not even one just inserted. Stays last, as the removal
    // may invalidate the iterator.
    dev_model.bs_data.remove(0);
}

// Also records the reception: the ul_ fields describe the strongest hearing of the current packet,
// the prev_ul_ fields that of the packet before.
bool VantriDev::is_copy_of_uniq(ultr& u)
{
    ultr_model& U = u.get_mutable_model();
    const qint64 now_ms = tarvex::Clock::nowMs();
    if (CopyWindow::Held* first = held_uls.findCopyOf(U)) {
        if (U.snr > first->snr()) {
            ul_snr = static_cast<qint32>(U.snr);
            ul_rssi = static_cast<qint32>(U.rssi);
            ul_bs = U.station_id;
            ul_freq = U.freq;
        }
        // Folded in only after the comparison above, which needs the SNR held before this copy.
        first->fold(U.snr, now_ms);
        if (U.bs_tz != first->stationTz())
            dev_model.tz_mismatch = 10;
        return true;
    }
    U.time_received = QDateTime::fromMSecsSinceEpoch(now_ms, Qt::UTC);
    held_uls.hold(U, now_ms);
    // Moves the finished packet's values aside before they are overwritten below. With no station
    // noted yet, the first packet fills both sets.
    if (ul_bs != 0) {
        prev_ul_snr = ul_snr;
        prev_ul_rssi = ul_rssi;
        prev_ul_bs = ul_bs;
        prev_ul_freq = ul_freq;
    } else {
        prev_ul_snr = static_cast<qint32>(U.snr);
        prev_ul_rssi = static_cast<qint32>(U.rssi);
        prev_ul_bs = U.station_id;
        prev_ul_freq = U.freq;
    }
    ul_snr = static_cast<qint32>(U.snr);
    ul_rssi = static_cast<qint32>(U.rssi);
    ul_bs = U.station_id;
    ul_freq = U.freq;
    return false;
}
