// Every test binary runs under a QCoreApplication, so Qt objects, timers and queued
// connections behave as they do in the server.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
