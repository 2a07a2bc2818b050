/*
 * Implements a reg.exe-style command-line tool over the Win32 registry calls. Run lowercases the
 * command, answers help requests, turns the switches into Options with ParseOptions, and hands
 * them to Query, Add, Delete, Export or Import. Key text becomes a KeyName (a root-table entry
 * plus a path below it), which is opened through the scope-bound OpenKey and listed with Subkeys
 * and Values. Value data moves between command-line text, raw little-endian registry bytes and
 * display text through ParseData and DataText. Export writes the tree depth-first as a UTF-16LE
 * .reg file. Import parses a whole file into Change records before applying any of them.
 */
#include <algorithm>
#include "host/tools/vxreg/reg_tool.h"

#include <cstdio>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "common/pal/win32api.h"

namespace vxreg {
namespace {

// A failure with the message the user sees.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lowercases byte by byte, so only ASCII letters change. The cast to unsigned char keeps bytes
// above 0x7F, such as UTF-8 lead bytes, in the range std::tolower accepts.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Uppercases with the same byte-wise rule as Lower. Used to match root and type names regardless
// of case.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Maps a registry return code to the message the user sees. Codes without their own text are shown
// by number, for example "Registry error 87.".
std::string ErrorText(LONG code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "The system was unable to find the specified registry key or value.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_BADDB: return "The registry store is damaged or of a newer format.";
        default: return "Registry error " + std::to_string(code) + ".";
    }
}

// Turns any code other than ERROR_SUCCESS into a ToolError, which unwinds to Run. That makes a
// registry failure end the command.
void Check(LONG code) {
    if (code != ERROR_SUCCESS) throw ToolError(ErrorText(code));
}

// ---- keys ------------------------------------------------------------------------------

struct RootName {
    // Abbreviated form accepted on input, for example "HKLM".
    const char* shortName;
    // Full form, accepted on input and always used by KeyName::Full for output and .reg headers.
    const char* longName;
    HKEY key;
};

// The five roots ParseKey accepts. Both spellings of each root match after the text has been
// uppercased.
const RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// A key named as a root-table entry plus a UTF-16 path. The root pointer always points into
// kRoots.
struct KeyName {
    const RootName* root;
    std::u16string path;  // below the root, no leading or trailing '\'

    // Joins the long root name and the path with a backslash; an empty path gives just the root,
    // for example "HKEY_CURRENT_USER".
    std::string Full() const { return std::string(root->longName) + (path.empty() ? "" : "\\" + pal::ToUtf8(path)); }
    // Appends one subkey name. Below a root with an empty path, no leading backslash is added.
    KeyName Child(const std::u16string& name) const { return {root, path.empty() ? name : path + u"\\" + name}; }
};

// Splits at the first backslash and uppercases only the root part; the path keeps its case. For
// example, "hkcu\Software\" matches HKCU and gives the path "Software", because trailing
// backslashes are stripped. Text without a backslash names the root itself, with an empty path.
KeyName ParseKey(const std::string& text) {
    const size_t slash = text.find('\\');
    const std::string root = Upper(text.substr(0, slash));
    for (const auto& r : kRoots) {
        if (root != r.shortName && root != r.longName) continue;
        std::string path = slash == std::string::npos ? "" : text.substr(slash + 1);
        while (!path.empty() && path.back() == '\\') path.pop_back();
        // The returned pointer to the kRoots entry stays valid because kRoots is a namespace-scope
        // array.
        return {&r, pal::FromUtf8(path)};
    }
    // Reached when no root matches either spelling.
    throw ToolError("Invalid key name: " + text);
}

// An open key, closed on scope exit.
class OpenKey {
public:
    // Opens, or with create set, creates, the key with the requested access. A failure throws from
    // the constructor, so no OpenKey object ever holds an unopened handle.
    OpenKey(const KeyName& name, REGSAM access, bool create) {
        if (create) {
            // RegCreateKeyExW also opens the key when it already exists and creates any missing
            // intermediate keys.
            Check(RegCreateKeyExW(name.root->key, pal::W(name.path), 0, nullptr, 0, access, nullptr, &m_key, nullptr));
        } else {
            Check(RegOpenKeyExW(name.root->key, pal::W(name.path), 0, access, &m_key));
        }
    }
    // Closes the handle once, when the object leaves scope. Callers rely on this order, for
    // example DeleteTree closes a key before deleting it.
    ~OpenKey() { RegCloseKey(m_key); }
    // Copying is disabled so that two objects can never close the same handle.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// One registry value as enumerated: its name (empty for the default value), its Win32 type code
// and its raw data bytes.
struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// Collects subkey names by index until ERROR_NO_MORE_ITEMS. Win32 key names are at most 255
// characters, so a 256-unit buffer holds a name plus its terminator.
std::vector<std::u16string> Subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // In/out: the buffer size on input, and on return the name length without the terminator,
        // which sets the size of the string that is stored.
        DWORD length = 256;
        const LONG rc = RegEnumKeyExW(key, i, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return names;
        // Any other failure, including ERROR_MORE_DATA, stops the whole listing.
        Check(rc);
        names.emplace_back(name, length);
    }
}

// Sizes the buffers once from the longest value name, given in characters without the terminator,
// and the largest data size, given in bytes, that RegQueryInfoKeyW reports. The +1 leaves room for
// the terminator.
std::vector<Value> Values(HKEY key) {
    DWORD maxName = 0, maxData = 0;
    Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                           nullptr, nullptr));
    std::vector<Value> values;
    for (DWORD i = 0;; ++i) {
        std::u16string name(maxName + 1, u'\0');
        std::vector<BYTE> data(maxData + 1);
        // length and size are in/out. They are reset on every pass because each call overwrites
        // them with the actual size of that value.
        DWORD length = maxName + 1, size = maxData + 1, type = 0;
        const LONG rc = RegEnumValueW(key, i, pal::W(name.data()), &length, nullptr, &type, data.data(), &size);
        if (rc == ERROR_NO_MORE_ITEMS) return values;
        Check(rc);
        // Trims the buffers to the real name length and data size, so data holds exactly the
        // stored bytes.
        name.resize(length);
        data.resize(size);
        values.push_back({std::move(name), type, std::move(data)});
    }
}

// ---- types and data --------------------------------------------------------------------

struct TypeName {
    // Name used on the command line and in query output.
    const char* name;
    DWORD type;
};
// The only seven types that can be named in text. Other codes are displayed as numbers and on
// import can only be given as hex(n).
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

// Unnamed codes print as, for example, "REG_UNKNOWN(11)".
std::string TypeText(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Case-insensitive, so "reg_dword" is accepted. A name not in kTypes throws.
DWORD ParseType(const std::string& text) {
    for (const auto& t : kTypes)
        if (Upper(text) == t.name) return t.type;
    throw ToolError("Invalid type: " + text);
}

// Reads the bytes as little-endian 16-bit units. An odd trailing byte is dropped, for example
// {0x41,0x00,0x42} gives u"A".
std::u16string Utf16FromBytes(const std::vector<BYTE>& data) {
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

// The inverse of Utf16FromBytes: each unit becomes its low byte followed by its high byte, so u"A"
// gives {0x41,0x00}.
std::vector<BYTE> BytesFromUtf16(const std::u16string& text) {
    std::vector<BYTE> data(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        data[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        data[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return data;
}

// Parses decimal, or hexadecimal after a 0x/0X prefix, rejecting any value above max. Because a
// prefix needs at least one digit after it, "0x" alone is read as decimal and fails on the 'x'.
uint64_t ParseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) throw ToolError("Invalid number: (empty)");
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const unsigned base = hex ? 16 : 10;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            throw ToolError("Invalid number: " + text);
        }
        // Checks for overflow before multiplying. For example, with max 0xFF and "0x100", the
        // third digit finds value 16 > (255-0)/16 = 15 and throws.
        if (value > (max - digit) / base) throw ToolError("Number out of range: " + text);
        value = value * base + digit;
    }
    return value;
}

// Turns pairs of hex digits into bytes, for example "0aFF" gives {0x0A,0xFF}. Empty text gives no
// bytes.
std::vector<BYTE> ParseHexDigits(const std::string& text) {
    if (text.size() % 2) throw ToolError("Invalid binary data: odd number of digits");
    std::vector<BYTE> data;
    for (size_t i = 0; i < text.size(); i += 2)
        data.push_back(static_cast<BYTE>(ParseNumber("0x" + text.substr(i, 2), 0xFF)));
    return data;
}

// Converts command-line or .reg text into the bytes stored for the type. Types without their own
// case, including REG_BINARY and REG_NONE, take hex digit pairs.
std::vector<BYTE> ParseData(DWORD type, const std::string& text, const std::string& separator) {
    switch (type) {
        case REG_SZ:
        // Strings are stored as UTF-16 with a terminating NUL unit.
        case REG_EXPAND_SZ: return BytesFromUtf16(pal::FromUtf8(text) + u'\0');
        // Splits on the separator and ends each item with a NUL, then ends the list with another
        // NUL. For example, "a,b" with separator "," gives a\0b\0\0. Empty text gives a single
        // NUL. A trailing separator adds an empty item.
        case REG_MULTI_SZ: {
            std::u16string joined;
            size_t start = 0;
            while (start <= text.size() && !text.empty()) {
                const size_t end = text.find(separator, start);
                joined += pal::FromUtf8(text.substr(start, end == std::string::npos ? end : end - start)) + u'\0';
                if (end == std::string::npos) break;
                start = end + separator.size();
            }
            joined += u'\0';
            return BytesFromUtf16(joined);
        }
        case REG_DWORD: {
            // Checks the 32-bit limit before the cast, then stores the value little-endian, so
            // "0x12345678" gives 78 56 34 12.
            const auto v = static_cast<uint32_t>(ParseNumber(text, 0xFFFFFFFFu));
            return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                    static_cast<BYTE>(v >> 24)};
        }
        case REG_QWORD: {
            // The limit is all 64 bits set. The value is stored as 8 little-endian bytes.
            const uint64_t v = ParseNumber(text, ~0ull);
            std::vector<BYTE> data(8);
            for (int i = 0; i < 8; ++i) data[i] = static_cast<BYTE>(v >> (8 * i));
            return data;
        }
        default: return ParseHexDigits(text);
    }
}

// Uppercase two-digit hex for each byte. between, when not null, goes only between bytes, so
// {0x0A,0xFF} with "," gives "0A,FF".
std::string HexBytes(const std::vector<BYTE>& data, const char* between) {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i && between) out += between;
        // Three chars hold two digits plus the terminator.
        std::snprintf(digits, sizeof(digits), "%02X", data[i]);
        out += digits;
    }
    return out;
}

// Formats data for query output. A DWORD or QWORD of the wrong size, and every other type, falls
// through to plain uppercase hex.
std::string DataText(const Value& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string text = Utf16FromBytes(value.data);
            // Shows a string only up to its first NUL unit, which drops the terminator.
            if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
            return pal::ToUtf8(text);
        }
        case REG_MULTI_SZ: {
            std::u16string text = Utf16FromBytes(value.data);
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            std::string out = pal::ToUtf8(text);
            for (size_t at; (at = out.find('\0')) != std::string::npos;) out.replace(at, 1, "\\0");
            return out;
        }
        case REG_DWORD:
            if (value.data.size() == 4) {
                char buffer[16];
                // Little-endian bytes 78 56 34 12 are shown as 0x12345678.
                const uint32_t v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                   (static_cast<uint32_t>(value.data[3]) << 24);
                std::snprintf(buffer, sizeof(buffer), "0x%x", v);
                return buffer;
            }
            break;
        case REG_QWORD:
            if (value.data.size() == 8) {
                uint64_t v = 0;
                // Builds the value from the most significant (last) byte down to the first.
                for (int i = 7; i >= 0; --i) v = (v << 8) | value.data[i];
                char buffer[24];
                std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(v));
                return buffer;
            }
            break;
    }
    return HexBytes(value.data, nullptr);
}

// Only "y" or "yes", in any case, counts as agreement. End of input, such as a closed stdin,
// counts as No.
bool Confirm(std::ostream& out, std::istream& in, const std::string& question) {
    out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) return false;
    answer = Lower(answer);
    return answer == "y" || answer == "yes";
}

// ---- options ---------------------------------------------------------------------------

struct Options {
    // Arguments that are not known switches, in order: the key and, for export, the file.
    std::vector<std::string> positional;
    // Set by /v to the name, or by /ve to empty. When both are given, the last one wins.
    std::optional<std::u16string> valueName;  // /v name, /ve: empty
    bool allValues = false;                   // /va
    bool recurse = false;                     // /s without argument (query)
    // separator is set only when /s takes an argument, which happens only for add.
    std::optional<std::string> type, data, separator;
    // Set by either /f or /y.
    bool force = false;
};

// Usage lines, answered to --help, -h and reg.exe's /? as well as to a wrong call.
constexpr const char* kUsageQuery = "Usage: vxreg query <key> [/v <name> | /ve] [/s]";
// Each usage string is both the help text for its command and the message thrown when the
// positional count is wrong.
constexpr const char* kUsageAdd = "Usage: vxreg add <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]";
constexpr const char* kUsageDelete = "Usage: vxreg delete <key> [/v <name> | /ve | /va] [/f]";
constexpr const char* kUsageExport = "Usage: vxreg export <key> <file> [/y]";
constexpr const char* kUsageImport = "Usage: vxreg import <file>";

// Accepts the reg.exe forms and the common POSIX forms.
bool IsHelp(const std::string& arg) { return arg == "/?" || arg == "-?" || arg == "--help" || arg == "-h"; }

// Parses the arguments from index first on. sTakesArgument decides whether /s reads a separator
// (add) or sets recursion (everything else).
Options ParseOptions(const std::vector<std::string>& args, size_t first, bool sTakesArgument) {
    Options o;
    // Consumes the following argument as the switch's value, or throws if none is left.
    auto next = [&](size_t& i, const std::string& flag) -> std::string {
        if (i + 1 >= args.size()) throw ToolError("Missing argument for " + flag);
        return args[++i];
    };
    for (size_t i = first; i < args.size(); ++i) {
        // Only the known switches are switches: a POSIX path also starts with '/'.
        static const char* const kSwitches[] = {"v", "ve", "va", "s", "t", "d", "f", "y"};
        // Switches match case-insensitively, with either a / or a - prefix, and only when the rest
        // is exactly one of kSwitches. So "/tmp/x" or "/V2" stays positional.
        const std::string a = Lower(args[i]);
        bool known = false;
        for (const char* s : kSwitches)
            known = known || (a.size() > 1 && (a[0] == '/' || a[0] == '-') && a.substr(1) == s);
        if (!known) {
            o.positional.push_back(args[i]);
            continue;
        }
        const std::string flag = a.substr(1);
        if (flag == "v") {
            // The value name keeps its original case, because args[i + 1] is read, not the
            // lowercased copy.
            o.valueName = pal::FromUtf8(next(i, args[i]));
        } else if (flag == "ve") {
            o.valueName = u"";
        } else if (flag == "va") {
            o.allValues = true;
        } else if (flag == "s" && sTakesArgument) {
            o.separator = next(i, args[i]);
        } else if (flag == "s") {
            o.recurse = true;
        } else if (flag == "t") {
            o.type = next(i, args[i]);
        } else if (flag == "d") {
            o.data = next(i, args[i]);
        } else if (flag == "f" || flag == "y") {
            o.force = true;
        }
    }
    return o;
}

// ---- commands --------------------------------------------------------------------------

void PrintValue(std::ostream& out, const Value& v) {
    // Writes one output line: the value name, or "(Default)" when the name is empty, then the type
    // name and the formatted data, each separated by four spaces.
    out << "    " << (v.name.empty() ? "(Default)" : pal::ToUtf8(v.name)) << "    " << TypeText(v.type) << "    "
        << DataText(v) << "\n";
}

// Prints the key's full name, then its values, filtered by /v or /ve. The name comparison
// lowercases ASCII only. Subkeys are then either recursed into with /s, or listed by full name,
// but only when no value filter is set.
void QueryKey(std::ostream& out, const KeyName& name, const Options& o) {
    OpenKey key(name, KEY_READ, false);
    out << "\n" << name.Full() << "\n";
    for (const auto& v : Values(key.Get()))
        if (!o.valueName || Lower(pal::ToUtf8(v.name)) == Lower(pal::ToUtf8(*o.valueName))) PrintValue(out, v);
    for (const auto& child : Subkeys(key.Get())) {
        if (o.recurse) {
            QueryKey(out, name.Child(child), o);
        } else if (!o.valueName) {
            out << name.Child(child).Full() << "\n";
        }
    }
}

// Expects exactly one key. With /v or /ve and no /s, the value is looked up first, so a missing
// value fails with the not-found message before anything is printed.
int Query(const Options& o, std::ostream& out) {
    if (o.positional.size() != 1) throw ToolError(kUsageQuery);
    const KeyName name = ParseKey(o.positional[0]);
    if (o.valueName && !o.recurse) {  // one value: it must exist
        OpenKey key(name, KEY_READ, false);
        DWORD size = 0;
        Check(RegQueryValueExW(key.Get(), pal::W(*o.valueName), nullptr, nullptr, nullptr, &size));
    }
    QueryKey(out, name, o);
    return 0;
}

// Parses the type and data before the key is opened, so bad input fails without creating the key.
// The key is created in any case. A value is written only when /v, /ve, /d or /t is given, and it
// then defaults to the default value, REG_SZ and empty text.
int Add(const Options& o, std::ostream& out, std::istream& in) {
    if (o.positional.size() != 1) throw ToolError(kUsageAdd);
    const KeyName name = ParseKey(o.positional[0]);
    if (name.path.empty()) throw ToolError("Values cannot be added to a root key.");
    const DWORD type = o.type ? ParseType(*o.type) : REG_SZ;
    // The default separator is a single NUL character, which command-line text cannot contain.
    // Without /s, REG_MULTI_SZ data therefore stays one item.
    const std::vector<BYTE> data = ParseData(type, o.data.value_or(""), o.separator.value_or(std::string(1, '\0')));
    OpenKey key(name, KEY_ALL_ACCESS, true);
    if (o.valueName || o.data || o.type) {
        const std::u16string valueName = o.valueName.value_or(u"");
        DWORD size = 0;
        const bool exists =
            RegQueryValueExW(key.Get(), pal::W(valueName), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
        if (exists && !o.force &&
            !Confirm(out, in,
                     "Value " + (valueName.empty() ? std::string("(Default)") : pal::ToUtf8(valueName)) +
                         " exists, overwrite")) {
            out << "The operation was canceled by the user.\n";
            return 1;
        }
        Check(RegSetValueExW(key.Get(), pal::W(valueName), 0, type, data.data(), static_cast<DWORD>(data.size())));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

// Deletes subkeys depth-first, and then the key itself.
void DeleteTree(const KeyName& name) {
    {
        OpenKey key(name, KEY_READ, false);
        // The subkey names are collected before any recursion. The braces close the handle before
        // RegDeleteKeyW runs on the same key.
        for (const auto& child : Subkeys(key.Get())) DeleteTree(name.Child(child));
    }
    Check(RegDeleteKeyW(name.root->key, pal::W(name.path)));
}

// With /v, /ve or /va, deletes values from an existing key. Otherwise it deletes the whole key
// tree. Each path asks for confirmation unless /f is given, and a declined prompt returns 1.
int Delete(const Options& o, std::ostream& out, std::istream& in) {
    if (o.positional.size() != 1) throw ToolError(kUsageDelete);
    const KeyName name = ParseKey(o.positional[0]);
    if (o.valueName || o.allValues) {
        // create is false, so a missing key fails here, before the prompt.
        OpenKey key(name, KEY_ALL_ACCESS, false);
        const std::string what =
            o.allValues
                ? "all values under " + name.Full()
                : "the registry value " + (o.valueName->empty() ? std::string("(Default)") : pal::ToUtf8(*o.valueName));
        if (!o.force && !Confirm(out, in, "Delete " + what)) {
            out << "The operation was canceled by the user.\n";
            return 1;
        }
        if (o.allValues) {
            // Values lists the values before any are deleted, so deleting them does not disturb
            // the enumeration.
            for (const auto& v : Values(key.Get())) Check(RegDeleteValueW(key.Get(), pal::W(v.name)));
        } else {
            Check(RegDeleteValueW(key.Get(), pal::W(*o.valueName)));
        }
    } else {
        if (name.path.empty()) throw ToolError("A root key cannot be deleted.");
        { OpenKey exists(name, KEY_READ, false); }
        if (!o.force && !Confirm(out, in, "Permanently delete the registry key " + name.Full())) {
            out << "The operation was canceled by the user.\n";
            return 1;
        }
        DeleteTree(name);
    }
    out << "The operation completed successfully.\n";
    return 0;
}

// .reg text ---------------------------------------------------------------------------------

std::u16string Escape(const std::u16string& text) {
    // Puts a backslash before each backslash or double quote, the two characters ParseQuoted
    // treats specially.
    std::u16string out;
    for (const char16_t c : text) {
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    return out;
}

// A REG_SZ that reads back to the same bytes when written as "text".
bool IsPlainString(const Value& v) {
    // The data must be a whole number of UTF-16 units and at least the terminator.
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2) return false;
    const std::u16string text = Utf16FromBytes(v.data);
    // Without a final NUL, writing the data as quoted text and reading it back would add one.
    if (text.back() != u'\0') return false;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == u'\0' || text[i] == u'\r' || text[i] == u'\n') return false;
    return true;
}

// Formats one value line: "name"= or @= for the default value, followed by a quoted string, a
// dword:, or hex bytes.
std::u16string ExportValue(const Value& v) {
    std::u16string line = v.name.empty() ? u"@=" : u"\"" + Escape(v.name) + u"\"=";
    if (IsPlainString(v)) {
        std::u16string text = Utf16FromBytes(v.data);
        text.pop_back();
        // pop_back removes the terminator, which import adds back.
        return line + u"\"" + Escape(text) + u"\"";
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), "dword:%08x",
                      v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24));
        return line + pal::FromUtf8(buffer);
    }
    char prefix[24];
    if (v.type == REG_BINARY) {
        // REG_BINARY gets the plain hex: prefix. Every other type, including REG_NONE and
        // non-plain strings, gets its code in hex, as in hex(2):.
        std::snprintf(prefix, sizeof(prefix), "hex:");
    } else {
        std::snprintf(prefix, sizeof(prefix), "hex(%x):", static_cast<unsigned>(v.type));
    }
    line += pal::FromUtf8(prefix);
    // Lines of at most about 80 characters, continued with a backslash.
    size_t column = line.size();
    // Each byte except the last is written as "XX,", three characters. A line break is inserted
    // when a byte would pass column 77, but never before the last byte.
    for (size_t i = 0; i < v.data.size(); ++i) {
        const std::string byte = HexBytes({v.data[i]}, nullptr) + (i + 1 < v.data.size() ? "," : "");
        if (column + byte.size() > 77 && i + 1 < v.data.size()) {
            // Starts the continuation with backslash, CRLF and two spaces. LogicalLines joins such
            // lines, because the line contains =hex before any =".
            line += u"\\\r\n  ";
            column = 2;
        }
        line += pal::FromUtf8(byte);
        column += byte.size();
    }
    return line;
}

// Writes the key header, its values and a blank line, then each subkey in the same way, so a
// parent always comes before its children and import can create them in order.
void ExportKey(std::u16string& text, const KeyName& name) {
    OpenKey key(name, KEY_READ, false);
    text += u"[" + pal::FromUtf8(name.Full()) + u"]\r\n";
    for (const auto& v : Values(key.Get())) text += ExportValue(v) + u"\r\n";
    text += u"\r\n";
    for (const auto& child : Subkeys(key.Get())) ExportKey(text, name.Child(child));
}

// True when the file can be opened for reading.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// The whole tree is read before the prompt, so a missing key fails before the file is touched.
int Export(const Options& o, std::ostream& out, std::istream& in) {
    if (o.positional.size() != 2) throw ToolError(kUsageExport);
    const KeyName name = ParseKey(o.positional[0]);
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
    ExportKey(text, name);
    const std::string& file = o.positional[1];
    if (FileExists(file) && !o.force && !Confirm(out, in, "File " + file + " already exists. Overwrite")) {
        out << "The operation was canceled by the user.\n";
        return 1;
    }
    // Writes the UTF-16LE byte-order mark that DecodeRegFile checks for, followed by CRLF text.
    std::string bytes = "\xFF\xFE";
    for (const BYTE b : BytesFromUtf16(text)) bytes += static_cast<char>(b);
    std::ofstream file_out(file, std::ios::binary | std::ios::trunc);
    file_out << bytes;
    // A failed open leaves the stream in a failed state, so it is also reported here.
    if (!file_out.flush()) throw ToolError("Cannot write " + file);
    out << "The operation completed successfully.\n";
    return 0;
}

// One change an import makes.
struct Change {
    // The order of Change records in a vector is the order in which Import applies them.
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
    // The key created or deleted, or the key that holds the value.
    KeyName key;
    // Used only by kSetValue and kDeleteValue.
    Value value;
};

// A leading FF FE is read as UTF-16LE without the mark. A UTF-8 mark is stripped. Any other bytes
// are read as UTF-8 unchanged.
std::u16string DecodeRegFile(const std::string& bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        std::vector<BYTE> data(bytes.begin() + 2, bytes.end());
        return Utf16FromBytes(data);
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return pal::FromUtf8(std::string_view(bytes).substr(3));
    return pal::FromUtf8(bytes);
}

// Parses a quoted string starting at text[pos] == '"'; pos ends after the closing quote.
ToolError LineError(size_t lineNumber, const std::string& why) {
    return ToolError("Line " + std::to_string(lineNumber) + ": " + why);
}

std::u16string ParseQuoted(const std::u16string& text, size_t& pos, size_t lineNumber) {
    std::u16string out;
    for (++pos; pos < text.size(); ++pos) {
        const char16_t c = text[pos];
        if (c == u'"') {
            ++pos;
            return out;
        }
        // A backslash as the last character is kept as text, and the loop then ends with the
        // unterminated error.
        if (c == u'\\' && pos + 1 < text.size()) {
            const char16_t e = text[++pos];
            out += e == u'n' ? u'\n' : e == u'r' ? u'\r' : e == u'0' ? u'\0' : e;
            continue;
        }
        out += c;
    }
    throw LineError(lineNumber, "unterminated string");
}

// A line of a registry file, numbered as the file's first physical line of it.
struct LogicalLine {
    size_t number;
    std::u16string text;
};

// Removes leading spaces and tabs only.
std::u16string TrimLeadingBlanks(const std::u16string& line) {
    size_t first = 0;
    while (first < line.size() && (line[first] == u' ' || line[first] == u'\t')) ++first;
    return line.substr(first);
}

// Splits the text into logical lines: a hexadecimal value ending in '\' continues on the next
// line (a string may end in a backslash).
std::vector<LogicalLine> LogicalLines(const std::u16string& text) {
    std::vector<LogicalLine> lines;
    size_t number = 0;
    std::u16string pending;
    size_t pendingLine = 0;
    // The <= bound processes the text after the last LF as well, which may be empty. The break
    // ends the loop after that final segment.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        ++number;
        start = end + 1;
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        // The first physical line of a logical line records its number. Continuation lines lose
        // their leading blanks.
        if (pending.empty())
            pendingLine = number;
        else
            line = TrimLeadingBlanks(line);
        // If =" does not appear, quote is npos, so any =hex counts as coming first.
        const size_t hex = line.find(u"=hex"), quote = line.find(u"=\"");
        const bool continued =
            !line.empty() && line.back() == u'\\' && (!pending.empty() || (hex != std::u16string::npos && hex < quote));
        if (continued) {
            // The backslash itself is dropped before the text is joined.
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        lines.push_back({pendingLine, pending + line});
        pending.clear();
        if (end == text.size()) break;
    }
    return lines;
}

// "[key]" creates the key, "[-key]" deletes it.
Change ParseKeyLine(const std::u16string& line, size_t lineNumber) {
    // The last ']' closes the key name, and text after it is ignored. "[-key]" marks the key for
    // deletion.
    const size_t close = line.rfind(u']');
    if (close == std::u16string::npos) throw LineError(lineNumber, "missing ']'");
    const bool remove = line.size() > 1 && line[1] == u'-';
    KeyName key = ParseKey(pal::ToUtf8(line.substr(remove ? 2 : 1, close - (remove ? 2 : 1))));
    // A bare root such as [HKEY_CURRENT_USER] is refused, whether it is being created or deleted.
    if (key.path.empty()) throw LineError(lineNumber, "a root key cannot be changed");
    return {remove ? Change::kDeleteKey : Change::kCreateKey, key, {}};
}

// The data after "=": "-" deletes the value, else a string, dword:, hex: or hex(type):.
void ParseValueData(const std::u16string& rest, size_t lineNumber, Change& change) {
    // Fills in change.value from the text after '='. "-" turns the change into a value deletion.
    if (rest == u"-") {
        change.kind = Change::kDeleteValue;
        return;
    }
    if (!rest.empty() && rest[0] == u'"') {
        size_t at = 0;
        const std::u16string textValue = ParseQuoted(rest, at, lineNumber);
        if (at != rest.size()) throw LineError(lineNumber, "text after the string");
        // The value keeps the REG_SZ type set by ParseValueLine and gets its terminator back.
        change.value.data = BytesFromUtf16(textValue + u'\0');
        return;
    }
    try {
        if (rest.rfind(u"dword:", 0) == 0) {
            const std::string digits = pal::ToUtf8(rest.substr(6));
            // Exactly 8 characters, then parsed as hex, so "dword:0000001f" gives 1F 00 00 00.
            if (digits.size() != 8) throw ToolError("dword needs 8 hexadecimal digits");
            change.value.type = REG_DWORD;
            change.value.data = ParseData(REG_DWORD, "0x" + digits, "");
        } else if (rest.rfind(u"hex", 0) == 0) {
            const size_t colon = rest.find(u':');
            if (colon == std::u16string::npos) throw ToolError("expected ':'");
            const std::string kind = pal::ToUtf8(rest.substr(3, colon - 3));
            DWORD type = REG_BINARY;
            if (!kind.empty()) {
                if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') throw ToolError("bad hex type");
                // The text between the parentheses is hex, so hex(7): gives type 7. hex(): is too
                // short and fails.
                type = static_cast<DWORD>(ParseNumber("0x" + kind.substr(1, kind.size() - 2), 0xFFFFFFFFu));
            }
            std::string digits;
            // Commas, spaces and tabs are dropped, so "0a, ff" becomes "0aff" before it is parsed
            // as pairs.
            for (const char c : pal::ToUtf8(rest.substr(colon + 1)))
                if (c != ',' && c != ' ' && c != '\t') digits += c;
            change.value.type = type;
            change.value.data = ParseHexDigits(digits);
        } else {
            throw ToolError("unknown value data");
        }
    } catch (const ToolError& e) {
        // Rethrows any parse error with the line number attached.
        throw LineError(lineNumber, e.what());
    }
}

// "name"=data or @=data under the current key.
Change ParseValueLine(const std::u16string& line, size_t lineNumber, const KeyName& key) {
    // ParseRegFile passes only non-empty lines here, so line[0] is valid.
    size_t pos = 0;
    std::u16string valueName;
    if (line[0] == u'@')
        pos = 1;
    else if (line[0] == u'"')
        valueName = ParseQuoted(line, pos, lineNumber);
    else
        throw LineError(lineNumber, "expected a value name");
    if (pos >= line.size() || line[pos] != u'=') throw LineError(lineNumber, "expected '='");
    // REG_SZ is the default type for a quoted string. The dword and hex forms replace it.
    Change change{Change::kSetValue, key, {valueName, REG_SZ, {}}};
    ParseValueData(line.substr(pos + 1), lineNumber, change);
    return change;
}

// The first line that is neither blank nor a ';' comment must be one of the two headers. After
// that, bracketed lines set the current key and other lines add value changes to it.
std::vector<Change> ParseRegFile(const std::u16string& text) {
    std::vector<Change> changes;
    std::optional<KeyName> current;
    bool header = false;
    for (const LogicalLine& logical : LogicalLines(text)) {
        const std::u16string line = TrimLeadingBlanks(logical.text);
        if (line.empty() || line[0] == u';') continue;
        if (!header) {
            if (line != u"Windows Registry Editor Version 5.00" && line != u"REGEDIT4")
                throw LineError(logical.number, "not a registry file (header missing)");
            header = true;
        } else if (line[0] == u'[') {
            changes.push_back(ParseKeyLine(line, logical.number));
            // After a [-key], there is no current key, so value lines fail until the next [key].
            current = changes.back().kind == Change::kDeleteKey ? std::nullopt : std::optional(changes.back().key);
        } else if (!current) {
            throw LineError(logical.number, "value outside a key");
        } else {
            changes.push_back(ParseValueLine(line, logical.number, *current));
        }
    }
    // Catches a file that holds only blank or comment lines.
    if (!header) throw ToolError("Not a registry file (empty)");
    return changes;
}

int Import(const Options& o, std::ostream& out) {
    if (o.positional.size() != 1) throw ToolError(kUsageImport);
    // Reads the file in binary mode so that DecodeRegFile sees the raw byte-order mark and CR
    // characters.
    std::ifstream file(o.positional[0], std::ios::binary);
    if (!file) throw ToolError("Cannot open " + o.positional[0]);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The whole file is checked first: a bad line changes nothing.
    const std::vector<Change> changes = ParseRegFile(DecodeRegFile(bytes));
    // Applies the changes in file order. A registry failure throws partway through, and the
    // changes already made stay in place.
    for (const auto& change : changes) {
        switch (change.kind) {
            // A temporary OpenKey creates the key and closes it at the end of the statement.
            case Change::kCreateKey: OpenKey(change.key, KEY_ALL_ACCESS, true); break;
            case Change::kDeleteKey: {
                HKEY probe = nullptr;
                // Deleting a key that is not there is silently skipped.
                if (RegOpenKeyExW(change.key.root->key, pal::W(change.key.path), 0, KEY_READ, &probe) ==
                    ERROR_SUCCESS) {
                    RegCloseKey(probe);
                    DeleteTree(change.key);
                }
                break;
            }
            case Change::kSetValue: {
                // The key is created if it is missing, so a value line after [-key] elsewhere or
                // under a new key still works.
                OpenKey key(change.key, KEY_ALL_ACCESS, true);
                Check(RegSetValueExW(key.Get(), pal::W(change.value.name), 0, change.value.type,
                                     change.value.data.data(), static_cast<DWORD>(change.value.data.size())));
                break;
            }
            case Change::kDeleteValue: {
                OpenKey key(change.key, KEY_ALL_ACCESS, true);
                const LONG rc = RegDeleteValueW(key.Get(), pal::W(change.value.name));
                // A missing value is not an error. The key is created if it is missing.
                if (rc != ERROR_FILE_NOT_FOUND) Check(rc);
                break;
            }
        }
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

// Returns 0 on success or help, and 1 on a usage or registry error or when the user declines a
// prompt. Errors go to err as "ERROR: ..." lines.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
    try {
        if (args.empty()) throw ToolError("Usage: vxreg query|add|delete|export|import ... (vxreg /? for more)");
        const std::string command = Lower(args[0]);
        const struct {
            const char* name;
            const char* usage;
        } kCommands[] = {{"query", kUsageQuery},
                         {"add", kUsageAdd},
                         {"delete", kUsageDelete},
                         {"export", kUsageExport},
                         {"import", kUsageImport}};
        // Help as the first argument lists every command's usage.
        if (IsHelp(args[0])) {
            out << "vxreg: the registry store on POSIX, with reg.exe's commands.\n";
            for (const auto& c : kCommands) out << "  " << c.usage << "\n";
            out << "Keys start with HKLM, HKCU, HKCR, HKU or HKCC; the store is $ORVEXDAL_REGISTRY or the default.\n";
            return 0;
        }
        for (const auto& c : kCommands) {
            // A help switch anywhere after a known command prints only that command's usage,
            // without running it.
            if (command == c.name && std::any_of(args.begin() + 1, args.end(), IsHelp)) {
                out << c.usage << "\n";
                return 0;
            }
        }
        // Only add passes sTakesArgument as true, so its /s reads a separator.
        if (command == "query") return Query(ParseOptions(args, 1, false), out);
        if (command == "add") return Add(ParseOptions(args, 1, true), out, in);
        if (command == "delete") return Delete(ParseOptions(args, 1, false), out, in);
        if (command == "export") return Export(ParseOptions(args, 1, false), out, in);
        if (command == "import") return Import(ParseOptions(args, 1, false), out);
        throw ToolError("Unknown command: " + args[0]);
    } catch (const ToolError& e) {
        err << "ERROR: " << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << "\n";
    }
    return 1;
}

}  // namespace vxreg
