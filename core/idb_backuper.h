#pragma once
// One online backup of a storage instance's main database, stepped by a timer in the
// thread of the parent given to start(). The previous backup file stays in place until a
// copy has finished.
#include <QObject>
#include <QString>
#include <functional>

class IDBBackuper {
public:
    virtual ~IDBBackuper() = default;
    // Starts the copy and returns at once. `progress` receives the pages still to copy,
    // then the total pages. The parent must live in the calling thread and outlive the
    // backuper; the owner ends the backup by releasing the backuper.
    virtual void start(QObject* parent, std::function<void()> finished,
                       std::function<void(QString)> error,
                       std::function<void(int, int)> progress) = 0;
};
