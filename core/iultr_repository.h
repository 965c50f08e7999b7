#pragma once
// Stored messages: uplinks, their copies, application messages, downlink packets and
// information entries, told apart by EntryType. Made by IDatabase with a client scope;
// GetMessages and DeleteMessage are scoped by the device links, the rest act on every row.
// Every operation throws db_general_error_impl when the engine reports an error.
#include <QDateTime>
#include <list>
#include <vector>

#include "entry_type.h"
#include "exceptions.h"
#include "stored_ultr.h"
#include "ultr_model.h"

class IUltrRepository {
public:
    virtual ~IUltrRepository() = default;
    // Times within from..to (inclusive); `by_time_saved` selects the time that filters and
    // orders, and then needs exactly one modem id. At most `limit` rows.
    virtual std::vector<ultr_model> GetMessages(const QDateTime& from, const QDateTime& to,
                                                const std::vector<int>& modems,
                                                const std::vector<int>& stations,
                                                const std::vector<EntryType>& types, int limit,
                                                bool ascending, bool by_time_saved) = 0;
    virtual void AddMessage(const ultr_model& message) = 0;
    // In list order, several rows a statement; the first failing row throws, and neither it, the
    // rows after it nor those written with it in its statement are stored: the caller gives
    // up what the call wrote (its transaction, or a savepoint).
    virtual void AddMessages(const std::list<ultr_model>& messages) = 0;
    // Messages detected at or before now minus `days` (fractions allowed) of the given
    // kinds (every kind when empty).
    virtual void DeleteMessages(double days, const std::vector<EntryType>& types) = 0;
    // The one message with that detection second, device, kind, station and stored
    // iterator value.
    virtual void DeleteMessage(const QDateTime& time_detected, int modem_id, EntryType type,
                               int station_id, int iterator) = 0;
    // False when a stored message with the same device, iterator, payload and kind was
    // detected less than 60 s away from this one.
    virtual bool IsMessageUniq(const ultr_model& message) = 0;

    // A page of history in ascending (detection time, row id) order: the messages after
    // (after_time, after_row_id), detected at or before `to`, of the given modems, stations
    // and kinds (each: any when empty), at most `limit` (a negative limit: no limit). Pass
    // after_row_id 0 to start at after_time itself. Storage that cannot page this way
    // throws db_general_error_impl.
    virtual std::vector<stored_ultr> GetMessagesAfter(const QDateTime& after_time, qint64 after_row_id,
                                                      const QDateTime& to, const std::vector<int>& modems,
                                                      const std::vector<int>& stations,
                                                      const std::vector<EntryType>& types, int limit)
    {
        (void)after_time, (void)after_row_id, (void)to, (void)modems, (void)stations, (void)types, (void)limit;
        throw db_general_error(QStringLiteral("GetMessagesAfter"), QStringLiteral("not supported by this storage"));
    }
};
