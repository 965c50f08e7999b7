/*
 * Constructs the Qt application object and returns 0 without running an event loop.
 */
#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return 0;
}
