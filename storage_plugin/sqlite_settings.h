#pragma once
// The plugin's own settings, section "SQLITE_CONNECTION" of the program's INI file. A
// missing section or key gives the defaults.
#include <QSettings>
#include <QString>

struct SQliteSettings {
    bool in_memory = false;                                  // DB_IN_MEMORY_FLAG
    QString database_file = QStringLiteral("dravik.db3");    // DATABASE
    QString backup_file = QStringLiteral("dravik_backup.db3"); // BACKUP_FILE
    QString ram_db_path;                                     // PATH_TO_RAM_DB
};

SQliteSettings parseConfig(QSettings& settings);
