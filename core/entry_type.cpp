#include "entry_type.h"

QString toString(EntryType type)
{
    switch (type) {
    case EntryType::UL_Uniq: return QStringLiteral("UL_Uniq");
    case EntryType::UL_Copy: return QStringLiteral("UL_Copy");
    case EntryType::ULAPP: return QStringLiteral("ULAPP");
    case EntryType::DL: return QStringLiteral("DL");
    case EntryType::INFO: return QStringLiteral("INFO");
    }
    return QString();
}
