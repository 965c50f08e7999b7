// environment::create_database: finds the storage plugin once, checks its version on
// every call and returns a new storage instance per call, all under the settings mutex. A
// file named like the plugin that the loader cannot take is named in the main log with the
// loader's reason; when no file could be taken, that is the start's failure.
#include "environment.h"
#include "idatabase.h"
#include "idatabase_factory.h"
#include "logger.h"
#include "plugin_errors.h"
#include "program_folder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>
#include <mutex>

namespace {

const char* const plugin_prefix = "storax_";

IDatabaseFactory* as_factory(QObject* root)
{
    if (!root)
        return nullptr;
    if (auto* f = qobject_cast<IDatabaseFactory*>(root))
        return f;
    return dynamic_cast<IDatabaseFactory*>(root);
}

// Why the loader took no storage factory from the file it loaded as the plugin.
QString refusal(QPluginLoader& loader, QObject* root)
{
    if (root)
        return QStringLiteral("it is a Qt plug-in, but of another kind (it offers no storage factory)");
    return loader.errorString();
}

// The first file of `dir` that is named like the plugin and yields a factory, or null. Each
// file named so that yields none is said in the main log, and in `refused`, with the loader's
// reason.
IDatabaseFactory* find_factory(const QDir& dir, const QString& plugin, QStringList& refused)
{
    const QStringList names = dir.entryList(QDir::Files, QDir::Unsorted);
    for (const QString& name : names) {
        const QFileInfo info(dir.absoluteFilePath(name));
        if (info.isSymLink())
            continue;
        if (!name.startsWith(QLatin1String(plugin_prefix)) || info.baseName() != plugin)
            continue;
        QPluginLoader loader(info.absoluteFilePath());
        QObject* root = loader.instance();
        if (IDatabaseFactory* factory = as_factory(root)) {
            qDebug().noquote().nospace() << "loading plugin: " << info.baseName();
            // The loader goes; the library stays loaded for the life of the process.
            return factory;
        }
        const QString line = QStringLiteral("%1 exists and is not a storage plug-in of this program: %2")
                                 .arg(info.absoluteFilePath(), refusal(loader, root));
        log_operator(_logger(), WARNING) << "Storage plugin: " << line;
        qDebug().noquote().nospace() << "Error loading plugin:   " << line;
        refused << line;
    }
    return nullptr;
}

} // namespace

std::shared_ptr<IDatabase> environment::create_database()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!factory_.ptr) {
        settings_.beginGroup(QStringLiteral("DBMAN"));
        const QString plugin = settings_.value(QStringLiteral("PLUGIN"), QStringLiteral("storax_sqlite")).toString();
        const QString path = settings_.value(QStringLiteral("PLUGIN_PATH"), QString()).toString();
        settings_.endGroup();

        const QDir dir(path.isEmpty() ? program_folder() : path);
        QStringList refused;
        IDatabaseFactory* factory = find_factory(dir, plugin, refused);
        if (!factory && !refused.isEmpty())
            throw interfaces::errors::plugin_not_loaded(plugin, refused);
        if (!factory)
            throw interfaces::errors::plugin_not_exists(plugin);
        factory_.ptr = factory;
        factory_.destroy = [](IDatabaseFactory* p) { delete p; };
    }
    const QString version = factory_.ptr->GetVersion();
    if (version != storage_plugin_version())
        throw interfaces::errors::archaic_plugin(version, storage_plugin_version());
    return factory_.ptr->CreateDatabaseInst(settings_);
}
