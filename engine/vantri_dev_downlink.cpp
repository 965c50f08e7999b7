// VantriDev: the downlink frequency, power and speed choice, and the device's downlink
// queue with the completion of every radio packet. The stations are rated and ranked by
// StationRanking.
#include <QTimer>
#include <cmath>

#include "bs.h"
#include "clock.h"
#include "crc.h"
#include "downlink_placeholder.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"

using bs_state = vantri_dev_model::bs_state;

// ---------------------------------------------------------------- station ranking

void VantriDev::schedule_increase_all_bs_ratings()
{
    // One manager queue instead of a timer per request: a timer list of a hundred thousand
    // devices would make every start and stop a long search.
    if (host)
        host->scheduleRatingPass(dev_model.modem_id);
    else
        QTimer::singleShot(500, this, &VantriDev::increaseAllBSRatings);
}

// The ranking puts the best station last, so the last entry is taken; an empty ranking gives 0,
// the id that stands for no station. `err` may be null, as dl_finished passes it.
quint32 VantriDev::get_best_bs_for_dl(BS_ERRORS* err)
{
    const QList<bs_state> list = ranking.rank(err);
    return list.isEmpty() ? 0 : list.last().bs_id;
}

// ---------------------------------------------------------------- frequencies

double VantriDev::get_dl_offset(const ultr& ul) const
{
    // The result is how far the uplink's frequency F lies from the expected frequency E, scaled by
    // D / U to the downlink band. The sums run in unsigned 32 bits on purpose: a negative step
    // wraps round and the cast to qint32 at the end brings the sign back.
    const ultr_model& u = ul.get_model();
    const quint32 F = static_cast<quint32>(u.freq);
    const quint32 U = static_cast<quint32>(dev_model.ul_base_freq);
    const quint32 D = static_cast<quint32>(dev_model.dl_base_freq);
    const quint32 P = dev_model.freq_plan;
    const quint32 id = u.modem_id;
    const quint32 c = u.crc_internal;
    const quint32 k = (id + c) & 0xFF;
    const quint32 g = u.generation;
    const qint32 V = dev_model.vantri_ver;
    const quint32 R = phy_bitrate(u.phy);
    if (U == 0)
        return 0.0;  // no base frequency: no offset can be measured

    quint32 E = 0;
    // The plan's top three bits widen the step, bits 6 to 11 count the steps and bit 12 makes the
    // shift negative.
    if (g == 2) {
        const quint32 step = 6400u << (P >> 13);
        quint32 ch = ((P >> 6) & 0x3F) * step;
        if (P & 0x1000)
            ch = 0u - ch;
        // The test keeps the unsigned subtraction from wrapping when the signal does not fit the
        // step. With step 6400, R = 400 gives w = 1800, while R = 3200 needs 8400 and gives 0.
        const quint32 w = (2 * R + 2000 < step) ? (step - 2000 - 2 * R) / 2 : 0;
        const quint32 off = k * w / 255;
        E = F <= U ? U + ch - off : U + ch + off;
    } else if (V >= 5) {
        const int p = static_cast<int>(u.phy);
        const quint32 step = p < 26 ? 1600 : p == 26 ? 3200 : p == 28 ? 25600 : 3200;
        quint32 ch = ((P >> 6) & 0x3F) * step;
        if (P & 0x1000)
            ch = 0u - ch;
        // The plan's top three bits are a signed number from -4 to 3: 7 becomes -1 and moves E
        // down by 800.
        int s = static_cast<int>((P >> 13) & 7);
        if (s >= 4)
            s -= 8;
        // k runs from 0 to 255 and spreads devices over 1500 around the channel's centre: k = 0
        // gives -750, k = 51 gives -450 and k = 255 gives +750.
        E = U - 750 + ch + k * 1500 / 255 + static_cast<quint32>(800 * s);
    } else if (F < U + 25000) {
        if (R == 3200)
            E = U + ((id + c) % 210) * 100 + 1600;
        else if (g != 0)
            E = U + ((id + c) % 226) * 100;
        else
            E = F + (id % 226) * 100 - 25000;
    } else {
        if (R == 3200)
            E = U + ((id + c) % 210) * 100 + 27500;
        else if (g != 0)
            E = U + ((id + c) % 226) * 100 + 27500;
        else
            E = F + (id % 226) * 100 + 2500;
    }
    // F a little below E wraps to a huge unsigned value, which the cast turns into the small
    // negative difference. The product is taken in double, so it cannot overflow an integer.
    const qint32 diff = static_cast<qint32>(F - E);
    const double result = static_cast<double>(diff) * D / U;
    return std::isfinite(result) ? result : 0.0;
}

// Learns the station's downlink offset from an uplink it heard. Uplinks faster than 400 and
// offsets beyond 10500 either way leave the stored value as it was. A station without an entry
// gets one here, hence the id is written too.
void VantriDev::update_freq_offset(ultr& u)
{
    const ultr_model& m = u.get_model();
    if (phy_bitrate(m.phy) > 400)
        return;
    const double x = get_dl_offset(u);
    if (std::fabs(x) <= 10500) {
        bs_state& st = dev_model.bs_data[m.station_id];
        st.bs_id = m.station_id;
        st.f_offset = x;
    }
}

// Moves the trial shift into one station's lasting offset. dl_freq_for_bs adds both, so the shift
// must go back to 0 or it would count twice: offset 120 with shift 30 becomes 150 with 0, and that
// station's frequency stays the same.
void VantriDev::keep_dl_freq_shift_as_offset(quint32 bs_id)
{
    dev_model.bs_data[bs_id].f_offset += dl_freq_shift;
    dl_freq_shift = 0;
}

// Sums the device's base channel, the station's learned offset and the current trial shift. A
// station without an entry counts as offset 0 and, unlike in update_freq_offset, gets no entry. A
// result of 0 means that no usable frequency came out.
quint32 VantriDev::dl_freq_for_bs(quint32 m, quint32 b) const
{
    const auto it = dev_model.bs_data.constFind(b);
    const double of = it != dev_model.bs_data.constEnd() ? it->f_offset : 0.0;
    const qint64 base = static_cast<quint32>(dev_model.dl_base_freq);
    qint64 f = 0;
    if (dev_model.vantri_ver <= 4) {
        // The modem id picks one of 276 slots, 363 apart: id 1000 falls in slot 172, which is base
        // + 62436.
        f = base + static_cast<qint64>(m % 276) * 363;
    } else {
        const quint32 Q = dev_model.freq_plan & 0xFF;
        // Bits 4 and 5 of the plan set the step, bits 0 to 2 count the steps and bit 3 makes the
        // shift negative: Q = 0x1A gives e = 204800 and h = -409600.
        const qint64 e = qint64(102400) << ((Q >> 4) & 3);
        qint64 h = static_cast<qint64>(Q & 7) * e;
        if (Q & 8)
            h = -h;
        const qint64 R = phy_bitrate(dev_model.prot_model.dl_phy);
        // The id's low byte spreads devices across the room the signal leaves in the step, odd ids
        // above the centre and even ids below. With e = 102400 and R = 400 the room is 49800 to
        // each side, so id 255 lands at +49800 and id 100 at -19529.
        const qint64 o = (2 * R + 2000 < e) ? ((e - 2000 - 2 * R) / 2) * static_cast<qint64>(m & 0xFF) / 255 : 0;
        f = (m & 1) ? base + h + o : base + h - o;
    }
    const double sum = static_cast<double>(f) + (std::isfinite(of) ? of : 0.0) + dl_freq_shift;
    // Casting a double outside the quint32 range is undefined, so such a sum must be caught before
    // the cast.
    if (!(sum > 0.0) || sum >= 4294967296.0)
        return 0;
    return static_cast<quint32>(sum);
}

// ---------------------------------------------------------------- power and speed

bool VantriDev::changeDLpower(int delta)
{
    // Power is held within 0 to 26, and the result tells whether the stored value moved: 25 with
    // delta 3 becomes 26 and gives true, the same call again gives false.
    const qint32 old = dev_model.dl_strength;
    qint32 n = old + delta;
    if (n < 0)
        n = 0;
    if (n >= 27)
        n = 26;
    dev_model.dl_strength = n;
    return n != old;
}

bool VantriDev::setmaxDLpower()
{
    if (dev_model.dl_strength == 26)
        return false;
    dev_model.dl_strength = 26;
    return true;
}

namespace {

// Takes the first entry in list order that is strictly faster than `current`, so the order of the
// list decides which one is found. `found` is left unwritten when there is none.
bool nextFaster(const QList<vantri_phy_channel_t>& list, vantri_phy_channel_t current, vantri_phy_channel_t* found)
{
    const quint32 a = phy_bitrate(current);
    for (vantri_phy_channel_t p : list) {
        if (phy_bitrate(p) > a) {
            *found = p;
            return true;
        }
    }
    return false;
}

// An empty list gives phy 0; among entries of equal bitrate the earliest wins.
vantri_phy_channel_t lowest(const QList<vantri_phy_channel_t>& list)
{
    if (list.isEmpty())
        return static_cast<vantri_phy_channel_t>(0);
    vantri_phy_channel_t best = list.first();
    for (vantri_phy_channel_t p : list)
        if (phy_bitrate(p) < phy_bitrate(best))
            best = p;
    return best;
}

} // namespace

// The search ends at the first faster entry: when that is UL_PSK_FASTDL the answer is false, and
// entries behind it are not tried. `out` may be null and is written only on true.
bool VantriDev::ul_speed_not_max(vantri_phy_channel_t* out) const
{
    vantri_phy_channel_t p;
    if (!nextFaster(dev_model.prot_model.ul_bitrates, dev_model.prot_model.ul_phy, &p) || p == UL_PSK_FASTDL)
        return false;
    if (out)
        *out = p;
    return true;
}

bool VantriDev::dl_speed_not_max(vantri_phy_channel_t* out) const
{
    vantri_phy_channel_t p;
    if (!nextFaster(dev_model.prot_model.dl_bitrates, dev_model.prot_model.dl_phy, &p))
        return false;
    if (out)
        *out = p;
    return true;
}

vantri_phy_channel_t VantriDev::lowest_ul_speed() const
{
    return lowest(dev_model.prot_model.ul_bitrates);
}

vantri_phy_channel_t VantriDev::lowest_dl_speed() const
{
    return lowest(dev_model.prot_model.dl_bitrates);
}

quint16 VantriDev::get_preferred_freq_plan(quint32 bs_id)
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    return station ? station->get_preferred_freq_plan(*this) : bs::kNoChange;
}

// When the station is not found, `ul` and `dl` stay unwritten, so a caller has to look at the
// result first.
bool VantriDev::is_device_phy_supported(quint32 bs_id, bool* ul, bool* dl)
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    if (!station)
        return false;  // a station deleted meanwhile serves nothing
    return station->is_device_phy_supported(*this, ul, dl);
}

// ---------------------------------------------------------------- downlink queue

quint32 VantriDev::queued_dlapps() const
{
    // Requests are counted by status, so a head in process is left out; the room test goes by the
    // list's size, which includes it.
    quint32 n = 0;
    for (const dlapp_model& d : dl_queue)
        if (d.status == dlapp_model::dl_queued)
            ++n;
    return n;
}

void VantriDev::failQueuedDownlinks()
{
    // The queue is emptied before the first report, so whatever the host does in answer meets an
    // empty queue. The secrets go with it, since both lists must stay aligned.
    const QList<dlapp_model> queued = dl_queue;
    dl_queue.clear();
    dl_secrets.clear();
    sending_secret = false;
    for (dlapp_model dl : queued) {
        dl.status = dlapp_model::dl_fault;
        log_operator(_vantrilogger(), INFORM)
            << idText() << QString("\033[0;34m DL lost with the device deleted, dl_id = %1\033[0m").arg(dl.tag_id);
        if (host)
            host->reportDownlinkStatus(dl, dev_model);
    }
}

// With a full queue the request goes on to queue_dlapp, which refuses and reports it with the
// placeholder text; `filled` is dropped.
void VantriDev::queue_dlapp_secret(const dlapp_model& m, const QByteArray& filled)
{
    if (dlQueueHasRoom()) {
        dl_queue.append(m);
        // Both lists must grow before send_next, which reads the first entry of each.
        dl_secrets.append(filled);
        if (m.station_id != 0)
            ranking.markAsMain(m.station_id);
        send_next();
        return;
    }
    queue_dlapp(m, false);
}

void VantriDev::queue_dlapp(dlapp_model m, bool dontsend)
{
    if (dlQueueHasRoom()) {
        dl_queue.append(m);
        dl_secrets.append(QByteArray());
    } else {
        dlapp_model refused = m;
        refused.status = dlapp_model::dl_fault;
        if (host)
            host->reportDownlinkStatus(refused, dev_model);
        log_operator(_logger(), DEBUG) << "DLAPP queue is full: " << hexId(m.modem_id);
    }
    // A station named by the request becomes the main one even when the request itself was
    // refused.
    if (m.station_id != 0)
        ranking.markAsMain(m.station_id);
    if (!dontsend)
        send_next();
}

// Starts the head when the protocol engine is free and, in DRX mode, the device is online.
// Otherwise the queue stays as it is until a later call, such as the one that ends dl_finished.
void VantriDev::send_next()
{
    if (!prot.dl_free() || dl_queue.isEmpty())
        return;
    if (dev_model.prot_model.dl_mode == vantri_mode_t::DRX && !prot.DRX_dev_online())
        return;
    dlapp_model& head = dl_queue.first();
    head.status = dlapp_model::dl_inprocess;
    if (host)
        host->reportDownlinkStatus(head, dev_model);
    // The filled-in secret goes into this copy alone; the queued head, which is what gets
    // reported, keeps its placeholder.
    dlapp_model work = head;
    // Cleared before Vantri_Send, because send_dl sets it as soon as a packet of this head goes to
    // a station.
    head_handed_over = false;
    sending_secret = !dl_secrets.first().isEmpty();
    if (sending_secret)
        work.payload = dl_secrets.first();
    prot.Vantri_Send(work);
}

void VantriDev::send_dl(dltr& d)
{
    ultr_model& p = d.get_mutable_model();
    p.modem_id = dev_model.modem_id;
    d.power = static_cast<float>(dev_model.dl_strength);
    d.vantri_ver = dev_model.vantri_ver;
    // A frequency of 0 means none was chosen yet; one set beforehand is kept.
    if (d.frequency == 0.0)
        d.frequency = dl_freq_for_bs(p.modem_id, p.station_id);
    // Later outcomes and signal reports name no station of their own: the ratings and
    // recordOutcome take it from these two fields.
    last_sent_dl_bs = p.station_id;
    last_sent_dl_phy = static_cast<qint32>(d.phy);
    // System packets do not count as carrying the secret, even while a request with one is being
    // sent.
    last_packet_secret = sending_secret && !p.f_system;
    if (p.station_id != 0) {
        head_handed_over = true;
        auto station = host ? host->findStation(p.station_id) : nullptr;
        dev_model.last_dl_bs = p.station_id;
        if (station) {
            dev_model.last_dl_bs_busyness = station->get_model().dl_busyness;
            dev_model.last_dl_bs_aver_busyness = static_cast<quint32>(station->get_model().dl_aver_busyness);
        }
        ranking.raiseLowRatings(last_sent_dl_phy);
        if (!d.placeholder.isEmpty()) {
            const downlink_placeholder ph = downlink_placeholder::fromText(d.placeholder);
            // A text that already holds "TIME|" is rebuilt from its own marker. Any other time
            // placeholder takes the sending station's zone: offset 4 and zone 3 give "4,[TIME|3]".
            if (d.placeholder.contains("TIME|"))
                d.placeholder = QString("%1,[%2]").arg(ph.offset()).arg(ph.marker());
            else if (ph.namesTime() && station)
                d.placeholder = QString("%1,[TIME|%2]").arg(ph.offset()).arg(station->get_model().timezone_offset);
        }
    }
    // The checksum covers 8 bytes; a shorter payload counts as zero-padded.
    QByteArray eight = p.payload.left(8);
    // Only the local copy is padded; the payload keeps its length. Without the padding CRC16 would
    // read past the end of a short one.
    if (eight.size() < 8)
        eight.append(QByteArray(8 - eight.size(), '\0'));
    p.crc_internal = CRC16(reinterpret_cast<const uint8_t*>(eight.constData()), 8, 0xFFFF);
    emit dltr_out(d);
    if (host)
        host->packetReady(d);
}

void VantriDev::recordOutcome(dlapp_model& head) const
{
    const auto withPhy = [&head](qint32 phy) {
        // The top two bits stay, among them 0x40, which dl_finished tests afterwards: flags 0x7F
        // with phy 5 become 0x45.
        head.flags = static_cast<quint8>((head.flags & 0xC0) | (phy & 0x3F));
    };
    if (head.status != dlapp_model::dl_fault) {
        head.station_id = last_sent_dl_bs;
        withPhy(last_sent_dl_phy);
        return;
    }
    // A failure reads back what the request asked for where it named it; else what carried
    // its last packet, when one left at all: the last packet handed over before may be
    // another request's.
    if (!head_handed_over)
        return;
    if (head.station_id == 0)
        head.station_id = last_sent_dl_bs;
    if ((head.flags & 0x3F) == dlapp_model::no_phy)
        withPhy(last_sent_dl_phy);
}

// Ends the head request and starts the next. A head that is not in process is neither changed nor
// removed, but send_next is still tried.
void VantriDev::dl_finished(dlapp_model::DLAppStatus st)
{
    if (dl_queue.isEmpty())
        return;
    if (dl_queue.first().status == dlapp_model::dl_inprocess) {
        dlapp_model head = dl_queue.first();
        head.status = st;
        recordOutcome(head);
        // This must come before the success branch, which reads the bit to choose between measured
        // and empty signal values.
        if (!prot.requestAsksAck())
            head.flags &= static_cast<quint8>(~0x40);  // the engine sent it without asking
        if (st == dlapp_model::dl_success) {
            if (head.flags & 0x40) {
                head.noise = last_dl_noise;
                head.snr = static_cast<qint32>(dev_model.last_dl_snr);
            } else {
                // Without an acknowledgement there is no measured signal to report, so noise and
                // snr are 0 and the station is the best ranked one, or 0 when there is none.
                head.station_id = get_best_bs_for_dl(nullptr);
                head.noise = 0;
                head.snr = 0;
            }
            log_operator(_vantrilogger(), INFORM)
                << idText() << QString("\33[0;34m DL delivered, dl_id = %1\33[0m").arg(head.tag_id);
        } else if (st == dlapp_model::dl_fault) {
            log_operator(_vantrilogger(), INFORM)
                << idText() << QString("\033[0;34m DL lost, dl_id = %1\033[0m").arg(head.tag_id);
        }
        // The head leaves both lists before its status is reported, so the host finds the queue
        // with its place already free.
        dl_queue.removeFirst();
        dl_secrets.removeFirst();
        sending_secret = false;
        if (host)
            host->reportDownlinkStatus(head, dev_model);
    }
    send_next();
}
