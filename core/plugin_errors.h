#pragma once
// The three failures of finding and accepting the storage plugin. They stand apart from the
// MessageException family: they never cross the plugin boundary, only leave
// environment::create_database.
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace interfaces {
namespace errors {

// No file in the plugin directory yielded a storage factory.
class plugin_not_exists : public std::runtime_error {
public:
    explicit plugin_not_exists(const QString& plugin)
        : std::runtime_error(("plugin: " + plugin + " not exists").toStdString())
    {
    }
};

// Files named like the plugin exist, and none of them is a storage plugin of this program
// (an empty file, another library, another kind of Qt plug-in): `refused` holds a line for
// each, naming the file and the loader's reason.
class plugin_not_loaded : public std::runtime_error {
public:
    plugin_not_loaded(const QString& plugin, const QStringList& refused)
        : std::runtime_error(("plugin: " + plugin + ": " + refused.join(QStringLiteral("; "))).toStdString())
    {
    }
};

// The plugin's version text is not the one this program was built against; the text names
// both.
class archaic_plugin : public std::runtime_error {
public:
    archaic_plugin(const QString& version, const QString& required)
        : std::runtime_error(
            ("archaic plugin detected, version: " + version + " (this program needs " + required + ")").toStdString())
    {
    }
};

} // namespace errors
} // namespace interfaces
