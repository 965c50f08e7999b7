#pragma once
// The access kinds of the commands and their checks. Each command uses one kind; the command
// table names it per row, and the command runner applies it before the handler runs (one
// check per kind, below), handing the handler what it found (command_access).
//
//   no check              "api_key" is not read
//   client scope          the scope is formed (client_scope.h); unknown keys: no_api_key_in_db
//   administrator only    a role-0 client in the scope, else not_authorized with the row's text
//   administrator once one exists
//                         "clients": the scope must hold a role-0 client once storage has one;
//                         while it has none only the private API connection may (bootstrap)
//   per-item check        the scope is formed; the handler applies the repository's
//                         accessibility test to every listed device or station before it
//                         changes anything, and one inaccessible item refuses the whole
//                         request, not_authorized naming it (item_refusal.h)
//   device access         "send_dl": the device repository's test for "modem_id", else
//                         not_authorized naming the device; "dl" checks its keys on the
//                         engine itself, among its device checks (an administrator key by
//                         the engine's list or a key of the device's own list)
//   API key required      a non-empty "api_key" text, not looked up; else an error that is
//                         logged: "Rabbit api man: api_key not specified!"
//   integration exchange  only requests that came through the exchange "kaldri.auth"
//   delete permission     DEVICES_DEL_GRANTED, else a MessageException with the row's text;
//                         then the scope is formed; a stored item it does not reach refuses
//                         the whole request (item_refusal.h), ids not stored are answered
//                         as such (delete_rule.h)
#include <QJsonDocument>
#include <QList>
#include <QString>

#include "client_model.h"
#include "fair_pool.h"
#include "shard.h"

enum class AccessKind {
    no_check,
    client_scope,
    admin_only,
    admin_once_one_exists,
    per_item,
    device_access,
    api_key_required,
    integration_exchange,
    delete_permission,
};

namespace request_fields {
struct command_fields;
}

// One row's access as the runner applies it.
struct access_rule {
    AccessKind kind = AccessKind::no_check;
    // What a caller the check refuses reads (administrator only, delete permission).
    QString refusal;
    // The request came on the private API connection.
    bool private_connection = false;
    // The row's request fields, checked before anything else (command_fields.h); none: unchecked.
    const request_fields::command_fields* fields = nullptr;
    // The command and this instance's part of the network: a command on devices another
    // instance serves is refused right after the fields, before anything is asked of storage
    // (instance_rule.h).
    QString msg_type;
    Shard shard;
};

// What the check found out about the caller, for the handler.
struct command_access {
    QList<client_model> scope;  // the clients of the request's keys, for the kinds that form one
    bool bootstrap = false;     // administrator once one exists: taken only because none is stored yet
    // The caller's share of the command pool: the handler's own pool work goes under it
    // (run_on_pool(f, access.pool)). Set by the runner, not by the check.
    tarvex::pool_share pool;
};

// The exchange test, asked by the broker API before the command starts.
bool accepts_exchange(const access_rule& rule, const QString& exchange);

// The part of the check that reads only the request. Throws the refusal. Any thread.
void check_request(const access_rule& rule, const QJsonDocument& data);

// Whether the rest of the check reads storage: it then runs on a pool thread.
bool reads_storage(AccessKind kind);

// The rest of the check, on a storage lease of its own. Throws the refusal. Pool thread.
command_access check_caller(const access_rule& rule, const QJsonDocument& data);

// The exchange of the integration commands.
bool is_integration_exchange(const QString& exchange);
