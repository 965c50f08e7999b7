#pragma once
// The client scope of a request: the stored clients that its API keys stand for. Every
// scoped repository of a command is made for this list; a role-0 client in it sees all.
#include <QJsonObject>
#include <QList>

#include "client_model.h"

class pooled_connection;

// The clients of the keys in data["api_key"] (ExtractApiKeys), looked up on the handler's
// own lease. Unknown keys are ignored while one key is known; none known (no key at all
// included) throws no_api_key_in_db.
QList<client_model> client_scope(const pooled_connection& lease, const QJsonObject& data);

// A scope whose reads reach every row, for a read that tells whether an item is stored at all
// before the caller's own scope decides whether the caller may touch it. Never for an access
// test: storage judges those by the roles stored for the scope's ids, and it has none.
QList<client_model> whole_store_scope();

// Administrator by role in the scope: the scope holds a role-0 client.
bool has_admin(const QList<client_model>& scope);
