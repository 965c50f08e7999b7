/*
 * Decides whether a command may run, in three tests: accepts_exchange looks at the broker
 * exchange, check_request at the request alone, check_caller at storage. Each lets through the
 * kinds it does not handle, so a rule holds only if all three are run. The first answers with a
 * bool; the other two refuse by throwing, so a normal return means passed. check_caller takes one
 * lease and lends it to the helper for the rule's kind.
 */
#include "access_rules.h"

#include <QJsonObject>
#include <stdexcept>

#include "api_keys.h"
#include "client_scope.h"
#include "command_params.h"
#include "environment.h"
#include "exceptions.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "item_refusal.h"
#include "logger.h"
#include "pooled_connection.h"

namespace {

[[noreturn]] void refuse_as_not_authorized(const QString& text)
{
    // An empty refusal selects the exception's default constructor instead of passing on a blank
    // text.
    if (text.isEmpty())
        throw not_authorized();
    throw not_authorized(text.toStdString());
}

command_access scope_of(const pooled_connection& lease, const QJsonObject& data)
{
    command_access access;
    access.scope = client_scope(lease, data);
    return access;
}

command_access administrator(const access_rule& rule, const pooled_connection& lease, const QJsonObject& data)
{
    command_access access = scope_of(lease, data);
    if (!has_admin(access.scope))
        refuse_as_not_authorized(rule.refusal);
    return access;
}

// The first administrator can only come from the operator: anybody could otherwise make
// themselves administrator of a fresh server.
command_access administrator_once_one_exists(const access_rule& rule, const pooled_connection& lease,
                                             const QJsonObject& data)
{
    const auto clients = lease.database()->CreateClientRepository();
    command_access access;
    if (clients->IsAdminExists()) {
        const std::vector<QString> keys = ExtractApiKeys(data.value(QStringLiteral("api_key")));
        if (keys.empty() || !has_admin(clients->GetClient(keys)))
            throw not_authorized();
        // The scope stays empty here: the clients found are tested for the admin role but not
        // handed on, and bootstrap stays false.
        return access;
    }
    if (!rule.private_connection)
        throw not_authorized();
    access.bootstrap = true;
    return access;
}

command_access device_reached(const pooled_connection& lease, const QJsonObject& data)
{
    command_access access = scope_of(lease, data);
    // The device the command acts on: read as the handler reads it.
    const quint32 modem_id = params::modem_id(data);
    // The repository is created for the caller's scope, so the scope has to be formed first.
    if (!lease.database()->CreateDevRepository(access.scope)->IsDeviceAccesable(static_cast<int>(modem_id)))
        refuse_item(item::device(modem_id));
    return access;
}

// The setting is tested before the scope, so with deletion off the request is refused without its
// keys being looked up.
command_access deletion_granted(const access_rule& rule, const pooled_connection& lease, const QJsonObject& data)
{
    // Read at every request, so granting or revoking needs no restart.
    if (!environment::instance()->get_dbman_settings().devices_del_granted)
        throw MessageException(rule.refusal);
    return scope_of(lease, data);
}

} // namespace

bool accepts_exchange(const access_rule& rule, const QString& exchange)
{
    return rule.kind != AccessKind::integration_exchange || is_integration_exchange(exchange);
}

void check_request(const access_rule& rule, const QJsonDocument& data)
{
    if (rule.kind != AccessKind::api_key_required)
        return;
    // A document that is not an object reads as an empty one, so it is refused like a missing key.
    if (!params::text_or(data.object(), QStringLiteral("api_key")).isEmpty())
        return;
    const char* text = "Rabbit api man: api_key not specified!";
    log_operator(_logger(), ERROR) << text;
    throw std::runtime_error(text);
}

bool reads_storage(AccessKind kind)
{
    // With no default label, the compiler can warn when a new enumerator is missing here.
    switch (kind) {
    case AccessKind::client_scope:
    case AccessKind::admin_only:
    case AccessKind::admin_once_one_exists:
    case AccessKind::per_item:
    case AccessKind::device_access:
    case AccessKind::delete_permission:
        return true;
    case AccessKind::no_check:
    case AccessKind::api_key_required:
    case AccessKind::integration_exchange:
        break;
    }
    return false;
}

command_access check_caller(const access_rule& rule, const QJsonDocument& document)
{
    if (!reads_storage(rule.kind))
        return command_access();
    const pooled_connection lease;
    const QJsonObject data = document.object(); // not an object: every key is absent
    switch (rule.kind) {
    case AccessKind::client_scope:
    case AccessKind::per_item:
        return scope_of(lease, data);
    case AccessKind::admin_only:
        return administrator(rule, lease, data);
    case AccessKind::admin_once_one_exists:
        return administrator_once_one_exists(rule, lease, data);
    case AccessKind::device_access:
        return device_reached(lease, data);
    case AccessKind::delete_permission:
        return deletion_granted(rule, lease, data);
    // These kinds have already left through reads_storage. A new kind that needs storage must be
    // added to both switches, or it returns a default command_access with nothing checked.
    case AccessKind::no_check:
    case AccessKind::api_key_required:
    case AccessKind::integration_exchange:
        break;
    }
    return command_access();
}

bool is_integration_exchange(const QString& exchange)
{
    return exchange == QLatin1String("kaldri.auth");
}
