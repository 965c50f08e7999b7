/*
 * Reads the settings between beginGroup and endGroup, so the caller's QSettings is back at its
 * former group on return, and gives each field's initial value as its own fallback.
 */
#include "sqlite_settings.h"

SQliteSettings parseConfig(QSettings& settings)
{
    SQliteSettings s;
    settings.beginGroup(QStringLiteral("SQLITE_CONNECTION"));
    s.database_file = settings.value(QStringLiteral("DATABASE"), s.database_file).toString();
    s.ram_db_path = settings.value(QStringLiteral("PATH_TO_RAM_DB"), s.ram_db_path).toString();
    s.in_memory = settings.value(QStringLiteral("DB_IN_MEMORY_FLAG"), s.in_memory).toBool();
    s.backup_file = settings.value(QStringLiteral("BACKUP_FILE"), s.backup_file).toString();
    settings.endGroup();
    return s;
}
