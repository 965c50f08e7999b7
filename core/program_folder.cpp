#include "program_folder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <sys/auxv.h>

QString program_folder()
{
    // No interpreter was loaded: the program the kernel ran is the loader (or a static one,
    // whose path is its own as well).
    if (getauxval(AT_BASE) == 0) {
        if (const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN)))
            return QFileInfo(QString::fromLocal8Bit(started)).canonicalPath();
    }
    return QCoreApplication::applicationDirPath();
}
