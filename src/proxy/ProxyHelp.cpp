#include "proxy/ProxyHelp.h"

#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

void handleHelpRequest(ProxyServer* server, char**, int) {
    server->listingBuf.format("%s OK \n", server->session.c_str());
    sendUiResponse(server, server->listingBuf.view());
}
