#pragma once
// A benchmark's size from the environment: the positive whole number in `name`, else `fallback`.
#include <QtGlobal>

inline int envNumber(const char* name, int fallback)
{
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}
