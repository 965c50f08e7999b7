#pragma once
// The database format: the schema script (every table and index) and the migration script
// (columns added since the first format). Statements are separated by ";" and "%1" stands
// for the schema name ("main" or "messages_db"). The migration script runs after every
// creation with its errors ignored: an ALTER of a column that exists fails and is skipped.
extern const char* const query2;
extern const char* const query3;

// The commit marker: one row per writer (a storage instance that commits), holding the mark of
// its last transaction, written inside that transaction, so that a commit whose outcome is
// unknown can be looked up in the files afterwards (commit_settling.cpp). Run on every schema at
// every opening: older files and an existing message file gain it; it never writes when present.
extern const char* const marker_script;
// Its column added since: when the writer last wrote its row, in Unix seconds (0 in the one row
// of older servers, id 0). Errors ignored: the ALTER fails on a file that has it.
extern const char* const marker_migration;

// The server's own state kept between runs (IServerStateRepository): one row per named value, in
// the main schema alone. Run at every opening: an older file gains it, empty, so the settings
// stand for what it never stored; it never writes when present.
extern const char* const server_state_script;
