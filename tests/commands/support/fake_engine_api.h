#pragma once
// A fake door into the engine for command tests that need only the engine's answers: the
// test sets what the engine holds and reads what the command asked of it. Answers come at
// once, on the caller's thread.
#include <QJsonObject>
#include <QMap>
#include <QPair>

#include "engine_api.h"
#include "engine_access.h"

namespace testcmd {

class FakeEngineApi final : public EngineApi {
public:
    // What the engine holds.
    QPair<quint32, quint32> active{0, 0};
    bool locked = false;
    QMap<quint32, QJsonObject> protocol_states;  // by modem id
    bool unavailable = false;                    // the engine takes no request

    // What the commands asked.
    int stops = 0;
    QList<quint32> protocol_asks;

    QPair<quint32, quint32> activeDeviceCounts() const override { return active; }
    bool timeSyncLocked() const override { return locked; }
    void setTimeSyncLocked(bool l) override { locked = l; }
    void stopServer() override { ++stops; }
    tarvex::Promise<std::optional<QJsonObject>> protocolState(quint32 modem_id) override
    {
        protocol_asks << modem_id;
        if (unavailable)
            return tarvex::Promise<std::optional<QJsonObject>>::rejected(engine_unavailable());
        const auto it = protocol_states.constFind(modem_id);
        return tarvex::Promise<std::optional<QJsonObject>>::resolved(
            it == protocol_states.constEnd() ? std::nullopt : std::optional<QJsonObject>(*it));
    }
};

} // namespace testcmd
