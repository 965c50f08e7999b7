#include "listen_backlog.h"

#include <QTcpServer>
#include <sys/socket.h>

namespace tarvex {

bool paceListener(QTcpServer& server)
{
    server.setMaxPendingConnections(kAcceptsPerTurn);
    // Listening again on a listening socket only sets its queue's length.
    return server.isListening() && ::listen(int(server.socketDescriptor()), kListenBacklog) == 0;
}

} // namespace tarvex
