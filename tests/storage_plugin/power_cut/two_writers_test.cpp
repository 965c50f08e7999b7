// Two writers on the same files, messages in a file of their own: transactions over the message
// file alone and over both files (with a super-journal) taking turns, of sizes that leave longer
// and shorter journals behind one another, one writer closing and opening again on the way. The
// power goes at a random change and the machine comes back with what was not synced in part: for
// one seed in two a random subset of the changes; for the other each page at random, the write
// under way torn (a random run of its bytes reached the disk). The next start finds sound files,
// every transaction reported durable, and each whole or absent.
// A fixed sample of cuts runs here; TARVEX_POWER_CUTS sets how many (the soak script runs
// 10,000: scripts/power_cut_soak.sh) and TARVEX_POWER_CUT_SEED the first seed.
#include <memory>
#include <random>

#include "power_cut_fixture.h"

namespace {

const int transactions = 8;
// The writer that closes and opens again once this transaction is committed.
const int reopened_after = 4;

int fromEnvironment(const char* name, int otherwise)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? otherwise : value.toInt();
}

// Payloads of a size per transaction: journals of many pages, then of a few, so that a journal
// is written over the records another transaction left in it.
int payloadBytesOf(int k)
{
    return k % 3 == 0 ? 20000 : k % 3 == 1 ? 300 : 5000;
}

class TwoWriters : public PowerCutFixture {
protected:
    // Transaction k goes to writer k % 2. The transactions reported durable, in order, until the
    // first that is not; `attempted` gets the last one begun.
    std::vector<int> runTransactions(std::shared_ptr<SqliteDatabaseDirect> writers[2], int* attempted)
    {
        std::vector<int> committed;
        for (int k = 1; k <= transactions; ++k) {
            *attempted = k;
            if (!runTransaction(*writers[k % 2], k, payloadBytesOf(k)))
                break;
            committed.push_back(k);
            if (k == reopened_after) {
                writers[k % 2].reset();
                try {
                    writers[k % 2] = reopen();
                } catch (const std::exception&) {
                    break; // the power went while it closed
                }
            }
        }
        return committed;
    }
};

} // namespace

TEST_F(TwoWriters, EveryCommittedTransactionOutlivesRandomCuts)
{
    const int cuts = fromEnvironment("TARVEX_POWER_CUTS", 200);
    const int first_seed = fromEnvironment("TARVEX_POWER_CUT_SEED", 1);
    disk().restore({});
    open({{"DATABASE", path("main.db3")}, {"PATH_TO_RAM_DB", path("messages.db3")}}).reset();
    const PowerCutDisk::Image fresh = disk().image();

    long changes = 0;
    {
        disk().restore(fresh);
        std::shared_ptr<SqliteDatabaseDirect> writers[2] = {reopen(), reopen()};
        disk().cutAt(-1);
        int attempted = 0;
        ASSERT_EQ(runTransactions(writers, &attempted).size(), size_t(transactions));
        changes = disk().changes();
    }

    for (int run = 0; run < cuts; ++run) {
        const unsigned seed = unsigned(first_seed + run);
        std::mt19937 rng(seed);
        const long cut = std::uniform_int_distribution<long>(0, changes)(rng);
        const bool by_pages = seed % 2 == 1;
        std::string where = "seed " + std::to_string(seed) + ", cut at change " + std::to_string(cut);
        disk().restore(fresh);
        std::vector<int> committed;
        int attempted = 0;
        {
            std::shared_ptr<SqliteDatabaseDirect> writers[2] = {reopen(), reopen()};
            ASSERT_TRUE(writers[0] && writers[1]) << where;
            if (by_pages)
                disk().tearAt(cut, rng);
            else
                disk().cutAt(cut);
            std::vector<std::string> changes_made;
            disk().logChanges(&changes_made);
            committed = runTransactions(writers, &attempted);
            disk().logChanges(nullptr);
            if (cut < long(changes_made.size()))
                where += " (" + changes_made[size_t(cut)] + (by_pages ? ", torn" : "") + ")";
        }
        if (by_pages)
            disk().powerOnByPages(rng);
        else
            disk().powerOn(rng);
        std::shared_ptr<SqliteDatabaseDirect> storage;
        try {
            storage = restart();
        } catch (const std::exception& e) {
            FAIL() << where << ": the start fails: " << e.what();
        }
        std::vector<int> never_begun;
        for (int k = attempted + 1; k <= transactions; ++k)
            never_begun.push_back(k);
        expectCommittedAndWhole(*storage, transactions, committed, never_begun, where);
        if (HasFailure())
            return;
    }
}
