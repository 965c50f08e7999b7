#pragma once
// What every request of the HTTP API shares, fixed once the server starts: the objects the
// command handlers are built from, the command table, the token settings, the time limits and
// the static files' directory. Read-only after start, but for the server's stop, which is set
// once and read on any thread; the routers of one server hold it.
#include <QString>
#include <atomic>
#include <memory>

#include "command_services.h"
#include "settings_records.h"

class CommandTable;

namespace tarvex::http {

struct http_api_timing {
    int command_timeout_ms = 240000;       // a command, counted from its submission
    int exception_test_timeout_ms = 4000;  // "/api/exception": answers 408 then
    int exception_test_delay_ms = 5000;    // ... because its result would come only then
};

struct http_api_context {
    command_services services; // no connection: no broker connection received the request
    const CommandTable* commands = nullptr;
    http_api_settings tokens;
    http_api_timing timing;
    QString ui_dir = QStringLiteral("ui"); // relative to the working directory
    // Set as the server stops: a request that ends from then on is answered 503 "stopping".
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tarvex::http
