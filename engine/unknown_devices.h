#pragma once
// UnknownDevices: the modem ids that storage answered it does not hold, and the devices a
// command deleted, with where each stands with storage. None of them is a live device: the
// engine neither takes their uplinks nor answers or announces anything for them. Their
// uplinks are dropped, and storage is asked again at most once a wait, so a device stored
// since is taken up by the answer.
//
// Invariants: an id is here or in the registry's live devices, never both (registering a
// device forgets it here); only an answer to a question asked while the id was here is taken
// (an answer to an older question may tell what storage held before a delete).
// Engine thread only.
#include <QDateTime>
#include <QHash>

#include "device_storage_state.h"

class UnknownDevices {
public:
    bool contains(quint32 modem_id) const { return ids.contains(modem_id); }
    int size() const { return ids.size(); }

    // Storage does not hold the device (answered, or deleted now); any question still out
    // about it no longer counts.
    void notInStorage(quint32 modem_id, const QDateTime& now)
    {
        DeviceStorageState fresh;
        fresh.answered(true, now);
        ids.insert(modem_id, fresh);
    }

    // Whether storage is to be asked again now: the last answer is more than `wait_secs` old
    // and no question is out. A true answer records the question as asked.
    bool askAgainIfDue(quint32 modem_id, const QDateTime& now, qint64 wait_secs)
    {
        auto it = ids.find(modem_id);
        if (it == ids.end() || it->waitingForAnswer() || it->answeredAt().secsTo(now) <= wait_secs)
            return false;
        it->asked(now);
        return true;
    }

    // A question asked while the device was unknown is out.
    bool questionOut(quint32 modem_id) const
    {
        auto it = ids.constFind(modem_id);
        return it != ids.constEnd() && it->waitingForAnswer();
    }

    void forget(quint32 modem_id) { ids.remove(modem_id); }

private:
    QHash<quint32, DeviceStorageState> ids;
};
