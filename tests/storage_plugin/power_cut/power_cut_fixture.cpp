/*
 * Commits numbered transactions on storage instances whose SQLite files live on the simulated
 * disk, then judges from the rows alone which of them outlived a power cut. A test opens a
 * storage, lets runTransaction build and commit transaction k, and after the cut hands a restarted
 * storage to expectCommittedAndWhole. The two ends meet in the number k: it is the modem id
 * written with the rows and the one they are counted by.
 */
#include "power_cut_fixture.h"

#include <set>

#include "idev_repository.h"
#include "iultr_repository.h"
#include "opened_files.h"
#include "page_cache_memory.h"
#include "sqlite_settings.h"
#include "storage_instance.h"

void PowerCutFixture::SetUpTestSuite()
{
    // Both before the engine's first use, as in the program.
    install_page_cache_memory();
    PowerCutDisk::install();
}

std::shared_ptr<SqliteDatabaseDirect> PowerCutFixture::reopen()
{
    QSettings ini(path(QStringLiteral("tarvex.ini")), QSettings::IniFormat);
    return std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
}

std::shared_ptr<SqliteDatabaseDirect> PowerCutFixture::restart()
{
    QSettings ini(path(QStringLiteral("tarvex.ini")), QSettings::IniFormat);
    const SQliteSettings config = parseConfig(ini);
    return std::make_shared<SqliteDatabaseDirect>(config, openFiles(config, true));
}

std::list<ultr_model> PowerCutFixture::uplinksOf(int k, int payload_bytes)
{
    // For k = 2 and i = 1 the time is 1700000021 and the payload is payload_bytes times 'b', then
    // the byte 2. Ten seconds between transactions keep their times apart while each has at most
    // ten messages.
    std::list<ultr_model> rows;
    for (int i = 0; i < messages_per_transaction; ++i)
        rows.push_back(sample_message(quint32(k), 1700000000 + k * 10 + i, EntryType::UL_Uniq,
                                      QByteArray(payload_bytes, char('a' + i)).append(char(k))));
    return rows;
}

vantri_dev_model PowerCutFixture::deviceOf(int k)
{
    vantri_dev_model d;
    d.modem_id = quint32(k);
    d.hw_type = QStringLiteral("METER");
    return d;
}

bool PowerCutFixture::runTransaction(SqliteDatabaseDirect& storage, int k, int payload_bytes)
{
    try {
        storage.BeginTransaction();
        storage.CreateUltrRepository(admin())->AddMessages(uplinksOf(k, payload_bytes));
        if (k % 2 == 0)
            storage.CreateDevRepository(admin())->CreateDevice(deviceOf(k));
        // Any other state counts as not committed, yet its rows may still turn up after the cut,
        // so callers must not list such a transaction as never begun.
        return storage.CommitTransaction().state == CommitOutcome::State::durable;
    } catch (const std::exception&) {
        storage.RollbackTransaction();
        return false;
    }
}

void PowerCutFixture::expectCommittedAndWhole(SqliteDatabaseDirect& storage, int last,
                                              const std::vector<int>& committed,
                                              const std::vector<int>& never_begun, const std::string& where)
{
    EXPECT_EQ(rows_on(storage, "PRAGMA integrity_check"), QStringList({"ok"})) << where;
    std::set<int> present;
    for (int k = 1; k <= last; ++k) {
        // An empty answer counts as 0 rows, since value(0) then gives an empty string.
        const int messages = rows_on(storage, QString("SELECT count(*) FROM %1.messages WHERE modem_id = %2")
                                                  .arg(storage.messagesSchema())
                                                  .arg(k))
                                 .value(0)
                                 .toInt();
        const int devices =
            rows_on(storage, QString("SELECT count(*) FROM radiomodems WHERE id = %1").arg(k)).value(0).toInt();
        EXPECT_TRUE(messages == 0 || messages == messages_per_transaction) << where << ", transaction " << k;
        // Device and uplinks of an even k belong to one transaction, so either without the other
        // means that only part of it survived.
        if (k % 2 == 0) {
            EXPECT_EQ(devices, messages > 0 ? 1 : 0) << where << ", transaction " << k;
        }
        if (messages > 0)
            present.insert(k);
    }
    // A transaction in neither list, the one under way at the cut, may be present or absent; only
    // its wholeness was checked above.
    for (int k : committed)
        EXPECT_TRUE(present.count(k)) << where << ": committed transaction " << k << " is lost";
    for (int k : never_begun)
        EXPECT_FALSE(present.count(k)) << where << ": transaction " << k << " was never begun";
}
