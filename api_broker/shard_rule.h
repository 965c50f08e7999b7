#pragma once
// Which server instance answers a broker request. Every instance consumes the requests of its
// connections on queues of its own, bound alike, so each receives every request, and exactly
// one answers each, the others dropping it unread. With one instance every request is taken.
// With several, a request that carries "sharded" is taken by the instance whose number equals
// that value modulo the instance count (the value read as an unsigned whole number; anything
// else, text, a fraction, a negative number, counts as 0); one that came under the routing key
// of this instance alone (environment::instance_routing_key) is taken as it reached no other;
// any other by the instance the instance rule names (instance_rule.h: the device's for a
// command on devices, instance 0 for the writes every instance shares), or by every instance,
// each for its own part, where it names none.
#include <QJsonObject>

#include "shard.h"

bool instance_takes_request(const QJsonObject& request, const Shard& shard);
