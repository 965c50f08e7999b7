#pragma once
// How a server takes connections from the queue the kernel holds for its listener. Qt 5
// listens with room for 50: clients that open again at once what is refused or cut fill that
// within milliseconds whenever the server's thread is busy a moment, and the kernel then drops
// a newcomer's opening packet, which its client sends again only a second later (then two,
// four). A deeper queue lets those bursts wait their turn beside the newcomer (the kernel bounds
// it by net.core.somaxconn). And Qt accepts in one loop as long as the queue holds any: a flood
// refilling it as fast as it is taken would keep the server's thread accepting and starve the
// connections it has (a newcomer's TLS handshake among them). So a server takes at most
// kAcceptsPerTurn per turn of its event loop: Qt stops once that many wait unclaimed, and the
// server claims them in a call queued on newConnection, which lets Qt accept again.
class QTcpServer;

namespace tarvex {

constexpr int kListenBacklog = 1024;
constexpr int kAcceptsPerTurn = 64;

// For `server`, listening already: deepens its queue (false when the system refused, the
// listener keeping Qt's) and bounds the connections it accepts per turn.
bool paceListener(QTcpServer& server);

} // namespace tarvex
