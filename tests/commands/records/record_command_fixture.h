#pragma once
// The query and write commands over stored records (messages, stations, clients, station
// history and statistics, downlinks) against the real storage plugin on a temporary SQLite
// file, with a real radio engine and storage manager wired as in the server. Handlers run on
// a thread of their own while the test's thread runs the engine's event loop.
#include <list>

#include "stored_command_test.h"

namespace recordcmd {

constexpr qint64 kNowSecs = 1700000000;

// Keys of the stored clients.
inline const QString kAdmin = QStringLiteral("adm-key");
inline const QString kUserA = QStringLiteral("user-a");  // devices 10 and 11, stations 1 and 2
inline const QString kUserB = QStringLiteral("user-b");  // device 12, station 3

using testcmd::command;
using testcmd::kAdminScope;

class RecordCommandTest : public testcmd::StoredCommandTest {
protected:
    struct Setup {
        std::list<bs_model> stations;  // stored before the clients are linked
        bool withClients = true;       // kAdmin, kUserA and kUserB
        int instances = 1;
        int instance = 0;
        bool deleteGranted = true;
    };

    RecordCommandTest() : StoredCommandTest(kNowSecs * 1000) {}

    // Settings file, storage with devices 10..13, the given stations and the clients; then
    // the engine built from storage and the storage manager wired to it.
    void start(const Setup& setup);
};

} // namespace recordcmd
