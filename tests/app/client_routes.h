#pragma once
// The API clients' side of the broker for a server under test: the command API's exchange with
// a queue for its replies, and the device publisher's exchange with a queue of the test's own.
// Named after one tag, so runs side by side on one broker never meet.
#include "raw_amqp.h"
#include "tarvex_run.h"

#include <QString>

struct ClientRoutes {
    // Declares the exchanges and queues named after `tag` and binds them.
    void declareRoutes(RawAmqp& broker, const QString& tag);
    // The sections that point a server at these routes (and let it delete devices).
    void addRoutesTo(TarvexRun::Ini& ini) const;
    void deleteRoutes(RawAmqp& broker) const;

    QString apiExchange, apiQueue, requestKey, replyKey, replyQueue, publisherExchange, publisherQueue;
};
