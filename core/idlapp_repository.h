#pragma once
// Application downlinks and their statuses. Made by IDatabase with a client scope; only
// GetMessages is scoped (by the device links). Every operation throws
// db_general_error_impl when the engine reports an error.
#include <QDateTime>
#include <QString>
#include <list>
#include <optional>
#include <vector>

#include "dlapp_model.h"
#include "exceptions.h"

// How GetMessage's failure for an id that no row has begins; the id follows.
inline const QString kNoDownlinkWithId = QStringLiteral("DL_APP message id not exists: ");

class IDlappRepository {
public:
    virtual ~IDlappRepository() = default;
    // Throws db_general_error_impl "DL_APP message id not exists: <tag>" when none.
    virtual dlapp_model GetMessage(const QString& tag) = 0;
    // Every downlink with status 1 or 2.
    virtual std::list<dlapp_model> GetAllQueuedMessages() = 0;
    // Posting time within from..to (inclusive), the three lists filter when not empty,
    // newest first, at most `limit` rows.
    virtual std::list<dlapp_model> GetMessages(const QDateTime& from, const QDateTime& to,
                                               const std::vector<int>& modems,
                                               const std::vector<int>& stations,
                                               const std::vector<dlapp_model::DLAppStatus>& statuses,
                                               int limit) = 0;
    // A stored tag is an engine error.
    virtual void AddMessage(const dlapp_model& message) = 0;
    // A status change: updates the row of this downlink (same tag, device and posting
    // time), or inserts it; fails, leaving the row, when another downlink holds the tag.
    virtual void UpdateMessage(const dlapp_model& message) = 0;
    virtual void DeleteMessage(const QString& tag) = 0;
    // Every downlink of the device still queued or in process (status 1 or 2) is failed (5): the
    // device is deleted with them.
    virtual void FailUnfinished(int modem_id) = 0;
    // Downlinks of every status 0..5 posted at or before now minus `days`.
    virtual void DeleteMessages(double days) = 0;
};

// The downlink with this id, or none: the one reading of GetMessage's failure for an id that no
// row has. Any other failure is thrown on.
inline std::optional<dlapp_model> FindMessage(IDlappRepository& downlinks, const QString& tag)
{
    try {
        return downlinks.GetMessage(tag);
    } catch (const db_general_error& e) {
        if (e.statement().startsWith(kNoDownlinkWithId))
            return std::nullopt;
        throw;
    }
}
