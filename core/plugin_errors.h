#pragma once
// The two failures of finding and accepting the storage plugin. They stand apart from the
// MessageException family: they never cross the plugin boundary, only leave
// environment::create_database.
#include <QString>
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

// The plugin's version text is not the one this program was built against.
class archaic_plugin : public std::runtime_error {
public:
    explicit archaic_plugin(const QString& version)
        : std::runtime_error(("archaic plugin detected, version: " + version).toStdString())
    {
    }
};

} // namespace errors
} // namespace interfaces
