#pragma once
// Stored messages (table "messages" of the message schema): batch inserts, the duplicate
// test, the scoped message query, retention deletes and single deletes. One statement per
// operation on the shared connection; no transaction of its own.
#include <QList>
#include <QString>
#include <memory>

#include "client_model.h"
#include "iultr_repository.h"

class database;
struct sqlite3_stmt;

class SqliteUltrRepositoryDirect : public IUltrRepository {
public:
    SqliteUltrRepositoryDirect(std::shared_ptr<database> db, const QList<client_model>& clients,
                               const QString& schema);

    std::vector<ultr_model> GetMessages(const QDateTime& from, const QDateTime& to, const std::vector<int>& modems,
                                        const std::vector<int>& stations, const std::vector<EntryType>& types,
                                        int limit, bool ascending, bool by_time_saved) override;
    void AddMessage(const ultr_model& message) override;
    void AddMessages(const std::list<ultr_model>& messages) override;
    void DeleteMessages(double days, const std::vector<EntryType>& types) override;
    void DeleteMessage(const QDateTime& time_detected, int modem_id, EntryType type, int station_id,
                       int iterator) override;
    bool IsMessageUniq(const ultr_model& message) override;
    // In sqlite_ultr_history_page.cpp.
    std::vector<stored_ultr> GetMessagesAfter(const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                                              const std::vector<int>& modems, const std::vector<int>& stations,
                                              const std::vector<EntryType>& types, int limit) override;

    // The stored iterator column: the three header flags above the packet iterator.
    static int packed_iterator(const ultr_model& m);
    // The content fingerprint the duplicate test and unique_mes_idx use.
    static QByteArray message_hash(const ultr_model& m);

private:
    // Rows of messages one insert statement of a batch carries, and the parameters of each.
    static constexpr int rows_per_insert = 16;
    static constexpr int message_columns = 12;
    // The insert of `rows` messages.
    QString insert_statement(int rows) const;
    // Binds the parameters of one row from `first` on; `comment` is the message's comment in
    // UTF-8.
    bool bind_message(sqlite3_stmt* st, int first, const ultr_model& m, const QByteArray& comment) const;

    std::shared_ptr<database> db;
    QList<client_model> clients;
    QString schema;
};
