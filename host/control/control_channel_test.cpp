/*
 * Exercises the Unix-socket control channel end to end: a fixture starts a `Server` in a fresh
 * temp folder, and tests talk to it through `Send` or raw framed bytes. The handler records each
 * `Request` under `m_lock`, then answers with `m_result` or throws when `m_throw` is set. A log
 * sink keeps each line as "level text" for the tests to search. The cases cover socket and folder
 * modes, answers to bad, short or stalled peers, concurrent clients, fast shutdown, refusal of
 * unsafe paths or a second server, and reuse of a stale socket. Run as root, they also cover
 * peer-credential checks in both directions, using forked children and an `Impostor` listener.
 * `SetUp` must run before `StartServer`, and `TearDown` destroys the server before deleting the
 * folder.
 */
#include "host/control/control_channel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/pal/tests/test_support.h"

namespace host::control {
namespace {

using namespace std::chrono_literals;

// Builds the Unix-domain address that `Connect`, the stale-socket test and `Impostor` bind or
// connect to.
sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A connected socket, -1 on failure.
int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    // A failed connect is recorded as a test failure, but the descriptor is still returned so the
    // caller goes on and fails visibly.
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// A server on a fresh folder whose handler records what reached it and answers with `result`.
class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = vxtest::MakeTempFolder("control");
        // The ctl/ folder does not exist yet, so `StartServer` must create it; the first test
        // checks that it ends up with mode 0700.
        m_socket = m_root + "/ctl/control.sock";  // the server creates ctl/ itself
    }
    void TearDown() override {
        // The server goes first so that its threads stop and its socket is removed before the
        // folder tree disappears under it.
        m_server.reset();
        std::filesystem::remove_all(m_root);
    }

    void StartServer(Server::Options options = {}) {
        m_server = Server::Start(
            m_socket,
            [this](const Request& request) {
                // Server threads may call the handler concurrently, as the many-clients test does,
                // so recording is done under the lock that `Received()` also takes.
                std::lock_guard<std::mutex> hold(m_lock);
                m_received.push_back(request);
                // When the handler throws, the caller sees `kServiceFailed` with the exception
                // text in the message, as the first test checks.
                if (m_throw) throw std::runtime_error("no memory left");
                return Answer{m_result, ""};
            },
            [this](int level, const std::string& line) {
                std::lock_guard<std::mutex> hold(m_lock);
                // Lines are stored as "<level> <text>", so tests can search for a level together
                // with its text, such as "1 control: refused ...".
                m_log.push_back(std::to_string(level) + " " + line);
            },
            options);
    }
    std::string Log() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string all;
        for (const auto& line : m_log) all += line + "\n";
        return all;
    }
    size_t Received() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received.size();
    }

    // A client that speaks raw bytes: connects, writes _bytes and reads whatever comes back
    // until the server closes.
    Answer Raw(const std::vector<uint8_t>& bytes) {
        const int fd = Connect(m_socket);
        if (!bytes.empty()) {
            EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        std::vector<uint8_t> in;
        uint8_t buffer[4096];
        // Reads until `recv` returns 0 or fails, meaning the server has closed after answering or
        // refusing.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) in.insert(in.end(), buffer, buffer + n);
        close(fd);
        // Fewer than 8 bytes cannot hold the 4-byte length plus an answer, so the all-ones result
        // marks "nothing came back", which no case expects.
        if (in.size() < 8) return Answer{0xFFFFFFFF, "no answer"};
        // The 4-byte prefix must equal the rest of what arrived: 20 bytes received means a length
        // of 16.
        EXPECT_EQ(FrameLength(in.data()), in.size() - 4);
        return DecodeAnswer(in.data() + 4, in.size() - 4);
    }

    std::string m_root, m_socket;
    std::unique_ptr<Server> m_server;
    // Guards `m_received` and `m_log`, which server threads write and the test thread reads
    // through `Received()` and `Log()`.
    std::mutex m_lock;
    std::vector<Request> m_received;
    std::vector<std::string> m_log;
    uint32_t m_result = 0;
    bool m_throw = false;
};

TEST_F(ControlChannel, StoreArrivesExactlyAndTheAnswerComesBack) {
    StartServer();
    struct stat info {};
    ASSERT_EQ(stat(m_socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The socket is only for its owner (0600), and its folder at 0700 keeps other accounts from
    // even reaching it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_root + "/ctl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The explicit length of 12 keeps the embedded NUL and the 'x' after it. The check below
    // therefore proves the text survives byte for byte past a newline and a NUL.
    const std::u16string secret = std::u16string(u"555-0134=\n\0x", 12);
    Request request;
    request.items = {{u"Phone", secret}, {u"Card", u"4111 1111 1111 1111"}};
    m_result = 0x80040204;
    const Answer answer = Send(m_socket, request);
    EXPECT_EQ(answer.result, 0x80040204u);
    ASSERT_EQ(Received(), 1u);
    EXPECT_EQ(m_received[0].items[0].text, secret);
    EXPECT_EQ(m_received[0].items[1].name, u"Card");
    // The log carries the item count and the handler's result, while the next two checks make sure
    // no item text ever reaches it.
    EXPECT_NE(Log().find("control: store of 2 item(s), protection on: 0x80040204"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("555-0134"), std::string::npos);
    EXPECT_EQ(Log().find("4111"), std::string::npos);

    // From here the handler throws, so this request shows how a failing handler is reported.
    m_throw = true;
    const Answer failed = Send(m_socket, Request{Command::kClear, false, {}});
    EXPECT_EQ(failed.result, kServiceFailed);
    EXPECT_NE(failed.message.find("no memory left"), std::string::npos);
}

TEST_F(ControlChannel, BadRequestsGetAClearAnswerAndTheNextRequestIsServed) {
    // The first option sets how long a request may take to arrive; the messages below quote it as
    // 300 ms.
    StartServer(Server::Options{300ms});
    const std::vector<uint8_t> good = EncodeRequest(Request{Command::kClear, false, {}});
    // Dropping the last byte leaves the announced length unfilled, so the server can only time
    // out.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    // The first four bytes announce a 10-byte payload and exactly 10 bytes ("GET / HTTP") follow.
    // Framing succeeds, but the payload is refused as malformed.
    std::vector<uint8_t> garbage = {10, 0, 0, 0, 'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
    // Read little-endian, as the 10,0,0,0 frame above shows, this announces 0x7FFFFFFF bytes; it
    // is refused from the prefix alone, without waiting.
    std::vector<uint8_t> oversized = {0xFF, 0xFF, 0xFF, 0x7F};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t code;
        const char* says;
    } kCases[] = {
        {"another protocol", garbage, kMalformed, "not a request of this channel"},
        {"announces 2 GB", oversized, kOverLimit, "larger than"},
        {"stops short of its length", truncated, kTimedOut, "did not arrive within 300 ms"},
        {"sends nothing", {}, kTimedOut, "did not arrive"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Raw(c.bytes);
        EXPECT_EQ(answer.result, c.code);
        EXPECT_NE(answer.message.find(c.says), std::string::npos) << answer.message;
        // After every bad peer, a well-formed request must still be served, which shows a refusal
        // leaves the server running.
        EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 0u);
    }
    // Refused requests never reach the handler, so the count is one per case, from the status
    // requests alone.
    EXPECT_EQ(Received(), std::size(kCases));  // only the status requests
    EXPECT_NE(Log().find("1 control: refused a request: not a request of this channel"), std::string::npos) << Log();
    EXPECT_NE(Log().find("did not arrive within 300 ms; the connection is closed"), std::string::npos) << Log();
}

TEST_F(ControlChannel, ManyClientsAtOnceAreAllAnswered) {
    StartServer();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // Six threads of five requests each give the 30 answers and 30 recorded requests checked
    // below.
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Request request;
                request.items = {{u"n" + std::u16string(1, u'0' + t), u"text"}};
                if (Send(m_socket, request).result == 0) ++answered;
            }
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, 30);
    EXPECT_EQ(Received(), 30u);
}

TEST_F(ControlChannel, PeersThatStallHoldNoRequestUp) {
    // Each request would wait a minute behind a peer that stalls if peers were served in turn;
    // the client gives up after 20 s, so an answer shows it was not kept waiting.
    StartServer(Server::Options{60s, 3});
    const struct {
        const char* name;
        std::vector<uint8_t> sends;
    } kStalls[] = {{"connects and sends nothing", {}},
                   {"sends half a length", {4, 0}},
                   {"announces a payload and stops", {40, 0, 0, 0, 'O', 'V'}}};
    std::vector<int> stalled;
    for (int round = 0; round < 3; ++round) {  // 9 peers that stall: three times the limit
        for (const auto& c : kStalls) {
            SCOPED_TRACE(c.name);
            const int fd = Connect(m_socket);
            if (!c.sends.empty()) send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL);
            stalled.push_back(fd);
            Request request;
            request.items = {{u"Phone", u"555-0134"}};
            // The 20 s client timeout is shorter than the 60 s stall timeout, so an answer proves
            // the real request was not queued behind a stalled peer.
            EXPECT_EQ(Send(m_socket, request, 20s).result, 0u);
        }
    }
    EXPECT_EQ(Received(), 9u);
    // The stalled sockets stay open until here, so the server never sees them close while the
    // requests are being sent.
    for (const int fd : stalled) close(fd);
    // With nine stalled peers against a limit of 3, the server must have dropped waiting peers to
    // make room, and this log line records that.
    EXPECT_NE(Log().find("that had not sent its request, to serve a new one"), std::string::npos) << Log();
}

TEST_F(ControlChannel, StoppingDoesNotWaitForAStuckPeer) {
    StartServer(Server::Options{60s});
    const int fd = Connect(m_socket);
    const uint8_t half[2] = {4, 0};
    // Sends half a length prefix, so the server is left waiting in the middle of a read when
    // stopped.
    send(fd, half, sizeof half, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);  // the server is inside the request now
    const auto begin = std::chrono::steady_clock::now();
    m_server.reset();
    // Stopping must not wait out the 60 s request timeout; 10 s is a generous upper bound.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    close(fd);
    // A stopped server removes its socket file, so a later `Send` fails with `ChannelError`
    // instead of hanging.
    EXPECT_FALSE(std::filesystem::exists(m_socket));
    EXPECT_THROW(Send(m_socket, Request{Command::kStatus, true, {}}), ChannelError);
}

TEST_F(ControlChannel, RefusesToServeWhereOthersCouldReachOrAnotherServerRuns) {
    StartServer();
    try {
        Server::Start(
            m_socket, [](const Request&) { return Answer{}; }, [](int, const std::string&) {});
        ADD_FAILURE() << "a second server started on the same socket";
    } catch (const ServedElsewhere& e) {
        // The server runs in this test process, so the refusal must name this process's own pid.
        EXPECT_NE(std::string(e.what()).find("already served by process " + std::to_string(getpid())),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 0u);  // the first one still serves
    // Once the server ends, a standby takes the socket over.
    m_server.reset();
    auto standby = Server::Start(
        m_socket,
        [](const Request&) {
            // A distinct result of 7 shows that the answer comes from the standby's handler, not
            // the old one.
            return Answer{7, ""};
        },
        [](int, const std::string&) {});
    EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 7u);
    standby.reset();

    const std::string open = m_root + "/open";
    std::filesystem::create_directory(open);
    // Set explicitly because `mkdir`'s mode is subject to the umask; 0755 lets others read and
    // search the folder, which the server must refuse.
    chmod(open.c_str(), 0755);
    const std::string file = m_root + "/ctl/not-a-socket";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    const struct {
        const char* name;
        std::string path;
        const char* says;
    } kCases[] = {
        {"folder open to others", open + "/control.sock", "closed to others (mode 0700)"},
        {"relative path", "ctl/control.sock", "must be absolute"},
        {"longer than a socket address", m_root + "/" + std::string(120, 'p'), "bytes long"},
        {"a file that is not a socket", file, "is not a socket"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            Server::Start(
                c.path, [](const Request&) { return Answer{}; }, [](int, const std::string&) {});
            ADD_FAILURE() << "started";
        } catch (const ChannelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Refusing a path that is not a socket must leave the file in place, not remove it the way a
    // stale socket is removed.
    EXPECT_TRUE(std::filesystem::is_regular_file(file));  // never removed
}

TEST_F(ControlChannel, ASocketLeftByAServerThatDiedIsReplaced) {
    std::filesystem::create_directory(m_root + "/ctl");
    // The folder is prepared at 0700 so the folder check passes and only the leftover socket is
    // being tested.
    chmod((m_root + "/ctl").c_str(), 0700);
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = Address(m_socket);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Bound but never listened on and then closed, this leaves a socket file that refuses
    // connections, which is what a dead server leaves behind.
    close(stale);
    try {
        Send(m_socket, Request{Command::kStatus, true, {}});
        ADD_FAILURE() << "reached a dead socket";
    } catch (const ChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot reach the service at " + m_socket), std::string::npos);
    }
    StartServer();
    EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 0u);
}

TEST_F(ControlChannel, PeersOfOtherAccountsAreRefused) {
    // Only root can switch the forked child to another account.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    StartServer();
    // Open the way on purpose: the credentials check must hold on its own.
    chmod((m_root + "/ctl").c_str(), 0711);
    // With the folder open to search and the socket at 0666, file permissions let the child
    // connect, so only the peer-credential check can refuse it.
    chmod(m_socket.c_str(), 0666);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 3 means the account switch failed, 2 means `Send` threw, 1 means some other
        // answer, and 0 means refused with `kAccessDenied`.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        Request request;
        request.items = {{u"Evil", u"zzz"}};
        try {
            const Answer answer = Send(m_socket, request);
            _exit(answer.result == kAccessDenied && answer.message.find("refused") != std::string::npos ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A refused peer must never reach the handler.
    EXPECT_EQ(Received(), 0u);
    EXPECT_NE(Log().find("1 control: refused a connection from uid 65534"), std::string::npos) << Log();
}

// A listener of another account at a control socket's path, in a forked child: it binds the
// socket as root or as the account, listens as the account (the credentials a client sees are
// those of the listen), and takes connections one after the other until one brings "END".
// Finish() returns how many bytes the connections before that one brought.
class Impostor {
public:
    // The ready pipe reports whether bind and listen succeeded before the test sends anything, and
    // the report pipe returns the byte count. Each side closes the ends it does not use, so a dead
    // child reads as end-of-file rather than a hang.
    Impostor(const std::string& path, uid_t account, bool bindAsAccount) : m_path(path) {
        int ready[2], report[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(report), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(report[0]);
            _exit(Listen(account, bindAsAccount, ready[1], report[1]));
        }
        close(ready[1]);
        close(report[1]);
        m_report = report[0];
        char status = 1;
        EXPECT_EQ(read(ready[0], &status, 1), 1);
        EXPECT_EQ(status, 0) << "the impostor could not listen";
        close(ready[0]);
    }
    // Finishing in the destructor stops the child even when a test leaves the scope early.
    ~Impostor() { Finish(); }

    size_t Finish() {
        // After the first call, later calls just return the stored count.
        if (m_pid <= 0) return m_received;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(m_path);
        // A connection that brings exactly "END" ends the child's accept loop, after which the
        // child writes its total.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            send(fd, "END", 3, MSG_NOSIGNAL);
        close(fd);
        uint64_t received = 0;
        EXPECT_EQ(read(m_report, &received, sizeof received), ssize_t(sizeof received));
        close(m_report);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return m_received = static_cast<size_t>(received);
    }

private:
    int Listen(uid_t account, bool bindAsAccount, int ready, int report) const {
        // `setgid` comes first because once the uid is dropped, changing the gid is no longer
        // permitted.
        const auto become = [account] { return setgid(account) == 0 && setuid(account) == 0; };
        char failed = 1;
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = Address(m_path);
        // When binding as the account, the switch happens first, so the socket file belongs to it.
        // Otherwise root binds and the switch happens just before `listen`, so only the
        // credentials a client sees are the account's.
        if ((bindAsAccount && !become()) ||
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            chmod(m_path.c_str(), 0666) != 0 || (!bindAsAccount && !become()) || listen(listener, 4) != 0)
            return write(ready, &failed, 1), 1;
        failed = 0;
        if (write(ready, &failed, 1) != 1) return 1;
        uint64_t received = 0;
        for (;;) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) return 1;
            char buffer[65536];
            // Only the first read of each connection is counted, which is enough for the short
            // request these tests send.
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            close(connection);
            if (n == 3 && std::memcmp(buffer, "END", 3) == 0) break;
            if (n > 0) received += static_cast<uint64_t>(n);
        }
        return write(report, &received, sizeof received) == sizeof received ? 0 : 1;
    }

    std::string m_path;
    pid_t m_pid = -1;
    int m_report = -1;
    size_t m_received = 0;
};

// A client hands its texts only to a service it can trust: in a folder that only its owner may
// write, served by root or the service account the client names (its own when it names none).
// Owning the folder proves nothing: any account can make one and listen in it.
TEST_F(ControlChannel, AClientSendsNothingToAListenerItCannotTrust) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    constexpr uid_t kOther = 65534;
    // The client names service accounts by name, so the account for uid 65534 must resolve.
    const std::string other = getpwuid(kOther) ? getpwuid(kOther)->pw_name : "";
    ASSERT_FALSE(other.empty()) << "uid 65534 has no account";
    const std::string unrelated = getpwuid(1) ? getpwuid(1)->pw_name : "";
    ASSERT_FALSE(unrelated.empty()) << "uid 1 has no account";
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        bool bindAsOther;
        std::string account;  // the service account the client names
        const char* refusal;  // null: the request goes out
    };
    const Case kCases[] = {
        {"a folder others may write", 0777, 0, true, other, "must be a folder that only its owner may write"},
        {"a folder its group may write", 0770, kOther, true, other, "must be a folder that only its owner may write"},
        {"root's folder, served by another account", 0700, 0, false, "", "is served by uid 65534"},
        {"an account's own folder, served by it, no account named", 0700, kOther, true, "", "is served by uid 65534"},
        {"an account's own folder, served by it, another account named", 0700, kOther, true, unrelated,
         "is served by uid 65534"},
        {"an account that does not exist named", 0700, kOther, true, "no-such-account-x", "does not exist"},
        {"the named service account's folder, served by it", 0700, kOther, true, other, nullptr},
    };
    // Others need search permission on the root so the impostor, running as another account, can
    // reach its folder below it.
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder named by its index, e.g. the third case uses "/2".
        const std::string folder = m_root + "/" + std::to_string(&c - kCases);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // Owner and group are both set to the same number, so a group-writable mode gives write
        // access to the serving account's group.
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        const std::string path = folder + "/control.sock";
        Impostor impostor(path, kOther, c.bindAsOther);
        Request request;
        request.items = {{u"Card", u"4111 1111 1111 1111"}};
        std::string error;
        try {
            Send(path, request, 5s, c.account);
        } catch (const ChannelError& e) {
            error = e.what();
        }
        // The impostor is stopped before the checks so its byte count is final.
        const size_t received = impostor.Finish();
        if (c.refusal) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
            // A refusal must happen before any byte is written: the impostor saw nothing.
            EXPECT_EQ(received, 0u);
        } else {
            // The one trusted case must deliver the whole encoded request, and nothing more.
            EXPECT_EQ(received, EncodeRequest(request).size()) << error;
        }
    }
}

}  // namespace
}  // namespace host::control
