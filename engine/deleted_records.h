#pragma once
// DeletedRecords: the devices (or stations) that commands deleted, each with the commands' commit
// that holds its delete (CommandCommits numbering). A command that names one of them after the
// delete reached the engine finds it gone, even though the storage read it made before may still
// have found its row; only a row it read once that commit was confirmed is one stored since
// (another program's), which the engine takes up.
//
// Invariants: an id is marked with the latest delete; a record the engine takes up again is no
// longer marked. Engine thread only.
#include <QHash>

class DeletedRecords {
public:
    void deleted(quint32 id, quint64 commit) { commits_.insert(id, commit); }
    void forget(quint32 id) { commits_.remove(id); }
    // Whether a record read from storage while `confirmed` was the highest commit confirmed may
    // be the one a command deleted since.
    bool readBeforeItsDelete(quint32 id, quint64 confirmed) const
    {
        const auto it = commits_.constFind(id);
        return it != commits_.constEnd() && confirmed < *it;
    }
    bool contains(quint32 id) const { return commits_.contains(id); }

private:
    QHash<quint32, quint64> commits_;
};
