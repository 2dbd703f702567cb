// The WebSocket side of a connection: the handshake check and the stream that
// takes the socket over from the HTTP session once the handler asked for an
// upgrade.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "httpd/httpd.h"
#include "httpd/server_state.h"

namespace kvr::httpd {

// Whether `request`, read as HTTP `version` (11 for 1.1), is a WebSocket
// handshake we accept; the error says what is wrong.
Result<void> CheckWebSocketHandshake(const Request& request, int version);

// Answers the handshake on `socket` (whose executor runs its handlers one at
// a time) and, once written, calls `upgrade->start` on that executor.
void StartWebSocket(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket, const Request& request,
                    std::shared_ptr<WebSocketUpgrade> upgrade);

}  // namespace kvr::httpd
