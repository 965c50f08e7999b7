#pragma once
// StorageQuestions: the engine's questions to storage about a device's stored parameters,
// and the downlink requests with a KEY placeholder that wait for their key device's answer.
// A question goes out as one signal carrying the request it is asked for (an empty request
// for an uplink's device); the answer comes back to the manager with the same request.
//
// Invariants: every question is recorded on its device (VantriDev::storageAsked) before it
// leaves; an answer releases at most one waiting KEY request, the one it was asked for; a
// KEY request without an answer is asked again once after kAnswerWaitSecs, then given up.
#include <QList>
#include <QObject>
#include <functional>

#include "dlapp_model.h"

class VantriDev;

class StorageQuestions : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kAnswerWaitSecs = 60;

    explicit StorageQuestions(QObject* parent = nullptr) : QObject(parent) {}

    void ask(VantriDev& device, const dlapp_model& request = dlapp_model());
    // Asks again about a device storage did not hold (UnknownDevices records the question).
    void askAboutUnknown(quint32 modem_id) { emit question(modem_id, dlapp_model()); }
    // Asks for the key device of a KEY request and keeps the request until the answer.
    void askForKey(VantriDev& key_device, const dlapp_model& request);
    // Takes the KEY request the answer about `key_modem` was asked for; false when none
    // waits for it (given up meanwhile, or never asked).
    bool takeKeyRequest(quint32 key_modem, const dlapp_model& answered_for);
    // Asks again for KEY requests without an answer in time; hands those asked twice to
    // giveUp, in the order they came.
    void handleOverdueKeyRequests(const std::function<void(const dlapp_model& request)>& giveUp);
    int waitingKeyRequests() const { return key_waits.size(); }
    // Whether a KEY request with this downlink id waits for its answer.
    bool keyRequestWaits(const QString& tag_id) const;

signals:
    void question(quint32 modem_id, dlapp_model request);

private:
    struct KeyWait {
        quint32 key_modem = 0;
        dlapp_model request;
        qint64 asked_ms = 0;
        int questions = 1;
    };
    QList<KeyWait> key_waits;
};
