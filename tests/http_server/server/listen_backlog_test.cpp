// The listener's queue: a burst of connections while the server's thread is busy waits its
// turn there, none dropped for Qt's 50, and is taken a turn's worth at a time, so that the
// connections the server has are served between.
#include "connection_burst.h"
#include "http_server.h"
#include "listen_backlog.h"
#include "test_env.h"

#include <QAbstractEventDispatcher>
#include <gtest/gtest.h>

using namespace tarvex::http;

TEST(ServerListener, ABurstOfConnectionsWaitsInItsQueueAndIsTakenATurnsWorthAtATime)
{
    http_server_settings limits;
    limits.max_connections_per_address = 1000;
    HttpServer server(limits); // on this thread: it accepts nothing while the burst comes
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0, [](HttpRequest*, HttpResponse*) {}));
    ConnectionBurst burst(server.serverPort(), 300);
    EXPECT_EQ(burst.established(), 300);
    // One turn of the loop after another, until the first connections are taken.
    for (int turn = 0; turn < 100000 && server.openConnections() == 0; ++turn)
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
    EXPECT_GT(server.openConnections(), 0);
    EXPECT_LE(server.openConnections(), tarvex::kAcceptsPerTurn);
    EXPECT_TRUE(testenv::waitUntil([&] { return server.openConnections() == 300; })) << server.openConnections();
}
