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
