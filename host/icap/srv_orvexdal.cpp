// srv_orvexdal: a c-icap service module. Squid (or any ICAP client) asks it about each
// request (REQMOD); it hands the request to the enforce provider, loaded once when the server
// starts and shared by every worker, and answers:
//   allowed -> 204, no modification (the body is not sent back);
//   blocked -> the provider's 301 response to the block page, so the request never reaches
//              the origin;
//   a request for the block page itself -> the block page;
//   a request that was not checked (a head that cannot be read, a body larger than the
//              provider takes, a spool quota reached, a block page that cannot be had)
//              -> 403, not sent, with a line in the log at level 1;
//   data to a site during its cool-down after a block (see cooldown.h) -> the same 301.
// A request the proxy sends down a named connection (X-Orvexdal-Tunnel: a bumped tunnel's
// CONNECT host) is judged only when its URL and Host name that host; otherwise -> 403.
// Bodies above a threshold go to a private spool file, not memory; a body is refused as soon
// as it passes the cap (its declared length first). The client is the address the proxy sends
// in X-Client-IP (Squid: icap_send_client_ip on), or the account protected on this machine
// that the proxy names in X-Orvexdal-Account (Squid: adaptation_meta); its blocks are logged
// and recorded as that account's.
//
// c-icap.conf:
//   Service orvexdal /path/srv_orvexdal.so
//   orvexdal.Module /path/Orvexdal.so       the provider module (default: beside this service)
//   orvexdal.SpoolThreshold 1048576          body bytes kept in memory before spooling
//   orvexdal.SpoolDir /var/tmp               where spool folders are made (default: TMPDIR)
//   orvexdal.SpoolQuota 256M                 body bytes a worker holds at once, all requests together
//   orvexdal.BlockCooldown 600               seconds a client's data to a site is blocked after a
//                                            block there; 0 turns the cool-down and burst rule off
//   orvexdal.BlockBurst 3                    a client with more blocks than this within
//   orvexdal.BlockBurstWindow 60             this many seconds has all its data blocked for
//   orvexdal.BlockLockout 600                this many seconds
//   orvexdal.Book /var/lib/orvexdal/book.db  the block book every worker shares (default: the Config
//                                            file's Book; "off": each worker keeps its own)
//   orvexdal.BlockHold 30                    seconds all a client's data is held after its first
//                                            block; each further block within a day doubles it
//   orvexdal.BlockHoldMax 86400              ... up to this many seconds
//   orvexdal.FloodCandidates 400             a request holding more candidates of an item's shape
//                                            is answered as a block (a flood); 0 turns it off
//   orvexdal.BookRetentionDays 30            days the book keeps its records
//   orvexdal.ControlSocket /run/orvexdal/control.sock
//                                            a local socket on which the service takes new privacy
//                                            items (sfhost items set --service); off when unset
//   orvexdal.SetupDir /var/lib/orvexdal-proxy/setup
//                                            the household's set-up page, proxy.pac and the
//                                            authority's certificate, answered for requests the
//                                            proxy marks with X-Orvexdal-Setup; off when unset
//   orvexdal.Config /etc/orvexdal/orvexdal.conf
//                                            the service configuration file (registry store, key
//                                            setting, control socket) that sfhost --config reads too
// Blocks and holds are kept in the block book the workers share (host/book), and by each
// worker on its own, which holds requests alone while the book cannot be used.
// Every worker scans with every change: the worker serving the control socket applies it, then
// writes the command "orvexdal_reload" to c-icap's CommandsSocket; c-icap's monitor hands it to
// every child, and each one starts its provider again on the stored configuration (see
// ReloadCommand). A worker started later reads the store before its first scan.
// A provider that does not load or start leaves the service in error: c-icap answers its
// requests with an error and the client applies its bypass policy.
//
// Only this file sees c-icap's headers; the decisions are in icap_exchange.
extern "C" {
#include <c_icap/c-icap.h>
#include <c_icap/body.h>
#include <c_icap/commands.h>
#include <c_icap/debug.h>
#include <c_icap/header.h>
#include <c_icap/request.h>
#include <c_icap/service.h>
#include <c_icap/simple_api.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "host/control/control_channel.h"
#include "host/core/service_config.h"
#include "host/icap/icap_exchange.h"

namespace {

char* g_modulePath = nullptr;
int g_spoolThreshold = 1 << 20;
char* g_spoolDir = nullptr;
char* g_controlSocket = nullptr;
char* g_config = nullptr;
long int g_spoolQuota = 256L << 20;
int g_blockCooldown = 600;
int g_blockBurst = 3;
int g_blockBurstWindow = 60;
int g_blockLockout = 600;
char* g_setupDir = nullptr;        // the household set-up pages (SetupDir); none when unset
char* g_book = nullptr;
int g_blockHold = 30;
int g_blockHoldMax = 86400;
int g_floodCandidates = 400;
int g_bookRetentionDays = 30;
char* g_commandsSocket = nullptr;  // c-icap's CommandsSocket, a pipe its monitor reads
constexpr char kReloadCommand[] = "orvexdal_reload";

struct Transaction {
    icap::Exchange exchange;
    bool decided = false;
    bool echo = false;  // allowed, but the client cannot take a 204: its body goes back
    size_t echoed = 0;
    std::string out;  // the body of our own answer
    size_t sent = 0;
    std::string account;  // the protected account it comes from (X-Orvexdal-Account), for the log
    bool setup = false;   // a request for the set-up pages (X-Orvexdal-Setup)
    std::string method, url;
    Transaction(size_t threshold, const std::string& dir) : exchange(threshold, dir) {}
};

// Answers the request ourselves; framing headers are ours to set.
void Respond(ci_request_t* req, Transaction& tx, icap::Decision decision) {
    ci_http_response_create(req, 1, 1);
    size_t start = 0;
    const std::string& head = decision.head;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line.empty()) break;
        const auto colon = line.find(':');
        const bool framing =
            colon != std::string::npos && (strncasecmp(line.c_str(), "Content-Length:", colon + 1) == 0 ||
                                           strncasecmp(line.c_str(), "Transfer-Encoding:", colon + 1) == 0 ||
                                           strncasecmp(line.c_str(), "Connection:", colon + 1) == 0);
        if (!framing) ci_http_response_add_header(req, line.c_str());
    }
    const std::string length = "Content-Length: " + std::to_string(decision.body.size());
    ci_http_response_add_header(req, length.c_str());
    tx.out = std::move(decision.body);
    tx.decided = true;
}

// Sends our answer before the rest of the body has arrived (c-icap reads and drops the rest):
// the client of an upload past the cap learns it at once, not after its last byte.
void AnswerNow(ci_request_t* req) { ci_req_unlock_data(req); }

// A block of a protected account's request is logged as that account's (at level 1, where the
// parent reads it); others at level 3.
void LogBlock(const Transaction& tx) {
    if (tx.account.empty()) {
        ci_debug_printf(3, "orvexdal: blocked %s\n", tx.exchange.ForLog().c_str());
    } else {
        ci_debug_printf(1, "orvexdal: blocked %s for account %s\n", tx.exchange.ForLog().c_str(), tx.account.c_str());
    }
}

// Scans and either allows (true) or prepares our answer (false).
bool Decide(ci_request_t* req, Transaction& tx) {
    tx.decided = true;
    icap::Decision decision = tx.exchange.Decide();
    if (decision.allowed) return true;
    // ci_debug_printf is a macro with an if of its own: braces keep the else where it belongs.
    if (decision.failure.empty()) {
        LogBlock(tx);
    } else {
        ci_debug_printf(1, "orvexdal: refused %s: %s\n", tx.exchange.ForLog().c_str(), decision.failure.c_str());
    }
    Respond(req, tx, std::move(decision));
    return false;
}

int InitService(ci_service_xdata_t* xdata, struct ci_server_conf*) {
    ci_service_set_preview(xdata, 4096);
    ci_service_enable_204(xdata);
    ci_service_set_transfer_preview(xdata, "*");
    return CI_OK;
}

std::string ModulePath() {
    if (g_modulePath && *g_modulePath) return g_modulePath;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&InitService), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        self.resize(self.find_last_of('/') + 1);
        return self + "Orvexdal.so";
    }
    return "Orvexdal.so";
}

// Tells every worker of this server to start its provider again on the stored configuration:
// c-icap's monitor hands a command written to its commands pipe to each child. The writer's pid
// goes with it, so the worker that applied the change already skips it. A space ends the
// command: two writes that meet in the pipe still read as one command, its arguments holding
// both pids. False with the reason when the command could not be handed over.
bool AnnounceChange(std::string& _error) {
    if (!g_commandsSocket || !*g_commandsSocket) {
        _error = "c-icap has no CommandsSocket";
        return false;
    }
    // Non-blocking: a pipe nobody reads (c-icap stopping) fails at once instead of hanging.
    const int fd = open(g_commandsSocket, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        _error = std::string("cannot open ") + g_commandsSocket + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    const std::string line = std::string(kReloadCommand) + " " + std::to_string(getpid()) + " ";
    ssize_t written = -1;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
        do {
            written = write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) _error = std::string("cannot write ") + g_commandsSocket + ": " + std::strerror(errno);
    } else {
        _error = std::string(g_commandsSocket) + " is not c-icap's commands pipe";
    }
    close(fd);
    return written == static_cast<ssize_t>(line.size());
}

// A publish replaces a whole configuration (about a megabyte of key tables in each worker),
// built on the thread that applies it and freed on whichever thread last scanned with the old
// one. glibc keeps freed pages in the arena of the thread that freed them, and under load each
// scanning thread has an arena of its own, so without this the worker's resident size takes a
// step with the first publishes and stays there. Called once a change is applied: the pages no
// configuration uses go back to the system (a fraction of a millisecond per arena).
void GiveBackFreedMemory() { malloc_trim(0); }

// Runs in each child's main thread when the command arrives; the worker threads go on scanning
// with the configuration they have until the restart, then wait for it (see ReloadProvider).
void ReloadCommand(const char*, int, const char** argv) {
    const std::string self = std::to_string(getpid());
    bool fromOther = !argv || !argv[0];
    for (int i = 0; argv && argv[i]; ++i)
        if (self != argv[i] && std::strcmp(argv[i], kReloadCommand) != 0) fromOther = true;
    if (!fromOther) return;
    std::string unreadable;
    const int32_t started = icap::ReloadProvider(&unreadable);
    GiveBackFreedMemory();
    if (!unreadable.empty()) {
        ci_debug_printf(1, "orvexdal: process %d keeps its configuration: the new one cannot be read (%s)\n",
                        static_cast<int>(getpid()), unreadable.c_str());
    } else if (started < 0) {
        ci_debug_printf(1, "orvexdal: process %d: the provider did not start again (0x%08x); requests are refused\n",
                        static_cast<int>(getpid()), static_cast<unsigned>(started));
    } else {
        ci_debug_printf(3, "orvexdal: process %d scans with the new configuration\n", static_cast<int>(getpid()));
    }
}

// A change applied here goes to the other workers before the publisher hears of it: a publish
// that is answered has reached every worker's commands pipe.
host::control::Answer Announced(uint32_t _result) {
    std::string error;
    if (AnnounceChange(error)) return {_result, ""};
    ci_debug_printf(1, "orvexdal: the other workers were not told of the change: %s\n", error.c_str());
    return {host::control::kServiceFailed, "applied by one worker only: " + error};
}

// A request of the control channel: new privacy items go to the provider this process scans
// with, and then to every other worker.
host::control::Answer Control(const host::control::Request& request) {
    if (request.command == host::control::Command::kStatus) {
        const struct mallinfo2 heap = mallinfo2();
        return {0, "provider " + icap::ProviderState() + "\nheap in use " +
                       std::to_string(heap.uordblks + heap.hblkhd) + " bytes\n"};
    }
    if (request.command == host::control::Command::kReload) {
        std::string unreadable;
        const int32_t started = icap::ReloadProvider(&unreadable);
        GiveBackFreedMemory();
        if (!unreadable.empty()) {
            ci_debug_printf(1, "orvexdal: the stored configuration cannot be read; the service keeps its own (%s)\n",
                            unreadable.c_str());
            return {static_cast<uint32_t>(started), "the stored configuration cannot be read: " + unreadable};
        }
        if (started < 0) {
            ci_debug_printf(1, "orvexdal: the provider did not start again (0x%08x); requests are refused\n",
                            static_cast<unsigned>(started));
            return {static_cast<uint32_t>(started), ""};
        }
        return Announced(static_cast<uint32_t>(started));
    }
    const int32_t stored = icap::StoreItems(request.enable, request.items);
    GiveBackFreedMemory();
    if (stored < 0) return {static_cast<uint32_t>(stored), ""};
    return Announced(static_cast<uint32_t>(stored));
}

// Request bodies left in the spool by a worker that died mid-upload hold the texts it was
// checking: each worker that starts removes them.
void SweepSpool() {
    const size_t swept = icap::SweepStaleSpools(g_spoolDir ? g_spoolDir : "");
    if (swept) {
        ci_debug_printf(1, "orvexdal: removed %zu spool folder(s) of processes that are gone\n", swept);
    }
}

// The control socket has one server on the machine: the first worker to start serves it, the
// others stand by and the first of them to find it free (its worker ended: killed, replaced)
// takes it over within half a second. Each worker runs this on a thread of its own: the provider
// was started before the workers were forked, and a thread does not outlive a fork. A worker
// that takes the socket tells every worker to read the stored configuration, so a change its
// predecessor stored but could not hand on before it ended still reaches them all.
class ControlSocket {
public:
    ~ControlSocket() { Stop(); }

    void Start(const std::string& _path) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_thread.joinable()) return;
        m_stopping = false;
        m_thread = std::thread([this, _path] { Serve(_path); });
    }

    // Stops standing by or serving (waiting for a request being handled).
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> hold(m_lock);
        m_server.reset();
    }

private:
    void Serve(const std::string& _path) {
        std::unique_lock<std::mutex> hold(m_lock);
        bool told = false;
        while (!m_stopping) {
            try {
                m_server = host::control::Server::Start(_path, Control, [](int level, const std::string& line) {
                    ci_debug_printf(level, "orvexdal: %s\n", line.c_str());
                });
                ci_debug_printf(1, "orvexdal: control socket %s served by process %d\n", _path.c_str(),
                                static_cast<int>(getpid()));
                std::string error;
                if (!AnnounceChange(error)) {
                    ci_debug_printf(1, "orvexdal: the other workers were not asked to read the store: %s\n",
                                    error.c_str());
                }
                return;
            } catch (const host::control::ServedElsewhere& e) {
                if (!told) ci_debug_printf(3, "orvexdal: standing by: %s\n", e.what());
                told = true;
            } catch (const std::exception& e) {
                ci_debug_printf(1, "orvexdal: the control channel is not started: %s\n", e.what());
                return;
            }
            m_wake.wait_for(hold, std::chrono::milliseconds(500), [this] { return m_stopping; });
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    std::unique_ptr<host::control::Server> m_server;
};
ControlSocket g_control;

void StartControl(const char*, int, void*) {
    SweepSpool();
    if (g_controlSocket && *g_controlSocket) g_control.Start(g_controlSocket);
}

void StopControl(const char*, int, void*) { g_control.Stop(); }

// The block book, created before the workers are forked; a server started as root gives it to
// the owner of its folder (the service account's state folder), whose workers write it.
void StartBook(const std::string& _path) {
    icap::BookOptions options;
    options.path = _path;
    options.clientHold = std::chrono::seconds(std::max(g_blockHold, 0));
    options.maxClientHold = std::chrono::seconds(std::max(g_blockHoldMax, 0));
    options.retention = std::chrono::hours(24 * std::max(g_bookRetentionDays, 1));
    options.floodCandidates = static_cast<size_t>(std::max(g_floodCandidates, 0));
    icap::SetBook(options);
    if (_path.empty()) {
        ci_debug_printf(1, "orvexdal: no block book: each worker keeps its own cool-downs\n");
        return;
    }
    struct stat folder {};
    const std::string dir = _path.substr(0, _path.find_last_of('/') + 1);
    if (geteuid() == 0 && stat(dir.empty() ? "." : dir.c_str(), &folder) == 0 && folder.st_uid != 0)
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = _path + suffix;
            if (lchown(file.c_str(), folder.st_uid, folder.st_gid) != 0 && errno != ENOENT) {
                ci_debug_printf(1, "orvexdal: the block book %s cannot be given to its folder's owner: %s\n",
                                file.c_str(), std::strerror(errno));
            }
        }
    ci_debug_printf(1,
                    "orvexdal: block book %s; a block holds all the client's data for %d s, doubled for each further "
                    "block within a day up to %d s; more than %d candidates of an item's shape are a flood\n",
                    _path.c_str(), g_blockHold, g_blockHoldMax, g_floodCandidates);
}

int PostInitService(ci_service_xdata_t*, struct ci_server_conf* server) {
    std::string error;
    std::string bookPath = g_book ? g_book : "";
    if (server && server->COMMANDS_SOCKET) g_commandsSocket = strdup(server->COMMANDS_SOCKET);
    if (g_config && *g_config) {
        try {
            const host::ServiceConfig config = host::ReadServiceConfig(g_config);
            host::UseServiceStore(config);
            if (bookPath.empty()) bookPath = config.book;
            if ((!g_controlSocket || !*g_controlSocket) && !config.controlSocket.empty())
                g_controlSocket = strdup(config.controlSocket.c_str());
        } catch (const std::exception& e) {
            ci_debug_printf(1, "orvexdal: the service is unavailable: %s\n", e.what());
            return CI_ERROR;
        }
    }
    if (!icap::StartProvider(ModulePath(), error)) {
        ci_debug_printf(1, "orvexdal: the service is unavailable: %s\n", error.c_str());
        return CI_ERROR;
    }
    ci_debug_printf(1, "orvexdal: provider %s started; block page %s\n", ModulePath().c_str(),
                    icap::BlockPageForLog().c_str());
    icap::SetSpoolQuota(static_cast<uint64_t>(std::max(g_spoolQuota, 0L)));
    icap::CoolDownSettings coolDown;
    coolDown.coolDown = std::chrono::seconds(std::max(g_blockCooldown, 0));
    coolDown.burstBlocks = static_cast<size_t>(std::max(g_blockBurst, 0));
    coolDown.burstWindow = std::chrono::seconds(std::max(g_blockBurstWindow, 0));
    coolDown.lockout = std::chrono::seconds(std::max(g_blockLockout, 0));
    icap::SetCoolDown(coolDown);
    icap::SetEventLog([](const std::string& line) { ci_debug_printf(1, "orvexdal: %s\n", line.c_str()); });
    ci_debug_printf(1,
                    "orvexdal: block cool-down %d s; more than %d blocks within %d s hold a client's data for %d s\n",
                    g_blockCooldown, g_blockBurst, g_blockBurstWindow, g_blockLockout);
    StartBook(bookPath == "off" ? std::string() : bookPath);
    SweepSpool();
    ci_command_register_action("orvexdal_control_start", CI_CMD_CHILD_START, nullptr, StartControl);
    ci_command_register_action("orvexdal_control_stop", CI_CMD_CHILD_STOP, nullptr, StopControl);
    ci_command_register_ctl_cmd(kReloadCommand, CI_CMD_CHILDS_PROC, ReloadCommand);
    return CI_OK;
}

void CloseService() {
    g_control.Stop();  // its requests use the provider
    icap::StopProvider();
}

// A request the proxy received on its set-up port: answered from the set-up pages, never scanned
// or sent on (it carries nothing but a path).
void SetupRequest(ci_request_t* req, const std::string& head, Transaction& tx) {
    if (!req->request_header || !ci_headers_value(req->request_header, "X-Orvexdal-Setup")) return;
    tx.setup = true;
    const auto line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first == std::string::npos ? line.size() : first + 1);
    tx.method = line.substr(0, first);
    if (first != std::string::npos) tx.url = line.substr(first + 1, second - first - 1);
}

void* InitRequestData(ci_request_t* req) {
    auto* tx = new (std::nothrow)
        Transaction(static_cast<size_t>(std::max(g_spoolThreshold, 0)), g_spoolDir ? g_spoolDir : "");
    if (!tx) return nullptr;
    std::string head;
    if (ci_headers_list_t* headers = ci_http_request_headers(req))
        for (int i = 0; i < headers->used; ++i) (head += headers->headers[i]) += "\r\n";
    // The client: the protected account when the proxy names it, else the client's address.
    const char* account = req->request_header ? ci_headers_value(req->request_header, "X-Orvexdal-Account") : nullptr;
    const char* client = req->request_header ? ci_headers_value(req->request_header, "X-Client-IP") : nullptr;
    tx->account = icap::AccountForLog(account ? account : "");
    const std::string who = !tx->account.empty() ? tx->account : client ? client : "";
    tx->exchange.SetHead(head, who);  // a head it cannot read is refused when decided
    // Inside a bumped tunnel the request goes where the tunnel goes, whatever it names.
    const char* tunnel = req->request_header ? ci_headers_value(req->request_header, "X-Orvexdal-Tunnel") : nullptr;
    if (tunnel) tx->exchange.SetTunnel(tunnel);
    SetupRequest(req, head, *tx);
    return tx;
}

void ReleaseRequestData(void* data) { delete static_cast<Transaction*>(data); }

int CheckPreview(char* data, int length, ci_request_t* req) {
    auto* tx = static_cast<Transaction*>(ci_service_data(req));
    if (!tx) return CI_ERROR;
    try {
        if (tx->setup) {
            Respond(req, *tx, icap::SetupAnswer(g_setupDir ? g_setupDir : "", tx->method, tx->url));
            return CI_MOD_CONTINUE;
        }
        if (tx->exchange.ForBlockPage()) {
            Respond(req, *tx, tx->exchange.BlockPage());
            return CI_MOD_CONTINUE;
        }
        if (length > 0) tx->exchange.Append(data, static_cast<size_t>(length));
        // Refused early (unreadable head, body past the cap): the answer is ready at the end of
        // the preview; c-icap still reads the rest of the body, which is dropped, not kept.
        if ((tx->exchange.Refused() || !ci_req_hasbody(req) || ci_req_hasalldata(req)) && Decide(req, *tx))
            return CI_MOD_ALLOW204;
        if (tx->decided) AnswerNow(req);
        return CI_MOD_CONTINUE;
    } catch (const std::exception& e) {
        ci_debug_printf(1, "orvexdal: %s: %s\n", tx->exchange.ForLog().c_str(), e.what());
        return CI_ERROR;
    }
}

int EndOfData(ci_request_t* req) {
    auto* tx = static_cast<Transaction*>(ci_service_data(req));
    if (!tx) return CI_ERROR;
    try {
        if (!tx->decided && Decide(req, *tx)) {
            if (ci_req_allow204(req) && !ci_req_sent_data(req)) return CI_MOD_ALLOW204;
            tx->echo = true;
        }
    } catch (const std::exception& e) {
        ci_debug_printf(1, "orvexdal: %s: %s\n", tx->exchange.ForLog().c_str(), e.what());
        return CI_ERROR;
    }
    ci_req_unlock_data(req);
    return CI_MOD_DONE;
}

int ServiceIo(char* wbuf, int* wlen, char* rbuf, int* rlen, int, ci_request_t* req) {
    auto* tx = static_cast<Transaction*>(ci_service_data(req));
    if (!tx) return CI_ERROR;
    try {
        // Body from the client is kept for the scan until the answer is decided; past the cap
        // or the quota the refusal is decided at once and the rest is read and dropped.
        if (rbuf && rlen && *rlen > 0 && !tx->decided) {
            tx->exchange.Append(rbuf, static_cast<size_t>(*rlen));
            if (tx->exchange.Refused()) {
                Decide(req, *tx);
                AnswerNow(req);
            }
        }
        if (wbuf && wlen) {
            size_t n = 0;
            if (!tx->decided) {
                *wlen = 0;
                return CI_OK;
            } else if (tx->echo) {
                n = tx->exchange.Read(tx->echoed, wbuf, static_cast<size_t>(*wlen));
                tx->echoed += n;
            } else {
                n = std::min(tx->out.size() - tx->sent, static_cast<size_t>(*wlen));
                std::memcpy(wbuf, tx->out.data() + tx->sent, n);
                tx->sent += n;
            }
            *wlen = n == 0 ? CI_EOF : static_cast<int>(n);
        }
    } catch (const std::exception& e) {
        ci_debug_printf(1, "orvexdal: %s: %s\n", tx->exchange.ForLog().c_str(), e.what());
        return CI_ERROR;
    }
    return CI_OK;
}

ci_conf_entry g_configuration[] = {
    {"Module", &g_modulePath, ci_cfg_set_str, "the enforce provider module (absolute path)"},
    {"SpoolThreshold", &g_spoolThreshold, ci_cfg_set_int, "body bytes kept in memory before spooling"},
    {"SpoolDir", &g_spoolDir, ci_cfg_set_str, "folder for spooled request bodies"},
    {"Book", &g_book, ci_cfg_set_str, "the block book the workers share (absolute path, or off)"},
    {"BlockHold", &g_blockHold, ci_cfg_set_int, "seconds all a client's data is held after its first block"},
    {"BlockHoldMax", &g_blockHoldMax, ci_cfg_set_int, "seconds the doubling client-wide hold stops at"},
    {"FloodCandidates", &g_floodCandidates, ci_cfg_set_int,
     "candidates of an item's shape past which a request is held"},
    {"BookRetentionDays", &g_bookRetentionDays, ci_cfg_set_int, "days the block book keeps its records"},
    {"ControlSocket", &g_controlSocket, ci_cfg_set_str, "local socket taking new privacy items (absolute path)"},
    {"Config", &g_config, ci_cfg_set_str, "service configuration file (store, key setting, control socket)"},
    {"SpoolQuota", &g_spoolQuota, ci_cfg_size_long, "body bytes a worker holds at once, all requests together"},
    {"SetupDir", &g_setupDir, ci_cfg_set_str, "the folder of the household set-up pages"},
    {"BlockCooldown", &g_blockCooldown, ci_cfg_set_int, "seconds a client's data to a site is blocked after a block"},
    {"BlockBurst", &g_blockBurst, ci_cfg_set_int, "blocks within BlockBurstWindow past which a client is held"},
    {"BlockBurstWindow", &g_blockBurstWindow, ci_cfg_set_int, "seconds in which BlockBurst blocks are counted"},
    {"BlockLockout", &g_blockLockout, ci_cfg_set_int, "seconds a client past BlockBurst has its data held"},
    {nullptr, nullptr, nullptr, nullptr}};

}  // namespace

extern "C" {
CI_DECLARE_MOD_DATA ci_service_module_t service = {
    "orvexdal",      "Orvexdal privacy-data protection",
    ICAP_REQMOD,     InitService,
    PostInitService, CloseService,
    InitRequestData, ReleaseRequestData,
    CheckPreview,    EndOfData,
    ServiceIo,       g_configuration,
    nullptr,
};
}
