#pragma once
// Which server instance answers a broker request. With one instance every request is
// taken. With several, a request that carries "sharded" is taken by the instance whose
// number equals that value modulo the instance count; the value is read as an unsigned
// whole number, and anything else (text, a fraction, a negative number) counts as 0. A
// "dl" whose payload holds "KEY" is taken by every instance all the same: the one that owns
// the key's device fills it in, the others forward it.
#include <QJsonObject>

#include "shard.h"

bool instance_takes_request(const QJsonObject& request, const Shard& shard);
