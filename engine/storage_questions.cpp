/*
 * Sends questions about devices to storage as signals and holds back downlink requests until the
 * answer about their key device comes. askForKey puts a request on the list, takeKeyRequest takes
 * it off when a matching answer arrives, and handleOverdueKeyRequests repeats or gives up what
 * stayed unanswered. Nothing here runs a timer, so overdue requests move on only when that last
 * method is called.
 */
#include "storage_questions.h"

#include "clock.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"

void StorageQuestions::ask(VantriDev& device, const dlapp_model& request)
{
    device.storageAsked();
    emit question(device.modemID(), request);
}

void StorageQuestions::askForKey(VantriDev& key_device, const dlapp_model& request)
{
    KeyWait wait;
    wait.key_modem = key_device.modemID();
    wait.request = request;
    wait.asked_ms = tarvex::Clock::nowMs();
    key_waits.append(wait);
    // Asked only after the append: a slot that answers during the emit already finds the request
    // waiting.
    ask(key_device, request);
}

bool StorageQuestions::takeKeyRequest(quint32 key_modem, const dlapp_model& answered_for)
{
    for (int i = 0; i < key_waits.size(); ++i) {
        const KeyWait& w = key_waits[i];
        if (w.key_modem == key_modem && w.request.tag_id == answered_for.tag_id
            && w.request.modem_id == answered_for.modem_id) {
            key_waits.removeAt(i);
            return true;
        }
    }
    return false;
}

bool StorageQuestions::keyRequestWaits(const QString& tag_id) const
{
    for (const KeyWait& w : key_waits)
        if (w.request.tag_id == tag_id)
            return true;
    return false;
}

void StorageQuestions::handleOverdueKeyRequests(const std::function<void(const dlapp_model&)>& giveUp)
{
    const qint64 now = tarvex::Clock::nowMs();
    for (int i = 0; i < key_waits.size();) {
        KeyWait& w = key_waits[i];
        if (now - w.asked_ms <= kAnswerWaitSecs * 1000) {
            ++i;
            continue;
        }
        // Asked at 0 ms, a request is asked again once more than 60000 ms have passed; after as
        // long a wait again, questions is 2 and it is given up.
        if (w.questions >= 2) {
            const KeyWait gone = key_waits.takeAt(i);
            giveUp(gone.request);
            continue;
        }
        log_operator(_logger(), ERROR) << "Storage did not answer for KEY device " << hexId(w.key_modem)
                                       << " within 60 s, asking again";
        ++w.questions;
        w.asked_ms = now;
        emit question(w.key_modem, w.request);
        ++i;
    }
}
