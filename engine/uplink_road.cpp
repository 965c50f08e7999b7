#include "uplink_road.h"

#include "bs.h"
#include "clock.h"
#include "device_registry.h"
#include "hex_id.h"
#include "log_quote.h"
#include "logger.h"
#include "save_batches.h"
#include "storage_questions.h"
#include "vantri_dev.h"

namespace {

// Legacy-generation packets are taken only from the old devices' id ranges.
bool inLegacyRanges(quint32 id)
{
    return (id >= 0x6F0000 && id <= 0x6F7000) || (id >= 0x6FA000 && id <= 0x6FD000);
}

} // namespace

UplinkRoad::UplinkRoad(DeviceRegistry& registry_, StorageQuestions& questions_, SaveBatches& batches_,
                       VantriDeviceHost* host_, QObject* parent)
    : QObject(parent), registry(registry_), questions(questions_), batches(batches_), host(host_)
{
}

// ---------------------------------------------------------------- entry

void UplinkRoad::enter(const ultr& u)
{
    admit(Entry{u, Stage::Fresh});
}

void UplinkRoad::admit(const Entry& e)
{
    const ultr& u = e.u;
    const ultr_model& m = u.get_model();
    if (!registry.belongsToThisInstance(m.modem_id))
        return;  // another instance's device: not ours to log
    if (m.generation == 0 && !inLegacyRanges(m.modem_id))
        return logDrop(u, "Kaldri packet");
    if (registry.unknown().contains(m.modem_id))
        return dropOfUnknownDevice(u);
    if (!registry.hasDevice(m.modem_id))
        registerAndAskStorage(m.modem_id);
    if (auto station = registry.station(m.station_id))
        station->get_mutable_model().binary_mark = m.binary_mark;
    queue.append(e);
    if (queue.size() > kQueueLimit && !queue_full) {
        queue_full = true;
        log_operator(_logger(), DEBUG) << "VantriMan: ul_query_full_or_free(true)" << '\n';
        emit became_full();
    }
    pass();
}

void UplinkRoad::registerAndAskStorage(quint32 modem_id)
{
    vantri_dev_model m;
    m.modem_id = modem_id;
    auto d = registry.addDevice(m, host);
    log_operator(_logger(), DEBUG) << "Emit get modem data in DB :" << hexId(modem_id);
    questions.ask(*d);
}

void UplinkRoad::dropOfUnknownDevice(const ultr& u)
{
    // A device stored since is found by asking again, at most once a wait; the asking
    // uplink goes like the others.
    const quint32 modem_id = u.get_model().modem_id;
    if (registry.unknown().askAgainIfDue(modem_id, tarvex::Clock::nowUtc(), kStorageAnswerWaitSecs))
        questions.askAboutUnknown(modem_id);
    logDrop(u, "No modem in DB");
}

void UplinkRoad::continueAfterUniquenessAnswer(const ultr& u, bool unique)
{
    // The answered uplink queues again behind its device's others and meets the
    // registration and station checks of that moment; the device then takes the verdict.
    // Only the question about a redelivered uplink carries the redelivery.
    if (u.delivery.redelivered) {
        if (!unique)
            return logDrop(u, "redelivered, storage holds it already");
        return admit(Entry{u, Stage::RedeliveredNotStored});
    }
    admit(Entry{u, unique ? Stage::FoundUnique : Stage::FoundCopy});
}

// ---------------------------------------------------------------- the pass

void UplinkRoad::pass()
{
    if (in_pass)
        return;
    in_pass = true;
    for (auto it = queue.begin(); it != queue.end();) {
        Context c{it->u, it->stage, it->u.get_model().modem_id, nullptr};
        switch (runSteps(c)) {
        case Step::KeepQueued:
            ++it;
            break;
        case Step::Drop:
            it = queue.erase(it);
            break;
        case Step::GoOn: {
            Entry work = *it;
            it = queue.erase(it);
            // The device stays alive through its own outputs, whatever they lead to.
            const std::shared_ptr<VantriDev> device = c.device;
            // What the uplink causes reaches storage in one go.
            struct HeldFlushes {
                SaveBatches& b;
                ~HeldFlushes() { b.releaseFlushes(); }
            } held{batches};
            batches.holdFlushes();
            handOver(work, *device);
            break;
        }
        }
    }
    in_pass = false;

    batches.flushOldAfterPass();
    if (queue.isEmpty() && queue_full) {
        queue_full = false;
        log_operator(_logger(), DEBUG) << "VantriMan: ul_query_full_or_free(false)" << '\n';
        emit became_ready();
    }
}

UplinkRoad::Step UplinkRoad::runSteps(Context& c)
{
    using StepFn = Step (UplinkRoad::*)(Context&);
    static constexpr StepFn kFreshUplink[] = {
        &UplinkRoad::deviceStillRegistered, &UplinkRoad::storageHasAnswered,   &UplinkRoad::checkAndDecipher,
        &UplinkRoad::stationMayCarry,       &UplinkRoad::stampStationTimeZone,
    };
    // Checked and deciphered before storage's duplicate test: only what may have changed since.
    static constexpr StepFn kAnsweredUplink[] = {
        &UplinkRoad::deviceStillRegistered,
        &UplinkRoad::storageHasAnswered,
        &UplinkRoad::stationMayCarry,
        &UplinkRoad::stampStationTimeZone,
    };
    if (c.stage != Stage::Fresh) {
        for (StepFn step : kAnsweredUplink)
            if (const Step s = (this->*step)(c); s != Step::GoOn)
                return s;
    } else {
        for (StepFn step : kFreshUplink)
            if (const Step s = (this->*step)(c); s != Step::GoOn)
                return s;
    }
    return Step::GoOn;
}

UplinkRoad::Step UplinkRoad::deviceStillRegistered(Context& c)
{
    c.device = registry.device(c.modem_id);
    return c.device ? Step::GoOn : drop(c, "device deleted while its uplinks waited");
}

UplinkRoad::Step UplinkRoad::storageHasAnswered(Context& c)
{
    if (!c.device->waitingForStorage())
        return Step::GoOn;
    askAgainWhenUnanswered(*c.device);
    return Step::KeepQueued;
}

UplinkRoad::Step UplinkRoad::checkAndDecipher(Context& c)
{
    const ultr_model& m = c.u.get_model();
    if (m.generation == 0) {
        // A legacy receiver's autocorrection turns noise into this empty packet.
        if (m.iterator == 0 && m.payload == QByteArray(8, '\0'))
            return drop(c, "Autocorrection filtered");
        c.device->decipherLegacy(c.u);
        return Step::GoOn;
    }
    const QByteArray received = m.payload;
    if (c.device->checkAndDecipher(c.u))
        return Step::GoOn;
    QString reason = QString("CRC mismatch PLD: %1").arg(log_quote::hex(received));
    reason += m.generation == 2 ? QString(" Crypto_iter: %1").arg(m.crypto_iter) : QString(" Iter: %1").arg(m.iterator);
    return drop(c, reason);
}

UplinkRoad::Step UplinkRoad::stationMayCarry(Context& c)
{
    auto station = registry.station(c.u.get_model().station_id);
    if (station && station->lets_uplinks_of(&c.device->model()))
        return Step::GoOn;
    return drop(c, "Client has no UL access through this station");
}

UplinkRoad::Step UplinkRoad::stampStationTimeZone(Context& c)
{
    if (auto station = registry.station(c.u.get_model().station_id))
        c.u.get_mutable_model().bs_tz = station->get_model().timezone_offset;
    return Step::GoOn;
}

void UplinkRoad::handOver(Entry& e, VantriDev& device)
{
    switch (e.stage) {
    case Stage::Fresh:
        if (e.u.delivery.redelivered)
            return askWhetherRedeliveredIsStored(e.u);
        return judgeByDevice(e.u, device);
    case Stage::RedeliveredNotStored:
        // Storage does not hold it: the device judges it as it would a fresh uplink, so
        // copies of one packet redelivered from two stations are told apart by the device.
        return judgeByDevice(e.u, device);
    case Stage::FoundUnique:
    case Stage::FoundCopy:
        return acceptUniquenessAnswer(e.u, device, e.stage == Stage::FoundUnique);
    }
}

void UplinkRoad::askWhetherRedeliveredIsStored(const ultr& u)
{
    // Storage answers behind every batch handed to it before the question, so what this
    // engine already took of the same packet counts in the answer.
    batches.flushAll();
    // Asked as the radio packet's own row, the one every stored uplink has.
    ultr question = u;
    question.get_mutable_model().type = EntryType::UL_Uniq;
    emit uniqueness_question(question);
}

void UplinkRoad::judgeByDevice(ultr& u, VantriDev& device)
{
    if (device.judgeUplink(u))
        batches.queueMessage(u);
    else
        askWhetherStaleIsStored(u);
}

void UplinkRoad::askWhetherStaleIsStored(const ultr& u)
{
    // The answer is a verdict on the packet, whatever delivery brought it.
    ultr question = u;
    question.delivery.redelivered = false;
    emit uniqueness_question(question);
}

void UplinkRoad::acceptUniquenessAnswer(ultr& u, VantriDev& device, bool unique)
{
    device.takeUniquenessAnswer(u, unique);
    batches.queueMessage(u);
}

UplinkRoad::Step UplinkRoad::drop(Context& c, const QString& reason)
{
    logDrop(c.u, reason);
    return Step::Drop;
}

void UplinkRoad::logDrop(const ultr& u, const QString& reason) const
{
    log_operator(_logger(), DEBUG) << "Uplink dropped, id: " << hexId(u.get_model().modem_id)
                                   << " bs: " << u.get_model().station_id << ": " << reason;
}

quint64 UplinkRoad::lowestQueuedSequence() const
{
    quint64 lowest = 0;
    for (const Entry& e : queue) {
        const quint64 s = e.u.delivery.sequence;
        if (s && (!lowest || s < lowest))
            lowest = s;
    }
    return lowest;
}

// ---------------------------------------------------------------- storage answers and deletions

void UplinkRoad::askAgainWhenUnanswered(VantriDev& d)
{
    // Held uplinks are never given up for a slow answer: the broker only lets go of what
    // storage holds, so dropping them here would lose acknowledged uplinks. They keep the
    // station link's window (and the stream) waiting until storage answers.
    const qint64 waited = tarvex::Clock::nowMs() - d.storage().askedAt().toMSecsSinceEpoch();
    if (waited / 1000 <= kStorageAnswerWaitSecs)
        return;
    log_operator(_logger(), ERROR) << "Storage did not answer for modem " << hexId(d.modemID()) << " within 60 s ("
                                   << d.storage().unansweredQuestions() << " questions open), asking again";
    questions.ask(d);
}

void UplinkRoad::storageAnswered(quint32 modem_id, bool known)
{
    if (!known)
        dropQueuedUplinksOf(modem_id, "No modem in DB");
}

int UplinkRoad::dropQueuedUplinksOf(quint32 modem_id, const QString& reason)
{
    int dropped = 0;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->u.get_model().modem_id == modem_id) {
            logDrop(it->u, reason);
            it = queue.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

void UplinkRoad::dropUplinksOfDeletedDevices()
{
    for (auto it = queue.begin(); it != queue.end();) {
        if (!registry.hasDevice(it->u.get_model().modem_id))
            it = queue.erase(it);
        else
            ++it;
    }
}
