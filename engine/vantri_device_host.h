#pragma once
// What one device engine (VantriDev) needs from the engine that holds it: the inbox for
// copies taken by other threads, the instance and time-sync facts, the stations, the
// rating-pass queue, and the roads out (device saves, downlink statuses, assembled
// messages, device heartbeats and radio-ready downlink packets).
//
// VantriMan implements it; a device never sees the manager itself, so the manager's state
// changes only through the manager's own code. Every call comes on the engine thread,
// except engineMailbox(), which any thread may reach.
#include <QtGlobal>
#include <memory>

#include "dlapp_model.h"
#include "dltr.h"
#include "hb_model.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

namespace engine_access {
class Mailbox;
}

class bs;

class VantriDeviceHost {
public:
    virtual ~VantriDeviceHost() = default;

    // The inbox through which other threads run their reads on the engine thread.
    virtual engine_access::Mailbox& engineMailbox() = 0;
    virtual qint32 get_instance_id() const = 0;
    virtual bool isTimeSyncLocked() const = 0;

    // The live station, or null when none is registered under that id.
    virtual std::shared_ptr<bs> findStation(quint32 bs_id) const = 0;

    // Runs the device's pass over all its station ratings 500 ms from now.
    virtual void scheduleRatingPass(quint32 modem_id) = 0;

    // Roads out: the device's parameters to storage, one downlink request's status, one
    // assembled application message, one device heartbeat, one downlink packet to send.
    virtual void saveDevice(const vantri_dev_model& dev) = 0;
    virtual void reportDownlinkStatus(const dlapp_model& dl, const vantri_dev_model& dev) = 0;
    virtual void messageAssembled(ultr_model& message) = 0;
    virtual void heartbeatReceived(hb_model& heartbeat) = 0;
    virtual void packetReady(dltr& packet) = 0;
};
