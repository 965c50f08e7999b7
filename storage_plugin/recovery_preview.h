#pragma once
// What a file would hold once SQLite has rolled back the journal beside it, seen without changing
// either: a connection of its own, through a file layer that reads the files as they stand on
// disk and keeps in memory everything the rollback writes, cuts or removes. The engine itself
// decides whether the journal is hot and plays it, as the real opening would, under the same
// locks on the file (other processes wait as they would for a rollback). Nothing reaches a file:
// the rollback, if it is to happen, happens at the real opening. One preview at a time in the
// process; any thread.
#include <QString>

namespace recovery_preview {

struct Outcome {
    enum class State {
        holds,      // the file holds `table`
        empty,      // the file holds no page
        lacks,      // the file holds pages, none of them `table`'s
        unreadable, // the engine cannot read it (reason)
    };
    State state = State::unreadable;
    QString reason; // the engine's text, when unreadable
    bool corrupt = false; // unreadable for what the file holds, not for a lock or the system
};

// The file `file` (a plain name, no URI) as the rollback of its journal leaves it, asked whether
// it holds the table `table`.
Outcome of(const QString& file, const QString& table);

} // namespace recovery_preview
