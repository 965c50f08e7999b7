#include "client_scope.h"

#include <algorithm>

#include "api_keys.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "pooled_connection.h"

QList<client_model> client_scope(const pooled_connection& lease, const QJsonObject& data)
{
    return lease.database()->CreateClientRepository()->GetClient(ExtractApiKeys(data.value(QStringLiteral("api_key"))));
}

QList<client_model> whole_store_scope()
{
    // Storage judges a scope by the roles of its values (sql_text.h): one administrator
    // restricts nothing. No stored client stands behind it.
    return {client_model{QString(), 0, client_model::admin}};
}

bool has_admin(const QList<client_model>& scope)
{
    return std::any_of(scope.cbegin(), scope.cend(),
                       [](const client_model& c) { return c.role == client_model::admin; });
}
