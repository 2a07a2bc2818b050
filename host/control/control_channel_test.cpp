#include "host/control/control_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// A server on a fresh folder whose handler records what reached it and answers with `result`.
class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = vxtest::MakeTempFolder("control");
        m_socket = m_root + "/ctl/control.sock";  // the server creates ctl/ itself
    }
    void TearDown() override {
        m_server.reset();
        std::filesystem::remove_all(m_root);
    }

    void StartServer(Server::Options options = {}) {
        m_server = Server::Start(
            m_socket,
            [this](const Request& request) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_received.push_back(request);
                if (m_throw) throw std::runtime_error("no memory left");
                return Answer{m_result, ""};
            },
            [this](int level, const std::string& line) {
                std::lock_guard<std::mutex> hold(m_lock);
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
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) in.insert(in.end(), buffer, buffer + n);
        close(fd);
        if (in.size() < 8) return Answer{0xFFFFFFFF, "no answer"};
        EXPECT_EQ(FrameLength(in.data()), in.size() - 4);
        return DecodeAnswer(in.data() + 4, in.size() - 4);
    }

    std::string m_root, m_socket;
    std::unique_ptr<Server> m_server;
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
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_root + "/ctl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::u16string secret = std::u16string(u"555-0134=\n\0x", 12);
    Request request;
    request.items = {{u"Phone", secret}, {u"Card", u"4111 1111 1111 1111"}};
    m_result = 0x80040204;
    const Answer answer = Send(m_socket, request);
    EXPECT_EQ(answer.result, 0x80040204u);
    ASSERT_EQ(Received(), 1u);
    EXPECT_EQ(m_received[0].items[0].text, secret);
    EXPECT_EQ(m_received[0].items[1].name, u"Card");
    EXPECT_NE(Log().find("control: store of 2 item(s), protection on: 0x80040204"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("555-0134"), std::string::npos);
    EXPECT_EQ(Log().find("4111"), std::string::npos);

    m_throw = true;
    const Answer failed = Send(m_socket, Request{Command::kClear, false, {}});
    EXPECT_EQ(failed.result, kServiceFailed);
    EXPECT_NE(failed.message.find("no memory left"), std::string::npos);
}

TEST_F(ControlChannel, BadRequestsGetAClearAnswerAndTheNextRequestIsServed) {
    StartServer(Server::Options{300ms});
    const std::vector<uint8_t> good = EncodeRequest(Request{Command::kClear, false, {}});
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> garbage = {10, 0, 0, 0, 'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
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
        EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 0u);
    }
    EXPECT_EQ(Received(), std::size(kCases));  // only the status requests
    EXPECT_NE(Log().find("1 control: refused a request: not a request of this channel"), std::string::npos) << Log();
    EXPECT_NE(Log().find("did not arrive within 300 ms; the connection is closed"), std::string::npos) << Log();
}

TEST_F(ControlChannel, ManyClientsAtOnceAreAllAnswered) {
    StartServer();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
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
            EXPECT_EQ(Send(m_socket, request, 20s).result, 0u);
        }
    }
    EXPECT_EQ(Received(), 9u);
    for (const int fd : stalled) close(fd);
    EXPECT_NE(Log().find("that had not sent its request, to serve a new one"), std::string::npos) << Log();
}

TEST_F(ControlChannel, StoppingDoesNotWaitForAStuckPeer) {
    StartServer(Server::Options{60s});
    const int fd = Connect(m_socket);
    const uint8_t half[2] = {4, 0};
    send(fd, half, sizeof half, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);  // the server is inside the request now
    const auto begin = std::chrono::steady_clock::now();
    m_server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    close(fd);
    EXPECT_FALSE(std::filesystem::exists(m_socket));
    EXPECT_THROW(Send(m_socket, Request{Command::kStatus, true, {}}), ChannelError);
}

TEST_F(ControlChannel, RefusesToServeWhereOthersCouldReachOrAnotherServerRuns) {
    StartServer();
    try {
        Server::Start(
            m_socket, [](const Request&) { return Answer{}; }, [](int, const std::string&) {});
        ADD_FAILURE() << "a second server started on the same socket";
    } catch (const ChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("already served by process " + std::to_string(getpid())),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(Send(m_socket, Request{Command::kStatus, true, {}}).result, 0u);  // the first one still serves

    const std::string open = m_root + "/open";
    std::filesystem::create_directory(open);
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
    EXPECT_TRUE(std::filesystem::is_regular_file(file));  // never removed
}

TEST_F(ControlChannel, ASocketLeftByAServerThatDiedIsReplaced) {
    std::filesystem::create_directory(m_root + "/ctl");
    chmod((m_root + "/ctl").c_str(), 0700);
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = Address(m_socket);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    StartServer();
    // Open the way on purpose: the credentials check must hold on its own.
    chmod((m_root + "/ctl").c_str(), 0711);
    chmod(m_socket.c_str(), 0666);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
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
    EXPECT_EQ(Received(), 0u);
    EXPECT_NE(Log().find("1 control: refused a connection from uid 65534"), std::string::npos) << Log();
}

}  // namespace
}  // namespace host::control
