#pragma once
// A client's downlink as its command ("dl", "send_dl") hands it to the engine, and what the
// engine did with it before the command answers: queued (or, for a KEY placeholder whose device
// storage must first be asked about, taken to be queued once its key is there), or refused, and
// why. A refused request was neither queued nor reported nor stored: its id is free.
#include <QString>
#include <QtGlobal>
#include <optional>

#include "bs_model.h"
#include "dlapp_model.h"
#include "vantri_dev_model.h"

struct downlink_request {
    dlapp_model record;
    bool key_authorised = false; // the caller's access to a KEY placeholder's device was checked
    // The claim of its id (EngineApi::claimDownlinkId), given back once it is taken; 0: none.
    QString claimed_id;
    quint64 token = 0;
    // The device, the station it names and a KEY placeholder's device as the command read them
    // from storage while `read_at` commands' commits were confirmed: the engine takes up those it
    // does not hold (stored by another program) and fills the key from them.
    std::optional<vantri_dev_model> device;
    std::optional<bs_model> station;
    std::optional<vantri_dev_model> key_device;
    quint64 read_at = 0;
};

struct downlink_verdict {
    enum class outcome {
        queued,
        no_device,  // the device is not stored (`id`)
        no_station, // the station named is not stored (`id`)
        queue_full, // the device's queue holds as many downlinks as it takes
        refused,    // the payload breaks a rule (`reason`)
    };
    outcome result = outcome::queued;
    quint32 id = 0;
    QString reason;

    bool queued() const { return result == outcome::queued; }
};
