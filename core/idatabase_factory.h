#pragma once
// The storage plugin's exported interface: the root object of the Qt plugin implements it.
// The program accepts a plugin only when GetVersion() equals storage_plugin_version(), and
// then asks it for a new, independent storage instance whenever it needs one.
#include <QObject>
#include <QSettings>
#include <QString>
#include <memory>

class IDatabase;

#define TARVEX_IDATABASE_FACTORY_IID "com.zelkor.tarvex.idatabase_factory"

// The version text both sides build the same way: "1.4_1539". The number moves with every
// change of the storage interfaces (1539: the server's own state, such as the time-sync lock,
// is stored; a deleted device's unfinished downlinks fail), so a plugin built against other interfaces is refused before any call
// into them. (No QStringLiteral here: its static in an inline function would be merged across
// the program and every loaded plugin.)
inline QString storage_plugin_version()
{
    return QString::fromLatin1("1.4_%1").arg(1539);
}

class IDatabaseFactory {
public:
    virtual ~IDatabaseFactory() = default;
    // Opens a new connection configured from the plugin's own section of `settings` and
    // creates or migrates the schema before returning. Throws db_create_error (and
    // std::runtime_error when a message database cannot be attached).
    virtual std::shared_ptr<IDatabase> CreateDatabaseInst(QSettings& settings) = 0;
    virtual QString GetVersion() const = 0;
};

Q_DECLARE_INTERFACE(IDatabaseFactory, TARVEX_IDATABASE_FACTORY_IID)
