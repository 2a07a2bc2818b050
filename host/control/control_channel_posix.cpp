// The control channel over a Unix-domain stream socket.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/control/control_channel.h"

namespace host::control {

namespace {

using Clock = std::chrono::steady_clock;

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw ChannelError("the control socket's path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
                           " bytes long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Waits until fd is ready for events (true) or deadline passes or wake, when given, becomes
// readable (false).
bool WaitReady(int fd, short events, Clock::time_point deadline, int wake) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = poll(entries, wake >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready > 0) return entries[1].revents == 0;  // ready, or an error the next call reports
        if (ready == 0) return false;
        if (errno != EINTR) return true;
    }
}

enum class Io { kDone, kClosed, kTimedOut, kFailed };

// Moves exactly size bytes through the non-blocking socket fd with step (one recv or send of
// the bytes from an offset) before deadline, or until wake, when given, becomes readable.
template <typename Step>
Io Transfer(int fd, short events, size_t size, Clock::time_point deadline, int& error, int wake, Step step) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return Io::kClosed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!WaitReady(fd, events, deadline, wake)) return Io::kTimedOut;
        } else {
            error = errno;
            return Io::kFailed;
        }
    }
    return Io::kDone;
}

Io ReadAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline, int& error, int wake = -1) {
    return Transfer(fd, POLLIN, size, deadline, error, wake,
                    [&](size_t done) { return recv(fd, data + done, size - done, 0); });
}

Io WriteAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline, int& error, int wake = -1) {
    return Transfer(fd, POLLOUT, size, deadline, error, wake,
                    [&](size_t done) { return send(fd, data + done, size - done, MSG_NOSIGNAL); });
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
}

// The account of the process at the other end of a connected socket: for a server, that of
// the client when it connected; for a client, that of the server when it began to listen.
// Throws ChannelError when the system does not say.
ucred PeerOf(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        throw ChannelError(SystemError("the peer is unknown", errno));
    return peer;
}

// Only root and the service's own account may be at either end of the channel.
bool TrustedPeer(uid_t peer, uid_t service) { return peer == 0 || peer == service; }

// The folder of _path, created 0700 when missing; it must be this user's and closed to others,
// so nobody else can reach or replace the socket.
void CheckFolder(const std::string& path) {
    const std::string folder = FolderOf(path);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ChannelError(SystemError("cannot create the control socket's folder " + folder, errno));
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        throw ChannelError(SystemError("cannot examine the control socket's folder " + folder, errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
        throw ChannelError("the control socket's folder " + folder + " must be a folder of this account (uid " +
                           std::to_string(geteuid()) + ") closed to others (mode 0700)");
}

// Takes the lock that makes this process the socket's only server, and writes its pid there.
Fd LockSocket(const std::string& path) {
    const std::string lockPath = path + ".lock";
    Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) throw ChannelError(SystemError("cannot open " + lockPath, errno));
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw ChannelError(SystemError("cannot lock " + lockPath, errno));
        char holder[32] = {};
        const ssize_t n = pread(lock.get(), holder, sizeof holder - 1, 0);
        throw ServedElsewhere("the control socket " + path + " is already served by process " +
                              (n > 0 ? std::string(holder, static_cast<size_t>(n)) : std::string("(unknown)")) +
                              "; one server per socket");
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pid.data(), pid.size(), 0) < 0)
        throw ChannelError(SystemError("cannot write " + lockPath, errno));
    return lock;
}

}  // namespace

// One connection being served on a thread of its own. The accepting thread may shut the socket
// down (to drop a peer that stalls) only while `done` is false, under the server's peer lock;
// the peer's thread sets `done` under the same lock before it closes the socket.
struct Peer {
    int fd = -1;
    pid_t pid = 0;
    bool reading = true;  // still receiving its request
    bool done = false;
    std::thread thread;
};

struct Server::State {
    std::string path;
    Handler handler;
    Logger logger;
    Options options;
    Fd lock, listener, wakeRead, wakeWrite;
    std::thread thread;
    std::mutex peerLock;     // guards peers and each peer's fd, reading and done
    std::list<Peer> peers;   // accepting thread only adds and removes
    std::mutex handlerLock;  // one request handled at a time

    void Run();
    void Admit(int connection);
    void Reap(bool all);
    void Serve(int connection, Peer& peer);
    void Reply(int connection, const Answer& answer) {
        const std::vector<uint8_t> frame = EncodeAnswer(answer);
        int error = 0;
        WriteAll(connection, frame.data(), frame.size(), Clock::now() + options.readTimeout, error, wakeRead.get());
    }
    bool Stopping() const {
        pollfd entry{wakeRead.get(), POLLIN, 0};
        return poll(&entry, 1, 0) > 0;
    }
    void Refuse(int connection, const Answer& answer, const std::string& line) {
        logger(1, "control: " + line);
        Reply(connection, answer);
    }
};

std::unique_ptr<Server> Server::Start(const std::string& _socketPath, Handler _handler, Logger _logger,
                                      Options _options) {
    if (_socketPath.empty() || _socketPath[0] != '/')
        throw ChannelError("the control socket's path must be absolute: " + _socketPath);
    const sockaddr_un address = Address(_socketPath);
    CheckFolder(_socketPath);

    auto state = std::make_unique<State>();
    state->path = _socketPath;
    state->handler = std::move(_handler);
    state->logger = std::move(_logger);
    state->options = _options;
    state->lock = LockSocket(_socketPath);

    // A socket left by a server that ended without removing it: the lock says nobody serves it.
    struct stat info {};
    if (lstat(_socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) throw ChannelError(_socketPath + " exists and is not a socket");
        if (unlink(_socketPath.c_str()) != 0)
            throw ChannelError(SystemError("cannot remove the old socket " + _socketPath, errno));
    }
    state->listener = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (state->listener.get() < 0) throw ChannelError(SystemError("cannot create a socket", errno));
    if (bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw ChannelError(SystemError("cannot bind " + _socketPath, errno));
    // The folder is closed to others, so nobody reaches the socket before it is made private.
    if (chmod(_socketPath.c_str(), 0600) != 0 || listen(state->listener.get(), 16) != 0) {
        const int error = errno;
        unlink(_socketPath.c_str());
        throw ChannelError(SystemError("cannot listen on " + _socketPath, error));
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        unlink(_socketPath.c_str());
        throw ChannelError(SystemError("cannot create a pipe", error));
    }
    state->wakeRead = Fd(wake[0]);
    state->wakeWrite = Fd(wake[1]);
    State* running = state.get();
    state->thread = std::thread([running] { running->Run(); });
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> _state) : m_state(std::move(_state)) {}

Server::~Server() {
    const char stop = 1;
    while (write(m_state->wakeWrite.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    m_state->thread.join();
    unlink(m_state->path.c_str());
}

void Server::State::Run() {
    for (;;) {
        pollfd entries[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logger(1, SystemError("control: the channel stops", errno));
            break;
        }
        if (entries[1].revents) break;
        const int connection = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                logger(1, SystemError("control: cannot accept a connection", errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until a descriptor is free
            }
            continue;
        }
        Admit(connection);
    }
    Reap(true);  // the wake pipe is readable now: every peer ends its wait at once
}

// Serves the connection on a thread of its own. At the limit of peers, the oldest one still
// sending its request is dropped first: a peer that connects and stalls holds nobody up.
void Server::State::Admit(int connection) {
    Reap(false);
    {
        std::lock_guard<std::mutex> hold(peerLock);
        size_t active = 0;
        for (const Peer& peer : peers) active += peer.done ? 0 : 1;
        if (active >= std::max<size_t>(options.maxPeers, 1)) {
            for (Peer& peer : peers) {
                if (peer.done || !peer.reading) continue;
                shutdown(peer.fd, SHUT_RDWR);
                peer.reading = false;
                logger(1, "control: dropped a peer (pid " + std::to_string(peer.pid) +
                              ") that had not sent its request, to serve a new one");
                break;
            }
        }
    }
    Peer& peer = peers.emplace_back();
    peer.fd = connection;
    try {
        peer.thread = std::thread([this, &peer] {
            Serve(peer.fd, peer);
            std::lock_guard<std::mutex> hold(peerLock);
            peer.done = true;
            close(peer.fd);
        });
    } catch (const std::system_error& e) {
        logger(1, std::string("control: cannot serve a connection: ") + e.what());
        close(connection);
        peers.pop_back();
    }
}

// Joins the peers that are done (all of them when stopping).
void Server::State::Reap(bool all) {
    for (auto it = peers.begin(); it != peers.end();) {
        bool done;
        {
            std::lock_guard<std::mutex> hold(peerLock);
            done = it->done;
        }
        if (done || all) {
            it->thread.join();
            it = peers.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::State::Serve(int connection, Peer& self) {
    ucred peer{};
    try {
        peer = PeerOf(connection);
    } catch (const ChannelError& e) {
        Refuse(connection, {kAccessDenied, "refused: the peer is unknown"},
               std::string("refused a connection: ") + e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(peerLock);
        self.pid = peer.pid;
    }
    if (!TrustedPeer(peer.uid, geteuid())) {
        Refuse(connection, {kAccessDenied, "refused: only root and the service's own account may use this channel"},
               "refused a connection from uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
                   "): only root and uid " + std::to_string(geteuid()) + " may use it");
        return;
    }

    const Clock::time_point deadline = Clock::now() + options.readTimeout;
    const std::string late = "the request did not arrive within " + std::to_string(options.readTimeout.count()) + " ms";
    int error = 0;
    uint8_t header[4];
    Io io = ReadAll(connection, header, sizeof header, deadline, error, wakeRead.get());
    std::vector<uint8_t> payload;
    if (io == Io::kDone) {
        const uint32_t length = FrameLength(header);
        if (length > kMaxRequestBytes) {
            Refuse(connection,
                   {kOverLimit, "the request is larger than " + std::to_string(kMaxRequestBytes) + " bytes"},
                   "refused a request of " + std::to_string(length) + " bytes");
            return;
        }
        payload.resize(length);
        io = ReadAll(connection, payload.data(), payload.size(), deadline, error, wakeRead.get());
    }
    switch (io) {
        case Io::kDone: break;
        case Io::kTimedOut:
            if (Stopping())
                Refuse(connection, {kServiceFailed, "the service is stopping"}, "the channel stops inside a request");
            else
                Refuse(connection, {kTimedOut, late}, late + "; the connection is closed");
            return;
        case Io::kClosed: logger(1, "control: the connection ended inside a request"); return;
        case Io::kFailed: logger(1, SystemError("control: cannot read a request", error)); return;
    }

    {
        std::lock_guard<std::mutex> hold(peerLock);
        if (!self.reading) return;  // dropped just as its request arrived
        self.reading = false;
    }
    Request request;
    try {
        request = DecodeRequest(payload.data(), payload.size());
    } catch (const ProtocolError& e) {
        Refuse(connection, {e.code(), e.what()}, std::string("refused a request: ") + e.what());
        return;
    }
    Answer answer;
    try {
        std::lock_guard<std::mutex> turn(handlerLock);
        answer = handler(request);
    } catch (const std::exception& e) {
        answer = {kServiceFailed, std::string("the service failed: ") + e.what()};
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(answer.result));
    logger(answer.result & 0x80000000u ? 1 : 3, "control: " + Describe(request) + ": " + code);
    Reply(connection, answer);
}

namespace {

// The socket's folder must be one that nobody but its owner may write (so nobody else can
// have bound the socket or can replace it). Its owner is not trusted for that: any account can
// own a folder and listen in it. Throws ChannelError with the reason.
void CheckServiceFolder(const std::string& path) {
    const std::string folder = FolderOf(path);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        throw ChannelError(SystemError("cannot examine the control socket's folder " + folder, errno));
    if (!S_ISDIR(info.st_mode) || (info.st_mode & 022) != 0)
        throw ChannelError("refused: the control socket's folder " + folder +
                           " must be a folder that only its owner may write; nothing was sent");
}

// The account a client may hand texts to (besides root): the one named, else its own.
uid_t ServiceAccountUid(const std::string& name) {
    if (name.empty()) return geteuid();
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw ChannelError("refused: the service account " + name + " does not exist; nothing was sent");
    return found->pw_uid;
}

}  // namespace

Answer Send(const std::string& _socketPath, const Request& _request, std::chrono::milliseconds _timeout,
            const std::string& _serviceAccount) {
    const std::vector<uint8_t> frame = EncodeRequest(_request);
    const sockaddr_un address = Address(_socketPath);
    const std::string where = "the service at " + _socketPath;
    const uid_t service = ServiceAccountUid(_serviceAccount);
    CheckServiceFolder(_socketPath);
    Fd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socketFd.get() < 0) throw ChannelError(SystemError("cannot create a socket", errno));
    // Bounds the wait of a connect to a server whose queue of connections is full.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_timeout);
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>((_timeout - seconds).count() * 1000)};
    setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    do {
        rc = connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw ChannelError(SystemError("cannot reach " + where, errno));
    // The server is checked as it checks its clients, before a byte of the request leaves.
    const ucred server = PeerOf(socketFd.get());
    if (!TrustedPeer(server.uid, service))
        throw ChannelError(
            "refused: " + _socketPath + " is served by uid " + std::to_string(server.uid) + " (pid " +
            std::to_string(server.pid) + "), not root or the service account (uid " + std::to_string(service) +
            (_serviceAccount.empty() ? ", this account" : ", " + _serviceAccount) + "); nothing was sent");
    const int flags = fcntl(socketFd.get(), F_GETFL);
    if (flags < 0 || fcntl(socketFd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw ChannelError(SystemError("cannot use the socket", errno));

    const Clock::time_point deadline = Clock::now() + _timeout;
    int error = 0;
    // A service that refuses the peer answers before reading: a failed send still has its answer.
    const Io sent = WriteAll(socketFd.get(), frame.data(), frame.size(), deadline, error);
    if (sent == Io::kTimedOut) throw ChannelError(where + " did not take the request in time");
    uint8_t header[4];
    Io io = ReadAll(socketFd.get(), header, sizeof header, deadline, error);
    std::vector<uint8_t> payload;
    if (io == Io::kDone) {
        const uint32_t length = FrameLength(header);
        if (length > kMaxAnswerBytes || length < 4) throw ChannelError(where + " gave a malformed answer");
        payload.resize(length);
        io = ReadAll(socketFd.get(), payload.data(), payload.size(), deadline, error);
    }
    switch (io) {
        case Io::kDone: return DecodeAnswer(payload.data(), payload.size());
        case Io::kTimedOut: throw ChannelError(where + " did not answer in time");
        case Io::kClosed: throw ChannelError(where + " closed the connection without an answer");
        case Io::kFailed: break;
    }
    throw ChannelError(SystemError("no answer from " + where, error));
}

}  // namespace host::control
