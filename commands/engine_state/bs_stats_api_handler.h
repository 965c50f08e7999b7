#pragma once
// "stinfo": the station report. Reads the uplinks of a period from storage (scoped to the
// caller's clients), condenses them into per-modem statistics, takes copies of those
// modems' live models from the engine and hands everything to the station report analysis.
//
// Threads: exec runs on the pool. The engine is reached only through the door's report
// views (engine_api.h), in bounded slices of devices, so the engine thread is never held for long and other work
// (uplinks) goes on between the slices. An engine that does not answer in time is an error
// reply (engine_unavailable), never an empty report.
// A report that cannot fit in the reply limit is refused ("Reply too large") before its
// text is written.
#include <QJsonDocument>
#include <QList>
#include <chrono>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "list_reply.h"
#include "station_report.h"

class BsStatsApiHandler : public std::enable_shared_from_this<BsStatsApiHandler> {
public:
    // Storage limit of the query and refusal threshold.
    static constexpr int kMaxUplinks = 20000000;
    // Devices copied per engine request: a slice takes a few milliseconds of the engine thread.
    static constexpr int kDevicesPerEngineCall = 5000;

    // How long one slice may wait for the engine before the command fails.
    static constexpr std::chrono::milliseconds kEngineWait{30000};

    // `reply_limit`: the most bytes the written report may take (0 for no limit), and the room
    // left for it.
    BsStatsApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<pooled_connection> connection,
                      std::chrono::milliseconds engine_wait = kEngineWait,
                      list_reply::bound reply_limit = list_reply::broker_limit());
    static std::shared_ptr<BsStatsApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<pooled_connection> connection;
    std::chrono::milliseconds engine_wait;
    list_reply::bound reply_limit;
};
