#pragma once
// A write of what every instance holds in its engine (the stations' settable fields, the client
// relations; instance_rule.h) has been committed and answered: the instance that made it tells
// the others (instance_changes.h) by the command itself, from which they read what changed.
// With one instance there is no one to tell and no such object.
#include "command.h"

class shared_writes {
public:
    virtual ~shared_writes() = default;
    // Any thread.
    virtual void committed(const model::command& cmd) = 0;
};
