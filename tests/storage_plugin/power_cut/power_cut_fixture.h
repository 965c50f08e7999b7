#pragma once
// The power-cut tests' common ground: the in-memory disk as the engine's default layer, storage
// instances opened on it from the fixture's settings file, numbered transactions that each
// leave a trace of their own, and the look at the files after the power comes back.
//
// Transaction k stores three uplinks of modem k and, for even k, the device k itself: with
// messages in a file of their own, the odd ones write the message file alone and the even ones
// both files (a transaction over two files, with a super-journal).
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "power_cut_disk.h"
#include "vantri_dev_model.h"

class PowerCutFixture : public PluginFixture {
protected:
    static void SetUpTestSuite();

    static PowerCutDisk& disk() { return PowerCutDisk::install(); }

    // A storage instance on the files of the settings the fixture wrote last, as they stand,
    // opened as a later opening of the process (writing the settings again for every open would
    // cost a real sync each time).
    std::shared_ptr<SqliteDatabaseDirect> reopen();
    // The same, opened as the first opening of a process that starts after a power cut: the
    // checks a start makes run on the files as the cut left them.
    std::shared_ptr<SqliteDatabaseDirect> restart();

    static std::list<ultr_model> uplinksOf(int k, int payload_bytes = 300);
    static vantri_dev_model deviceOf(int k);
    // Writes transaction k on `storage` (its uplinks with payloads of `payload_bytes`) and commits
    // it; whether the commit was reported durable. A failure rolls back what is open.
    static bool runTransaction(SqliteDatabaseDirect& storage, int k, int payload_bytes = 300);

    // What the files hold after the cut: sound files, each of the transactions 1..`last` whole
    // or absent, every one of `committed` present, and none of `never_begun`.
    void expectCommittedAndWhole(SqliteDatabaseDirect& storage, int last, const std::vector<int>& committed,
                                 const std::vector<int>& never_begun, const std::string& where);

    static const int messages_per_transaction = 3;
};
