// sfhost: the command-line service host. It sets a machine up for the provider, manages the
// privacy items, and scans a request or messages through the provider module, which it loads
// through its four exports. Run "sfhost --help" for the commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/pal/win32api.h"
#include "common/pal/protected_setting.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Results.h"
#include "host/book/item_shape.h"
#include "host/control/control_channel.h"
#include "host/core/configuration.h"
#include "host/core/provider_host.h"
#include "host/core/records.h"
#include "host/core/service_config.h"
#include "host/sfhost/activity.h"

namespace {

using namespace host;
namespace Result = SrvFrwk::Result;

// Exit codes a script can rely on.
enum Exit : int {
    kAllowed = 0,   // success; for scan: the provider allowed the traffic
    kBlocked = 1,   // scan: the provider blocked it
    kBadUsage = 2,  // bad command line
    kBadInput = 3,  // the input file cannot be read or is not a request / message list
    kFailed = 4,    // the module, the provider or the machine set-up failed
};

constexpr char kMainUsage[] =
    "usage: sfhost [--config <file>] [--module <path>] <command> [options]\n"
    "\n"
    "commands:\n"
    "  setup [options]         create the cipher key setting if missing and the registry defaults\n"
    "  items set <name>=<text>... | --file <file>|-\n"
    "                          store privacy items (replaces the stored ones)\n"
    "  items list              the stored items' names (never their texts)\n"
    "  items clear             switch the protection off and forget the items\n"
    "  exempt add|remove <pattern>... | exempt list\n"
    "                          sites where private texts may be sent (e.g. *.bank.example/*)\n"
    "  scan http <file>|- [--show] [--tls]\n"
    "                          scan one raw HTTP/1.1 request\n"
    "  scan im [--kind 4|7] [--from <id>] [--to <id>] <text>... | --file <file>|-\n"
    "                          scan instant messages (one per argument or line)\n"
    "  activity [--json] [--since <date>|<N>d|<N>h] [--book <file>]\n"
    "                          the service's blocks, floods and held requests, with counts\n"
    "                          per day and the clients seen probing (the book of --config)\n"
    "  status [--service <socket>]\n"
    "                          the module, the service state and the configuration; or the\n"
    "                          running service's state, through its control socket\n"
    "\n"
    "  --module <path>         the provider module (default: Orvexdal.dll beside this program;\n"
    "                          on Linux Orvexdal.so, which a name ending in .dll stands for)\n"
    "  --config <file>         the running service's configuration (default $ORVEXDAL_CONFIG):\n"
    "                          work on its store and key setting, as its account when run as\n"
    "                          root, and hand changes to it through its control socket (Linux)\n"
    "  --service-account <name>  the account the running service must run as (or root) before\n"
    "                          a control socket gets anything (default: --config's Account, else\n"
    "                          this account)\n"
    "  <command> --help        the command's own options\n"
    "\n"
    "exit codes: 0 success or allowed, 1 blocked, 2 bad usage, 3 bad input, 4 the module,\n"
    "provider or set-up failed; errors are one line on stderr.\n";

constexpr char kSetupUsage[] =
    "usage: sfhost setup [--block-page <url>] [--locale <locale>] [--installed-folder <dir>]\n"
    "                    [--charsets <name>[,<name>...]] [--exact | --variants <name>[,<name>...]]\n"
    "                    [--scope <part>[,<part>...]]\n"
    "  Creates the cipher key setting with random keys if there is none, and writes the registry\n"
    "  values the provider reads. Values already there are kept unless given here; running it\n"
    "  again changes nothing.\n"
    "  --block-page      the block page's URL, stored enciphered; empty \"Locale=\" and\n"
    "                    \"rulename=\" parameters are filled in by the provider\n"
    "                    (default "
    "http://blocked.orvexdal.invalid/privacy?Locale=&rulename=)\n"
    "  --locale          \"Locale\" (default en-US)\n"
    "  --installed-folder  \"InstalledFolder\", where the companion libraries are (default: this\n"
    "                    program's folder)\n"
    "  --charsets        character sets to make keywords in besides UTF-16LE, US-ASCII and UTF-8:\n"
    "                    any of ISO-8859-1..9, ISO-8859-15, ISO-2022-JP, ISO-2022-KR, ISO-2022-CN,\n"
    "                    ISO-2022-TW, EUC-JP, EUC-KR, Big5, Shift_JIS, GB2312, HZ-GB-2312\n"
    "  --exact           match the private texts byte for byte only (\"MatchVariants\" 0)\n"
    "  --variants        the spellings that also count (default for a new installation: all):\n"
    "                    separators (0201 234 567 for 0201-234-567), case (EMILY for Emily), width\n"
    "                    (full-width and half-width forms), escapes (JSON \\u00e9, HTML &#233;)\n"
    "  --scope           what of a request is scanned besides its query values and body\n"
    "                    (\"ScanScope\"; default for a new installation: all; \"none\" for none):\n"
    "                    target (path, whole query), headers, host (the host name), parts\n"
    "                    (multipart parts decoded), documents (text of docx, xlsx, pptx, odt, ods, odp)\n";

constexpr char kItemsUsage[] =
    "usage: sfhost items set [--service <socket>] <name>=<text>... | --file <file>|-\n"
    "       sfhost items list\n"
    "       sfhost items clear [--service <socket>]\n"
    "  set replaces the stored items (at most 100) with the given ones; in a file, one\n"
    "  \"<name>=<text>\" per line (UTF-8). Texts are never printed; prefer --file, since\n"
    "  arguments are visible to other users of the machine while the command runs.\n"
    "  --service  hand the items to the running service through its control socket (the ICAP\n"
    "             service's orvexdal.ControlSocket; default $ORVEXDAL_CONTROL, or --config's\n"
    "             ControlSocket while the service runs) instead of loading the provider here:\n"
    "             it stores them and scans with them at once\n";

constexpr char kScanUsage[] =
    "usage: sfhost scan http <file>|- [--show] [--tls]\n"
    "       sfhost scan im [--kind 4|7] [--from <id>] [--to <id>] <text>... | --file <file>|-\n"
    "  Prints Allow or Block with the names of the items found; exit code 0 allowed, 1 blocked,\n"
    "  4 the provider could not scan (a body it cannot read or decode among others).\n"
    "  --show   also print the replacement request and the blocking response\n"
    "  --tls    the request came over TLS (its URL is https://...)\n";

// Prints the message as one "sfhost: " line on stderr and returns code, so callers can write
// return Fail(...).
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "sfhost: %s\n", message.c_str());
    return code;
}

// Formats a result code as eight zero-padded hex digits, for example 255 becomes "0x000000ff".
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

// Inputs read before the process switched to the service's account (ReadInputsEarly), by the
// path as given: the caller's own files, which that account may not be able to read (a
// parent's items file is root's, 0600). An entry without a value could not be read.
std::map<std::string, std::optional<std::string>>& EarlyInputs() {
    // A function-local static, so every caller shares one map that lives for the whole process.
    static std::map<std::string, std::optional<std::string>> inputs;
    return inputs;
}

// Reads a whole file, or standard input for "-". False when it cannot be read.
bool ReadInput(const std::string& path, std::string& content) {
    // An early entry is used once and then erased. This matters for "-", because standard input
    // can only be read once; a second read of the same path goes back to the file or stdin.
    if (auto early = EarlyInputs().find(path); early != EarlyInputs().end()) {
        const bool read = early->second.has_value();
        if (read) content = std::move(*early->second);
        EarlyInputs().erase(early);
        return read;
    }
    if (path == "-") {
        // Reads to end of file. Only a stream in the bad state counts as a failure, so empty input
        // is a successful read of nothing.
        content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return !std::cin.bad();
    }
    // The path is taken as UTF-8 and the file is read in binary mode, so line endings stay as they
    // are; Lines strips the CR later.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Reads, as the caller, the inputs a command names (items set --file, scan im --file, the
// request file of scan http), so the command still has them after the switch to the service's
// account. Only what the command's own parsing would read; a name it rejects is left to it.
void ReadInputsEarly(const std::vector<std::string>& args) {
    // Copies the skipping rules of Items and ScanIm: values of --kind, --from, --to and --service
    // are passed over, so such a value is never read as a file.
    if (args.size() < 2) return;
    const bool itemsSet = args[0] == "items" && args[1] == "set";
    const bool scanIm = args[0] == "scan" && args[1] == "im";
    std::vector<std::string> paths;
    for (size_t i = 2; i < args.size(); ++i) {
        if ((itemsSet || scanIm) && args[i] == "--file" && i + 1 < args.size()) {
            paths.push_back(args[++i]);
        } else if (scanIm && (args[i] == "--kind" || args[i] == "--from" || args[i] == "--to")) {
            ++i;
        } else if (itemsSet && args[i] == "--service") {
            ++i;
        } else if (args[0] == "scan" && args[1] == "http" && (args[i] == "-" || args[i].rfind("--", 0) != 0)) {
            paths.push_back(args[i]);
            break;
        }
    }
    for (const auto& path : paths) {
        // A path named twice is read only once.
        if (EarlyInputs().count(path)) continue;
        std::string content;
        // An unreadable file is stored as nullopt, so ReadInput later reports the failure from
        // this read and does not retry it as the service's account.
        EarlyInputs()[path] = ReadInput(path, content) ? std::optional<std::string>(std::move(content)) : std::nullopt;
    }
}

// Splits on '\n', drops a trailing '\r' and skips empty lines. For example, "a=1\r\n\r\nb=2" gives
// two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Filled by main from the options and the service configuration, then passed read-only to every
// command.
struct Context {
    std::u16string module;
    std::string serviceSocket;   // the configured service's control socket, or ""
    std::string serviceAccount;  // the account a control socket's server must run as (or root); "": ours
    std::string book;            // the configured service's block book, or ""
};

// The control socket of the running service to hand changes to: $ORVEXDAL_CONTROL, else the
// configured service's when it is there (a service that is not running reads the store when it
// starts), else "".
std::string RunningService(const Context& context) {
    // A set $ORVEXDAL_CONTROL wins, even if its socket does not exist. The configured socket is
    // used only when its path exists; the error_code overload turns a failed check into "" rather
    // than an exception.
    if (const char* socket = std::getenv("ORVEXDAL_CONTROL"); socket && *socket) return socket;
    if (context.serviceSocket.empty()) return "";
    std::error_code error;
    return std::filesystem::exists(std::filesystem::u8path(context.serviceSocket), error) ? context.serviceSocket : "";
}

// After a change of stored values (set-up, exempt sites): the running service starts its
// provider again, so the next requests are scanned with them. Without a known service it says
// what still has to happen.
int HandToService(const Context& context) {
    const std::string service = RunningService(context);
    // The values are already stored, so having no known service still counts as success and only
    // prints a note.
    if (service.empty()) {
        std::printf(
            "a running service takes this at its next start or publish "
            "(or name it: --config, $ORVEXDAL_CONTROL)\n");
        return kAllowed;
    }
    control::Request request;
    request.command = control::Command::kReload;
    // The service must answer within 60 seconds, and the account check uses
    // context.serviceAccount.
    const control::Answer answer = control::Send(service, request, std::chrono::seconds(60), context.serviceAccount);
    if (answer.result != 0)
        return Fail(kFailed, "stored, but the running service did not take it (" + Hex(answer.result) +
                                 (answer.message.empty() ? "" : ": " + answer.message) + ")");
    std::printf("the running service at %s scans with it now\n", service.c_str());
    return kAllowed;
}

// Turns a failed Start into a HostError carrying the result code, which main reports with exit
// code 4.
std::unique_ptr<ProviderHost> StartProvider(const Context& context) {
    auto provider = ProviderHost::Open(context.module);
    const HRESULT started = provider->Start();
    if (Result::Failed(started)) throw HostError("the provider did not start", static_cast<uint32_t>(started));
    return provider;
}

// Every option except --exact takes the next argument as its value, even if that starts with "--".
// Options apply in order, so "--variants case --exact" ends with matchVariants 0.
int Setup(const Context& context, const std::vector<std::string>& args) {
    SetupOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (IsHelp(arg)) return std::fputs(kSetupUsage, stdout), kAllowed;
        if (arg == "--exact") {
            options.matchVariants = 0;
            continue;
        }
        if (i + 1 >= args.size()) return Fail(kBadUsage, "setup: unknown option or missing value: " + arg);
        const std::string& value = args[++i];
        if (arg == "--block-page") {
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                return Fail(kBadUsage, "setup: the block page must be an http:// or https:// URL");
            options.blockPageUrl = value;
        } else if (arg == "--locale") {
            options.locale = value;
        } else if (arg == "--installed-folder") {
            options.installedFolder = std::filesystem::absolute(std::filesystem::u8path(value)).u16string();
        } else if (arg == "--charsets") {
            std::vector<std::string> names;
            std::istringstream in(value);
            for (std::string name; std::getline(in, name, ',');)
                if (!name.empty()) names.push_back(name);
            try {
                // The default character sets are always included; unknown names throw
                // invalid_argument, which is reported as bad usage.
                options.charSets = kDefaultCharSets | CharSetMask(names);
            } catch (const std::invalid_argument& e) {
                return Fail(kBadUsage, std::string("setup: ") + e.what());
            }
            if (!options.charSets) return Fail(kBadUsage, "setup: --charsets names no character set");
        } else if (arg == "--variants") {
            std::vector<std::string> names;
            std::istringstream in(value);
            for (std::string name; std::getline(in, name, ',');)
                if (!name.empty()) names.push_back(name);
            try {
                options.matchVariants = MatchVariantMask(names);
            } catch (const std::invalid_argument& e) {
                return Fail(kBadUsage, std::string("setup: ") + e.what());
            }
        } else if (arg == "--scope") {
            std::vector<std::string> names;
            std::istringstream in(value);
            for (std::string name; std::getline(in, name, ',');)
                if (!name.empty()) names.push_back(name);
            try {
                options.scanScope = ScanScopeMask(names);
            } catch (const std::invalid_argument& e) {
                return Fail(kBadUsage, std::string("setup: ") + e.what());
            }
        } else {
            return Fail(kBadUsage, "setup: unknown option " + arg);
        }
    }
    // The last character of the path ModuleBesideProgram returns is cut off before it is used as
    // the installed folder; an empty path is passed on unchanged.
    const std::u16string folder = ModuleBesideProgram(u"");
    const SetupLog log = Setup(options, folder.empty() ? folder : folder.substr(0, folder.size() - 1));
    for (const auto& line : log) std::printf("setup: %s\n", line.c_str());
    // Whatever the set-up log shows, the exit code comes from handing the change to the service.
    return HandToService(context);
}

// The items' shapes as stored beside them: counts of digits and words, never a text.
std::string ShapesOf(const std::vector<PrivacyItem>& items) {
    // Each item is reduced to a shape using its name and text, and only the formatted shapes are
    // returned.
    std::vector<book::ItemShape> shapes;
    for (const auto& item : items) shapes.push_back(book::ShapeOf(pal::ToUtf8(item.name), item.text));
    return book::FormatShapes(shapes);
}

// A store-value with items, in the running service at service or in a provider loaded here.
// Throws HostError when the provider cannot be loaded, control::ChannelError when the service
// cannot be reached; a refused request returns its result, with the service's reason in reason.
HRESULT StoreItems(const Context& context, const std::string& service, bool enable,
                   const std::vector<PrivacyItem>& items, std::string& reason) {
    if (service.empty()) {
        // The provider is a temporary that only lives for this call. Shapes are written only after
        // a successful store, so they never describe items that were not stored.
        const HRESULT stored = StartProvider(context)->StoreItems(enable, items);
        // The flood rule's shapes go beside the items (the running service keeps its own).
        if (stored == Result::kSuccess) WriteItemShapes(ShapesOf(items));
        return stored;
    }
    control::Request request;
    // With enable false the request is a clear, and the item list the caller passes is empty.
    request.command = enable ? control::Command::kStore : control::Command::kClear;
    request.enable = enable;
    request.items = items;
    const control::Answer answer = control::Send(service, request, std::chrono::seconds(60), context.serviceAccount);
    // The service's result code is returned as an HRESULT, and its message is kept so Outcome can
    // show it.
    reason = answer.message;
    return static_cast<HRESULT>(answer.result);
}

// For example, 255 with the reason "full" gives "0x000000ff: full".
std::string Outcome(HRESULT result, const std::string& reason) {
    return Hex(static_cast<uint32_t>(result)) + (reason.empty() ? "" : ": " + reason);
}

// "list" reads the stored names directly and never contacts the service. "set" and "clear" go to
// the running service when one is found or named with --service, and otherwise load the provider
// here.
int Items(const Context& context, const std::vector<std::string>& args) {
    if (args.empty()) return Fail(kBadUsage, "items: set, list or clear?");
    if (IsHelp(args[0])) return std::fputs(kItemsUsage, stdout), kAllowed;
    const std::string& verb = args[0];
    if (verb == "list") {
        if (args.size() > 1)
            return IsHelp(args[1]) ? (std::fputs(kItemsUsage, stdout), kAllowed)
                                   : Fail(kBadUsage, "items list takes no arguments");
        const auto names = StoredItemNames();
        for (const auto& name : names) std::printf("%s\n", name.c_str());
        if (names.empty()) std::fprintf(stderr, "sfhost: no privacy items are stored\n");
        return kAllowed;
    }
    if (verb != "set" && verb != "clear") return Fail(kBadUsage, "items: unknown command " + verb);

    std::string service = RunningService(context);
    std::vector<std::string> entries;
    for (size_t i = 1; i < args.size(); ++i) {
        if (IsHelp(args[i])) return std::fputs(kItemsUsage, stdout), kAllowed;
        // --service overrides the socket RunningService found; an empty socket name is rejected.
        if (args[i] == "--service") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return Fail(kBadUsage, "items " + verb + ": --service needs the service's socket");
            service = args[++i];
        } else if (verb == "clear") {
            return Fail(kBadUsage, "items clear takes no items");
        } else if (args[i] == "--file") {
            if (i + 1 >= args.size()) return Fail(kBadUsage, "items set: --file needs a file name or -");
            std::string content;
            // An unreadable file gives exit 3. ReadInput may return content read before the
            // account switch.
            if (!ReadInput(args[++i], content)) return Fail(kBadInput, "cannot read " + args[i]);
            for (auto& line : Lines(content)) entries.push_back(std::move(line));
        } else {
            entries.push_back(args[i]);
        }
    }
    std::string reason;
    if (verb == "clear") {
        const HRESULT stored = StoreItems(context, service, false, {}, reason);
        if (stored != Result::kSuccess)
            return Fail(kFailed, "the provider did not switch the protection off (" + Outcome(stored, reason) + ")");
        std::printf("protection switched off; no privacy items are stored\n");
        return kAllowed;
    }

    std::vector<PrivacyItem> items;
    std::vector<std::string> names;
    for (size_t n = 0; n < entries.size(); ++n) {
        const auto eq = entries[n].find('=');
        // The message names the item's position only: the line may be a private text.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entries[n].size())
            return Fail(kBadInput, "items set: item " + std::to_string(n + 1) + " is not <name>=<text>");
        names.push_back(entries[n].substr(0, eq));
        items.push_back({pal::FromUtf8(names.back()), pal::FromUtf8(entries[n].substr(eq + 1))});
    }
    if (items.empty()) return Fail(kBadUsage, "items set: no items given");
    // Checked before any store, so a list over the limit changes nothing.
    if (items.size() > control::kMaxItems) return Fail(kBadInput, "items set: at most 100 items are kept");
    HRESULT stored;
    try {
        stored = StoreItems(context, service, true, items, reason);
    } catch (const control::ProtocolError& e) {
        return Fail(kBadInput, std::string("items set: ") + e.what());
    }
    if (stored != Result::kSuccess)
        return Fail(kFailed, "the provider did not store the items (" + Outcome(stored, reason) + ")");
    std::printf("stored %zu privacy item(s): %s\n", items.size(), Join(names).c_str());
    return kAllowed;
}

constexpr char kExemptUsage[] =
    "usage: sfhost exempt add <pattern>...\n"
    "       sfhost exempt remove <pattern>...\n"
    "       sfhost exempt list\n"
    "  Sites where the private texts may go (a parent's bank, say). A pattern is a URL with \"*\"\n"
    "  wildcards, matched against the request's site; the provider reads the list at each start\n"
    "  and store-value.\n";

// A help flag anywhere prints the usage. The stored patterns are read first, so list, add and
// remove all work on the current list.
int Exempt(const Context& context, const std::vector<std::string>& args) {
    if (args.empty()) return Fail(kBadUsage, "exempt: add, remove or list?");
    if (std::any_of(args.begin(), args.end(), IsHelp)) return std::fputs(kExemptUsage, stdout), kAllowed;
    const std::string& verb = args[0];
    std::vector<std::string> patterns = ExemptPatterns();
    if (verb == "list") {
        if (args.size() > 1) return Fail(kBadUsage, "exempt list takes no arguments");
        for (const auto& pattern : patterns) std::printf("%s\n", pattern.c_str());
        if (patterns.empty()) std::fprintf(stderr, "sfhost: no exempt sites\n");
        return kAllowed;
    }
    if (verb != "add" && verb != "remove") return Fail(kBadUsage, "exempt: unknown command " + verb);
    if (args.size() < 2) return Fail(kBadUsage, "exempt " + verb + ": which pattern?");
    // The list is written only after every argument has been checked. A bad pattern or a missing
    // one on remove fails the whole command without changing anything; duplicate patterns, whether
    // stored already or repeated in the arguments, are added once.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& pattern = args[i];
        const auto found = std::find(patterns.begin(), patterns.end(), pattern);
        if (verb == "add") {
            if (pattern.find_first_of(" \t\r\n") != std::string::npos)
                return Fail(kBadInput, "exempt add: a pattern holds no blanks or line breaks: " + pattern);
            if (found == patterns.end()) patterns.push_back(pattern);
        } else {
            if (found == patterns.end()) return Fail(kBadInput, "exempt remove: not in the list: " + pattern);
            patterns.erase(found);
        }
    }
    WriteExemptPatterns(patterns);
    std::printf("%zu exempt site(s)\n", patterns.size());
    return HandToService(context);
}

// A failed result returns 4 before the verdict is looked at, even if it reports a block. A result
// that did not fail but was not answered counts as allowed, with its code printed.
int Report(HRESULT result, const SrvFrwk::DataTypes::SendMessageContent& record, bool show) {
    const Verdict verdict = ReadVerdict(result, record);
    if (Result::Failed(result)) return Fail(kFailed, "the provider could not scan (" + Hex(result) + ")");
    if (verdict.blocked) {
        std::printf("Block: %s\n", Join(verdict.items).c_str());
        if (show) {
            for (const auto& request : verdict.requests) std::printf("--- replacement request\n%s\n", request.c_str());
            if (!verdict.response.empty()) std::printf("--- response\n%s\n", verdict.response.c_str());
        }
        return kBlocked;
    }
    if (!verdict.answered) {
        std::printf("Allow (the provider did not scan it: %s)\n", Hex(result).c_str());
        return kAllowed;
    }
    std::printf("Allow\n");
    return kAllowed;
}

int ScanHttp(const Context& context, const std::vector<std::string>& args) {
    std::string path;
    bool show = false, tls = false;
    for (const auto& arg : args) {
        // The first argument that is "-" or does not start with "--" is the path; a second one, or
        // an unknown "--" option, is an error.
        if (IsHelp(arg)) return std::fputs(kScanUsage, stdout), kAllowed;
        if (arg == "--show")
            show = true;
        else if (arg == "--tls")
            tls = true;
        else if (path.empty() && (arg == "-" || arg.rfind("--", 0) != 0))
            path = arg;
        else
            return Fail(kBadUsage, "scan http: unexpected " + arg);
    }
    if (path.empty()) return Fail(kBadUsage, "scan http: which request file (or - for standard input)?");
    std::string raw;
    if (!ReadInput(path, raw)) return Fail(kBadInput, "cannot read " + path);
    RawRequest request;
    try {
        // The request is parsed before the provider is started, so a malformed file fails with
        // exit 3 without loading the module.
        request = ParseRawRequest(raw, BodySpool::kDefaultThreshold, tls ? "https" : "http");
    } catch (const RecordError& e) {
        return Fail(kBadInput, path + ": " + e.what());
    }
    auto provider = StartProvider(context);
    MessageRecord record = BuildHttpRecord(request.head, request.body.get());
    std::printf("%s %s\n", request.head.method.c_str(), request.head.url.c_str());
    return Report(provider->Scan(*record), *record, show);
}

int ScanIm(const Context& context, const std::vector<std::string>& args) {
    LONG kind = SrvFrwk::DataTypes::kTrafficImKind4;
    std::u16string from = u"me", to = u"friend";
    std::vector<std::string> texts;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (IsHelp(arg)) return std::fputs(kScanUsage, stdout), kAllowed;
        const bool hasValue = i + 1 < args.size();
        // An option given as the last argument has no value, so it falls to the "--" branch and is
        // reported as bad usage.
        if (arg == "--kind" && hasValue) {
            const std::string value = args[++i];
            if (value != "4" && value != "7") return Fail(kBadUsage, "scan im: --kind is 4 or 7");
            kind = value == "4" ? SrvFrwk::DataTypes::kTrafficImKind4 : SrvFrwk::DataTypes::kTrafficImKind7;
        } else if (arg == "--from" && hasValue) {
            from = pal::FromUtf8(args[++i]);
        } else if (arg == "--to" && hasValue) {
            to = pal::FromUtf8(args[++i]);
        } else if (arg == "--file" && hasValue) {
            std::string content;
            if (!ReadInput(args[++i], content)) return Fail(kBadInput, "cannot read " + args[i]);
            for (auto& line : Lines(content)) texts.push_back(std::move(line));
        } else if (arg.rfind("--", 0) == 0) {
            return Fail(kBadUsage, "scan im: unknown option or missing value: " + arg);
        } else {
            texts.push_back(arg);
        }
    }
    if (texts.empty()) return Fail(kBadUsage, "scan im: no message given");
    std::vector<ImText> messages;
    // Every text gets the same sender and recipient, "me" and "friend" unless given, and all of
    // them go into one record and one scan.
    for (const auto& text : texts) messages.push_back({from, to, pal::FromUtf8(text)});
    auto provider = StartProvider(context);
    MessageRecord record = BuildImRecord(messages, kind);
    std::printf("%zu message(s) from %s to %s\n", messages.size(), pal::ToUtf8(from).c_str(), pal::ToUtf8(to).c_str());
    return Report(provider->Scan(*record), *record, false);
}

int Status(const Context& context) {
    // Opens and starts the provider only to report on it, then releases it before the stored
    // settings are read.
    auto provider = ProviderHost::Open(context.module);
    const std::u16string loaded = provider->ModuleFile();
    std::printf("module          %s\n", pal::ToUtf8(loaded.empty() ? context.module : loaded).c_str());
    std::printf("entry points    resolved; provider created (%s)\n", StateName(provider->State()));
    const HRESULT started = provider->Start();
    std::printf("start           %s, state %s\n", Hex(started).c_str(), StateName(provider->State()));
    provider.reset();

    // Each setting is read and shown on its own, and errors while reading the block page, variants
    // or scope are printed in place, so one bad value does not hide the others.
    const auto location = Frwk::Cryptograph::CipherKeySetting::Location();
    Frwk::Cryptograph::CipherKeys keys;
    DWORD error = 0;
    const bool usable = Frwk::Cryptograph::CipherKeySetting::Read(location, keys, &error);
    std::printf("key setting     %s: %s\n", pal::ToUtf8(pal::ProtectedSettingName(location)).c_str(),
                usable ? "usable" : ("not usable (error " + std::to_string(error) + ")").c_str());
    std::string url;
    try {
        url = ReadBlockPageUrl();
    } catch (const std::exception& e) {
        url = std::string("not usable: ") + e.what();
    }
    std::printf("block page      %s\n", url.empty() ? "(not set: run sfhost setup)" : url.c_str());
    const auto names = StoredItemNames();
    const auto exempt = ExemptPatterns();
    std::string variants;
    try {
        variants = MatchVariantText(StoredMatchVariants());
    } catch (const std::exception& e) {
        variants = std::string("not usable: ") + e.what();
    }
    std::printf("match variants  %s\n", variants.c_str());
    std::string scope;
    try {
        scope = ScanScopeText(StoredScanScope());
    } catch (const std::exception& e) {
        scope = std::string("not usable: ") + e.what();
    }
    std::printf("scan scope      %s\n", scope.c_str());
    std::printf("exempt sites    %zu%s%s\n", exempt.size(), exempt.empty() ? "" : ": ", Join(exempt).c_str());
    std::printf("privacy items   %zu%s%s\n", names.size(), names.empty() ? "" : ": ", Join(names).c_str());
    // Only the provider's start result decides the exit code; a setting that cannot be read is
    // only printed.
    return Result::Failed(started) ? kFailed : kAllowed;
}

// The running service's own account of itself, through its control socket.
int ServiceStatus(const Context& context, const std::string& service) {
    // The status text comes from the service and is printed as it is, after the socket name.
    control::Request request;
    request.command = control::Command::kStatus;
    const control::Answer answer = control::Send(service, request, std::chrono::seconds(60), context.serviceAccount);
    if (answer.result != 0)
        return Fail(kFailed, "the service gave no status (" + Outcome(answer.result, answer.message) + ")");
    std::printf("service         %s\n%s", service.c_str(), answer.message.c_str());
    return kAllowed;
}

}  // namespace

int main(int argc, char** argv) {
    // Global options are read only before the command, in any order. When one is repeated, the
    // last one wins, and --config overrides $ORVEXDAL_CONFIG.
    std::vector<std::string> args(argv + 1, argv + argc);
    Context context{ModuleBesideProgram(), "", "", ""};
    std::string config;
    if (const char* named = std::getenv("ORVEXDAL_CONFIG")) config = named;
    std::string serviceAccount;
    while (!args.empty() && (args[0] == "--module" || args[0] == "--config" || args[0] == "--service-account")) {
        if (args.size() < 2 || args[1].empty())
            return Fail(kBadUsage, args[0] + (args[0] == "--service-account" ? " needs an account" : " needs a path"));
        if (args[0] == "--module")
            context.module = std::filesystem::absolute(std::filesystem::u8path(args[1])).u16string();
        else if (args[0] == "--config")
            config = args[1];
        else
            serviceAccount = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return std::fputs(kMainUsage, stderr), kBadUsage;
    if (IsHelp(args[0])) return std::fputs(kMainUsage, stdout), kAllowed;
    if (!config.empty()) {
        try {
            const ServiceConfig service = ReadServiceConfig(config);
            // Inputs are read before UseServiceConfig, so files and standard input are read as the
            // caller; the later commands then take them from EarlyInputs.
            ReadInputsEarly(args);
            UseServiceConfig(service);
            context.serviceSocket = service.controlSocket;
            context.serviceAccount = service.account;
            context.book = service.book;
        } catch (const ServiceConfigError& e) {
            return Fail(kFailed, e.what());
        }
    }

    // --service-account overrides the account from the configuration file, whichever order the two
    // options were given in.
    if (!serviceAccount.empty()) context.serviceAccount = serviceAccount;

    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (command == "setup") return Setup(context, rest);
        if (command == "items") return Items(context, rest);
        if (command == "exempt") return Exempt(context, rest);
        if (command == "activity") {
            if (!rest.empty() && IsHelp(rest[0])) return std::fputs(kMainUsage, stdout), kAllowed;
            std::string book = context.book, error;
            for (size_t i = 0; i + 1 < rest.size(); ++i)
                if (rest[i] == "--book") {
                    book = rest[i + 1];
                    rest.erase(rest.begin() + static_cast<long>(i), rest.begin() + static_cast<long>(i) + 2);
                    break;
                }
            const int shown = ShowActivity(book, rest, error);
            // ShowActivity returns 2 or 4, the same values as kBadUsage and kFailed, so its code
            // is used directly as the exit code.
            return shown == 0 ? kAllowed : Fail(shown, error);
        }
        if (command == "status") {
            if (rest.empty()) return Status(context);
            // With no socket after it, --service uses the one RunningService finds, and fails if
            // none is found.
            if (rest.size() == 1 && rest[0] == "--service") {
                const std::string service = RunningService(context);
                if (service.empty()) return Fail(kBadUsage, "status --service: which socket (none is configured)?");
                return ServiceStatus(context, service);
            }
            if (IsHelp(rest[0])) return std::fputs(kMainUsage, stdout), kAllowed;
            if (rest.size() == 2 && rest[0] == "--service") return ServiceStatus(context, rest[1]);
            return Fail(kBadUsage, "status takes no arguments but --service <socket>");
        }
        if (command == "scan") {
            if (rest.empty()) return Fail(kBadUsage, "scan: http or im?");
            if (IsHelp(rest[0])) return std::fputs(kScanUsage, stdout), kAllowed;
            const std::vector<std::string> options(rest.begin() + 1, rest.end());
            if (rest[0] == "http") return ScanHttp(context, options);
            if (rest[0] == "im") return ScanIm(context, options);
            return Fail(kBadUsage, "scan: unknown kind " + rest[0]);
        }
    } catch (const HostError& e) {
        return Fail(kFailed, std::string(e.what()) + " (" + Hex(e.code()) + ")");
    } catch (const std::exception& e) {
        return Fail(kFailed, e.what());
    }
    // Reached only by an unknown command, since every known command returns inside the try.
    return Fail(kBadUsage, "unknown command " + command + " (see sfhost --help)");
}
