#pragma once
// The process's open-file limit: every connection, storage file, broker socket and log takes a
// descriptor under it. The start-up raises the soft limit to the hard one, so that a busy HTTP
// API or spectrum relay does not run out of descriptors at the common default of 1,024 while
// the system would allow far more; the default connection caps of the HTTP server and the
// spectrum relay are shares of it.
#include <QString>
#include <QtGlobal>

struct open_file_limit_raise {
    qint64 before = 0; // soft limit found
    qint64 after = 0;  // soft limit now
    QString error;     // why it could not be raised; empty when it was (or already was at the hard limit)
};

// Raises the soft open-file limit to the hard limit.
open_file_limit_raise raiseOpenFileLimit();

// The soft open-file limit now (a large number when unlimited).
qint64 openFileLimit();
