#pragma once
// One API client: its key, storage id and role. A list of clients is the scope every storage
// repository is made with; an administrator in the scope sees every row.
#include <QMetaType>
#include <QString>
#include <QtGlobal>

struct client_model {
    // Stored as the number; JSON writes "admin" and "user".
    enum Role : qint32 {
        admin = 0,  // sees every device and station
        user = 1,   // sees the devices and stations related to its API key
    };

    QString apikey;
    qint32 id = 0;
    Role role = user; // rights are granted explicitly, never by default

    // The name a role is shown and written by, and the role of a name; none for any other
    // text (names are compared exactly).
    static QString roleName(Role r) { return r == admin ? QStringLiteral("admin") : QStringLiteral("user"); }
    static bool roleOfName(const QString& name, Role* role)
    {
        for (Role r : {admin, user})
            if (name == roleName(r)) {
                *role = r;
                return true;
            }
        return false;
    }
};

Q_DECLARE_METATYPE(client_model)
Q_DECLARE_METATYPE(client_model::Role)
