// A listener that runs out of descriptors: Qt stops its accepting; it accepts again once a
// descriptor is free, and meanwhile tries at a pace, never at every turn of the event loop.
#include "accept_pause.h"

#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "no_descriptor_free.h"
#include "test_env.h"

using namespace tarvex;

TEST(AcceptPause, AListenerOutOfDescriptorsAcceptsAgainOnceOneIsFree)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    new AcceptPause(&server, QStringLiteral("test listener"));
    int failures = 0;
    QObject::connect(&server, &QTcpServer::acceptError, [&] { ++failures; });

    // The client's socket is made while descriptors are there; its connection waits in the
    // listener's backlog.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        testenv::NoDescriptorFree none;
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        EXPECT_TRUE(testenv::waitUntil([&] { return failures > 0; }));
        // Tried again, a few times at most: the pauses double (20, 40, 80, ... ms).
        EXPECT_TRUE(testenv::waitUntil([&] { return failures >= 3; }));
        EXPECT_LE(failures, 6);
        EXPECT_FALSE(server.hasPendingConnections());
    }
    EXPECT_TRUE(testenv::waitUntil([&] { return server.hasPendingConnections(); }));
    ::close(client);
}
