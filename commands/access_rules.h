#pragma once
// The access kinds of the commands and their tests. Each command uses one kind; the
// command table names it per row.
//
//   no check              "api_key" is not read
//   client scope          the scope is formed (client_scope.h); unknown keys: no_api_key_in_db
//   administrator only    a role-0 client in the scope
//   administrator once one exists
//                         "clients": the scope must hold a role-0 client once storage has one
//   per-item check        the repository's accessibility test per listed device or station,
//                         not_authorized at the first inaccessible one
//   device access         "send_dl": the device repository's test; "dl": an administrator key
//                         by the engine's list or a key of the device's own list
//   API key required      a non-empty "api_key" text, not looked up
//   integration exchange  filter(): only the exchange "kaldri.auth"
//   delete permission     DEVICES_DEL_GRANTED, then only ids accessible to the scope
#include <QList>
#include <QString>

#include "client_model.h"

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

// Administrator only: throws not_authorized with `text` unless the scope holds a role-0
// client.
void require_admin_role(const QList<client_model>& scope, const char* text);

// The exchange of the integration commands.
bool is_integration_exchange(const QString& exchange);
