#pragma once
// The server's message statistics (table "stats" of the main schema), one sample per
// minute: counting the last minute of the message tables into a sample, per-second rates,
// hourly and daily totals, the online-station count and retention deletes. Windows end at
// the server clock's "now". Never scoped; no transaction of its own.
#include <QString>
#include <memory>
#include <vector>

#include "entry_type.h"
#include "istat_repository.h"

class database;

class SqliteStatRepositoryDirect : public IStatRepository {
public:
    // `schema`: the schema of the message tables ("main" or "messages_db").
    SqliteStatRepositoryDirect(std::shared_ptr<database> db, const QString& schema);

    double GetMessagesPerSec(MsgType type) override;
    int GetMessages(MsgType type, MsgPeriod period) override;
    int GetCountBsOnline() override;
    // Throws (and stores nothing) when a count fails or a sample of the same second exists.
    void SetLastMinuteSample() override;
    void DeleteMessages(double days) override;

private:
    int getLastMinuteMessages(const std::vector<EntryType>& kinds, qint64 now);
    int getLastMinuteDlAppMessages(qint64 now);
    int getLastMinuteDeliveredDlAppMessages(qint64 now);
    int count_in_window(const QString& statement, const QString& error, qint64 from, qint64 to);

    std::shared_ptr<database> db;
    QString schema;
};
