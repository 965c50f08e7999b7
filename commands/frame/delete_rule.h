#pragma once
// The one rule of every delete ("deletedevice", "deletestation", "deletemessage"). Every item
// the request names is judged before anything is deleted: one the caller may not touch refuses
// the whole request (item_refusal.h). Deletes are idempotent: the answer is {"result": true}
// once every item named is deleted or was not stored, and names under "not_stored" those that
// were not, each once, in ascending order (ids as unsigned numbers; a message as the object of
// the five fields that name it), so that a delete sent again succeeds and names what the first
// one took. Ids of another instance's shard are that instance's to answer for and not named.
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <functional>
#include <vector>

#include "signal_payloads.h"

// The ids a delete names, each judged before anything is deleted.
struct delete_plan {
    dev_list_t deleted;              // what the scope reaches, in request order
    std::vector<quint32> not_stored; // named in the answer
};

// Judges `ids` by the one rule: a stored id the scope does not reach refuses the whole request
// (refuse_item, the item `named`); one not stored is named in the answer; every id the scope
// reaches is deleted, one not stored too (an administrator's: the engine may hold it before
// its first save).
delete_plan plan_delete(const std::vector<int>& ids, const std::function<bool(int id)>& stored,
                        const std::function<bool(int id)>& reached, QString (*named)(quint32 id));

// The answer; "not_stored" only when something was not.
QJsonDocument delete_answer(const QJsonArray& not_stored);

// Ids as "not_stored" lists them: ascending, each once.
QJsonArray listed_ids(std::vector<quint32> ids);
