#pragma once
// StorageInbox: the storage worker's door for the engine's save sets and for its asks to
// confirm that everything sent before is committed. What comes in while a commit runs queues
// in the storage thread behind it; the worker gathers all of it and writes it in one
// transaction once the thread has taken everything that queued, then answers the
// confirmations in the order they came (group commit on storage's side). So the engine can
// hand over a set with each write, and commits follow one another without a trip to the
// engine between them.
//
// Order: every other call the worker gets writes what is gathered first, so nothing sent after
// a set runs before it. A child of the worker: it lives and moves with it.
#include <QObject>

#include "save_set.h"

class DBMan;

class StorageInbox : public QObject {
    Q_OBJECT
public:
    explicit StorageInbox(DBMan& worker);

public slots:
    void saveSet(SaveSet set);
    void confirm_stored(quint64 sequence);
    void confirm_downlinks_stored(quint64 batch);
    void confirm_commands_stored(quint64 number);

private:
    DBMan& worker;
};
