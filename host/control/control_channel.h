// The control channel's two ends: a running service serves it on a local socket of its own, so
// a tool can hand it new privacy items without loading a second copy of the provider; a tool
// sends one request and reads the answer. On Linux it is a Unix-domain stream socket whose peer
// is checked by its credentials; on Windows the client reports that the channel is not
// available (and there is no server).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/control/control_protocol.h"

namespace host::control {

// The channel cannot be served or reached; what() is one line for a person.
class ChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Server::Start found the socket served by another live server (in this or another process):
// it may be taken over once that server has ended.
class ServedElsewhere : public ChannelError {
public:
    using ChannelError::ChannelError;
};

// Sends _request to the service serving _socketPath and returns its answer. The service is
// checked first, as it checks its clients: the socket's folder must be one that only its owner
// may write, and the process serving the socket must run as root or as _serviceAccount (the
// account a trusted configuration names; empty: this process's own account), never merely as
// whoever owns the folder; otherwise nothing is sent. Throws ProtocolError when the request is
// past the limits (before connecting), ChannelError when the account does not exist, the
// service is not trusted, cannot be reached or gives no well-formed answer within _timeout.
Answer Send(const std::string& _socketPath, const Request& _request,
            std::chrono::milliseconds _timeout = std::chrono::seconds(60), const std::string& _serviceAccount = "");

// Linux only.
class Server {
public:
    // Runs one request at a time (peers are read concurrently, their requests handled in
    // turn); an exception becomes a kServiceFailed answer.
    using Handler = std::function<Answer(const Request&)>;
    // Level 1: refusals and failures; level 3: each request handled. Lines never hold a text.
    // Called from several threads at once.
    using Logger = std::function<void(int _level, const std::string& _line)>;
    struct Options {
        std::chrono::milliseconds readTimeout{5000};  // for a whole request, from the connection
        // Peers served at once. A new peer past it drops the oldest one still sending its
        // request, so peers that stall never keep a request waiting.
        size_t maxPeers = 8;
    };

    // Serves _socketPath (absolute, shorter than 108 bytes) on a thread of its own until
    // destroyed. The socket's folder is created 0700 when missing and must belong to this
    // process's user and be closed to others; the socket is made 0600. One server per path in the
    // machine: a second one (in this or another process) is refused while the first holds the
    // lock file "<path>.lock". Each connection's peer must be root or this process's user. Throws
    // ServedElsewhere while another server holds the lock, ChannelError with the reason otherwise.
    static std::unique_ptr<Server> Start(const std::string& _socketPath, Handler _handler, Logger _logger,
                                         Options _options);
    static std::unique_ptr<Server> Start(const std::string& _socketPath, Handler _handler, Logger _logger) {
        return Start(_socketPath, std::move(_handler), std::move(_logger), Options());
    }
    // Stops the threads (waiting for a request being handled) and removes the socket.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    struct State;
    explicit Server(std::unique_ptr<State> _state);
    std::unique_ptr<State> m_state;
};

}  // namespace host::control
