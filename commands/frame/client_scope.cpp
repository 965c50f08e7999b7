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

bool has_admin(const QList<client_model>& scope)
{
    return std::any_of(scope.cbegin(), scope.cend(),
                       [](const client_model& c) { return c.role == client_model::admin; });
}
