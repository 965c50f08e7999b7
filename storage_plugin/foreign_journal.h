#pragma once
// A rollback journal beside a file that is not the file's own. SQLite plays a hot journal into
// its file at the first read: it cuts or grows the file to the size the journal's header names
// and writes the journal's pages over the file's. A journal of another database (files of two
// stores restored together, say) would so put that database's pages into the file, and the
// server would find its tables gone and start on a fresh schema in what was left.
// A journal is taken for the file's own only when its header fits the file (pages of the file's
// size, sectors of the size the engine writes for the file, a database no larger than the
// file) and the file, as the rollback would leave it (recovery_preview.h), holds the plug-in's
// table: a file that holds pages is never emptied by a rollback either. Otherwise the opening
// is refused, the file and the journal as they were, with a line naming both. A journal SQLite
// would not play (its first byte zero, no header, the file empty, its writer alive) is left to
// SQLite.
#include <QString>

// Before the engine opens `file` at the process's first opening: throws db_create_error when
// the journal beside it is one SQLite would play and is not the file's own, `table` being the
// table every store of the plug-in holds in that file.
void refuseForeignJournal(const QString& file, const QString& table);
