/*
 * Gives a test its own broker exchanges and queues and points the server's ini at them. Every name
 * grows from one tag, so declareRoutes must run before the other two methods, which read the
 * stored names.
 */
#include "client_routes.h"

#include "test_env.h"

void ClientRoutes::declareRoutes(RawAmqp& broker, const QString& tag)
{
    apiExchange = tag + ".x";
    // Only named here for the ini; unlike the reply and publisher queues, it is neither declared
    // nor deleted by this class.
    apiQueue = tag + ".api";
    requestKey = tag + ".cmd";
    replyKey = tag + ".replies";
    replyQueue = tag + ".reply_queue";
    publisherExchange = tag + ".devices";
    publisherQueue = tag + ".published";
    broker.declareExchange(apiExchange);
    broker.declareQueue(replyQueue);
    broker.bind(replyQueue, apiExchange, replyKey);
    broker.declareExchange(publisherExchange);
    broker.declareQueue(publisherQueue);
    broker.bind(publisherQueue, publisherExchange, QStringLiteral("#"));
}

void ClientRoutes::addRoutesTo(TarvexRun::Ini& ini) const
{
    // Each assignment replaces the whole ini section, so keys set in it earlier are lost.
    ini["API_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"}, {"R_EXCHANGE", apiExchange},
                                {"R_QUEUE_NAME", apiQueue}, {"R_QUEUE_BIND", requestKey}};
    ini["DEV_PUBLISHER_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"},
                                          {"R_EXCHANGE", publisherExchange}};
    ini["DBMAN"] = {{"DEVICES_DEL_GRANTED", "true"}};
}

void ClientRoutes::deleteRoutes(RawAmqp& broker) const
{
    broker.deleteQueue(replyQueue);
    broker.deleteQueue(publisherQueue);
    broker.deleteExchange(apiExchange);
    broker.deleteExchange(publisherExchange);
}
