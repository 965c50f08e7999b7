/*
 * Two access tests that differ in outcome: the administrator test throws, the exchange test
 * returns a bool.
 */
#include "access_rules.h"

#include "client_scope.h"
#include "exceptions.h"

void require_admin_role(const QList<client_model>& scope, const char* text)
{
    if (!has_admin(scope))
        throw not_authorized(text);
}

bool is_integration_exchange(const QString& exchange)
{
    return exchange == QLatin1String("kaldri.auth");
}
