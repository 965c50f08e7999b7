#include "vantri_man_door.h"

#include <QMetaObject>

#include "engine_access.h"
#include "prot_state_json.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

class VantriManDoor final : public EngineApi {
public:
    explicit VantriManDoor(std::shared_ptr<VantriMan> engine) : engine(std::move(engine)) {}

    QPair<quint32, quint32> activeDeviceCounts() const override { return engine->getActiveModemsStat(); }
    bool timeSyncLocked() const override { return engine->isTimeSyncLocked(); }
    void setTimeSyncLocked(bool locked) override { engine->setTimeSyncLocked(locked); }

    void stopServer() override { QMetaObject::invokeMethod(engine.get(), "stop_app", Qt::QueuedConnection); }

    tarvex::Promise<std::optional<QJsonObject>> protocolState(quint32 modem_id) override
    {
        // The mailbox is the engine's child: while a task can run, the engine is there.
        VantriMan* e = engine.get();
        return engine_access::call_async(engine->engineMailbox(), [e, modem_id]() -> std::optional<QJsonObject> {
            const std::shared_ptr<VantriDev> device = e->findDevice(modem_id);
            if (!device)
                return std::nullopt;
            vantri_prot_state state;
            device->protocol().get_state(state);
            return protStateJson(state);
        });
    }

private:
    std::shared_ptr<VantriMan> engine;
};

} // namespace

std::shared_ptr<EngineApi> makeEngineApi(std::shared_ptr<VantriMan> engine)
{
    return std::make_shared<VantriManDoor>(std::move(engine));
}
