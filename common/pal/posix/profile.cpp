// Private-profile (INI) files with Windows semantics, read fresh on every call and rewritten
// atomically on every write.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pal/posix/casefold.h"
#include "common/pal/posix/posix_error.h"
#include "common/pal/posix/private_files.h"
#include "common/pal/win32api.h"

namespace {

using pal::posix::EqualNoCase;

// Decode records the encoding it detected, and Save writes the same one back, so a rewrite keeps
// the file's encoding.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kAnsi };

// Code page 1252 at 0x80..0x9F (0 = unassigned; those bytes pass through as C1 controls).
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Strict UTF-8 check. Lead bytes C0, C1 and F5..FF are rejected, as are overlong three- and
// four-byte forms, surrogates and code points above 0x10FFFF; for example, C3 A9 gives cp (0x03 <<
// 6) | 0x29 = 0xE9 and passes. Any failure makes Decode treat the file as ANSI.
bool IsUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra and must be inside the input, so a sequence
        // cut off at the end fails.
        if (i + extra >= bytes.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Two-byte overlongs are already excluded by the C2 lower bound. For example, E0 80 80
        // yields cp 0, which is below 0x800, and fails.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Each byte becomes exactly one UTF-16 unit. Bytes 0x80..0x9F go through kCp1252High where it has
// an entry; every other byte becomes the unit of the same value.
std::u16string FromAnsi(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80]) ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
    }
    return out;
}

// Inverse of FromAnsi, one byte per unit. ASCII and 0xA0..0xFF map to their own byte, other units
// are looked up in kCp1252High, and a unit found nowhere becomes '?'.
std::string ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        char byte = '?';
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            byte = static_cast<char>(unit);
        } else {
            for (int i = 0; i < 32; ++i)
                if (kCp1252High[i] == unit) byte = static_cast<char>(0x80 + i);
        }
        out += byte;
    }
    return out;
}

// Does not include '\n', because Decode has already split lines on it; '\r' is included for stray
// carriage returns.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Declared ahead so that Line's text constructor can classify itself.
struct Line;
void Classify(Line& line);

// One line of the file, classified.
struct Line {
    Line() = default;
    // A Line built from text is classified at once. A default Line is an empty kOther line, the
    // blank separator that WritePrivateProfileStringW adds before a new section.
    explicit Line(const std::u16string& _text) : text(_text) { Classify(*this); }

    std::u16string text;
    enum Kind { kOther, kSection, kEntry } kind = kOther;
    std::u16string name;   // section or entry name, trimmed
    std::u16string value;  // entry value, trimmed
    // Tells "key=" (empty value, true) apart from a bare "key" (false); reads return the default
    // for the latter.
    bool hasValue = false;
};

// Clears every derived field first, because WritePrivateProfileStringW reclassifies a line in
// place after changing its text. Blank lines stay kOther, a line starting with '[' is a section,
// and every other line, ';' comments included, is a kEntry.
void Classify(Line& line) {
    line.kind = Line::kOther;
    line.name.clear();
    line.value.clear();
    line.hasValue = false;
    const std::u16string_view text = Trim(line.text);
    if (text.empty()) return;
    if (text.front() == u'[') {
        const size_t close = text.find(u']');
        line.kind = Line::kSection;
        // The name runs to the first ']', or to the end when there is none: "[ Main ] x" and
        // "[Main" both give Main.
        line.name = Trim(text.substr(1, close == std::u16string_view::npos ? close : close - 1));
        return;
    }
    line.kind = Line::kEntry;
    const size_t equals = text.find(u'=');
    if (equals == std::u16string_view::npos) {
        // With no '=', the whole trimmed text is the name and hasValue stays false.
        line.name = text;
        return;
    }
    line.name = Trim(text.substr(0, equals));
    // Only the first '=' splits the line, so "a=b=c" gives name a and value b=c.
    line.value = Trim(text.substr(equals + 1));
    line.hasValue = true;
}

// A ';' line parses as an entry whose name starts with ';'. The listing calls skip such lines;
// FindEntry and the writes do not check this.
bool IsComment(const Line& line) { return !line.name.empty() && line.name.front() == u';'; }

// Holds one file's lines between Load and Save, plus what Save needs to write it back as it was:
// encoding, line ending, and the mode, owner and group seen at load. Each API call builds its own
// IniFile, so nothing is kept between calls.
class IniFile {
public:
    // Reads the file; false when it does not exist or cannot be read (last error set).
    bool Load(const std::string& path) {
        m_lines.clear();
        // A missing file gives ENOENT, which maps to ERROR_FILE_NOT_FOUND.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            SetLastError(pal::posix::Win32ErrorFromErrno(errno, ERROR_FILE_NOT_FOUND));
            return false;
        }
        std::string bytes;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            // EINTR is retried; 0 (end of file) or any other error ends the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(chunk, static_cast<size_t>(n));
        }
        struct stat st;
        // fstat runs on the descriptor just read, so the saved mode and owner belong to that file.
        // If fstat fails, the defaults 0644 and ids 0 remain.
        if (fstat(fd, &st) == 0) {
            m_mode = st.st_mode & 07777;
            m_uid = st.st_uid;
            m_gid = st.st_gid;
        }
        close(fd);
        Decode(bytes);
        return true;
    }

    std::vector<Line>& Lines() { return m_lines; }

    // Writes all lines to a temporary file beside path and renames it over path.
    bool Save(const std::string& path, bool existed) const {
        std::string bytes;
        // CRLF is used for every line if any line ended in '\r' at load.
        const std::u16string eol = m_crlf ? u"\r\n" : u"\n";
        std::u16string text;
        for (const auto& line : m_lines) text += line.text + eol;
        switch (m_encoding) {
            case Encoding::kUtf16Le:
                // A byte-order mark, then each unit written low byte first, which is the form
                // Decode detects.
                bytes = "\xFF\xFE";
                for (const char16_t unit : text) {
                    bytes += static_cast<char>(unit & 0xFF);
                    bytes += static_cast<char>(unit >> 8);
                }
                break;
            case Encoding::kUtf8Bom: bytes = "\xEF\xBB\xBF" + pal::ToUtf8(text); break;
            case Encoding::kUtf8: bytes = pal::ToUtf8(text); break;
            case Encoding::kAnsi: bytes = ToAnsi(text); break;
        }
        // A new file gets 0666 less the umask, applied by the kernel as it creates the file;
        // reading the umask would mean setting it, which races with every thread that creates
        // files. A rewritten file keeps its mode, and its owner and group where we may set them.
        std::string temp;
        // For an existing file the temporary file starts at 0600, so it stays private until fchmod
        // copies the old mode onto it.
        const int fd = CreateTemp(path, existed ? 0600 : 0666, temp);
        if (fd < 0) return Fail(errno);
        if (existed) {
            // Copies the mode read at load, with setuid, setgid and sticky bits included (mask
            // 07777).
            fchmod(fd, m_mode);
            // fchown is tried only when the saved owner or group differs from this process's
            // effective ids.
            if ((m_uid != geteuid() || m_gid != getegid()) && fchown(fd, m_uid, m_gid) != 0) {
                // Not ours to give away: the file is the writer's from now on, as on Windows.
            }
        }
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                close(fd);
                unlink(temp.c_str());
                return Fail(error);
            }
            written += static_cast<size_t>(n);
        }
        // fsync runs before rename, so the new contents are on disk before the name points at
        // them. On any failure the temporary file is removed and the old file stays under its
        // name.
        if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(temp.c_str());
            return Fail(error);
        }
        return true;
    }

private:
    // Always returns false, so that callers can write return Fail(errno).
    static bool Fail(int error) {
        // A name that is missing while a file is created beside it is its folder.
        SetLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : pal::posix::Win32ErrorFromErrno(error, ERROR_WRITE_FAULT));
        return false;
    }

    // Creates a new file beside path for its replacement, with mode (less the umask).
    static int CreateTemp(const std::string& path, mode_t mode, std::string& temp) {
        // Shared by all threads. Together with the pid it keeps names apart between threads and
        // processes, for example x.ini.4242.7.tmp.
        static std::atomic<unsigned> s_counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp = path + "." + std::to_string(getpid()) + "." + std::to_string(s_counter++) + ".tmp";
            const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            // With O_EXCL, a leftover file of the same name moves on to the next counter value.
            // Any other error returns at once with errno intact; after 100 collisions errno is set
            // to EEXIST.
            if (fd >= 0 || errno != EEXIST) return fd;
        }
        errno = EEXIST;
        return -1;
    }

    // Detection order: UTF-16LE mark, UTF-8 mark, valid UTF-8 without a mark, then ANSI. Pure
    // ASCII passes IsUtf8, so it is saved back as the same bytes.
    void Decode(const std::string& bytes) {
        std::u16string text;
        if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
            m_encoding = Encoding::kUtf16Le;
            // Units are read in pairs after the mark, so a trailing odd byte has no partner and is
            // not decoded.
            for (size_t i = 2; i + 1 < bytes.size(); i += 2)
                text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8));
        } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            m_encoding = Encoding::kUtf8Bom;
            text = pal::FromUtf8(std::string_view(bytes).substr(3));
        } else if (IsUtf8(bytes)) {
            m_encoding = Encoding::kUtf8;
            text = pal::FromUtf8(bytes);
        } else {
            m_encoding = Encoding::kAnsi;
            text = FromAnsi(bytes);
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string::npos) end = text.size();
            std::u16string line = text.substr(start, end - start);
            // The carriage return is stripped from each line. One CR-terminated line is enough to
            // make Save use CRLF throughout.
            if (!line.empty() && line.back() == u'\r') {
                line.pop_back();
                m_crlf = true;
            }
            m_lines.emplace_back(std::move(line));
            // Moving past the '\n' means a final newline adds no empty line: "a\nb\n" gives two
            // lines, and Save adds the end of line back to each. An empty file gives no lines.
            start = end + 1;
        }
    }

    std::vector<Line> m_lines;
    Encoding m_encoding = Encoding::kUtf8;
    bool m_crlf = false;
    mode_t m_mode = 0644;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// Converts the name to UTF-8 and turns backslashes into slashes; it does no other path
// translation.
std::string FilePath(LPCWSTR name) {
    std::string path = pal::ToUtf8(pal::U(name));
    for (auto& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Line ranges [first, end) of the entries of each section named name, header excluded.
std::vector<std::pair<size_t, size_t>> SectionRanges(const std::vector<Line>& lines, std::u16string_view name) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Section names compare without case, and each occurrence of a repeated name gives its own
        // range. A range stops at the next header of any name.
        if (lines[i].kind != Line::kSection || !EqualNoCase(lines[i].name, name)) continue;
        size_t end = i + 1;
        while (end < lines.size() && lines[end].kind != Line::kSection) ++end;
        ranges.emplace_back(i + 1, end);
    }
    return ranges;
}

// Searches only the first section of that name, and the first matching key wins: in "[a] k=1 [a]
// k=2", k=1 is found.
const Line* FindEntry(std::vector<Line>& lines, std::u16string_view section, std::u16string_view key) {
    const auto ranges = SectionRanges(lines, section);
    if (ranges.empty()) return nullptr;
    for (size_t i = ranges.front().first; i < ranges.front().second; ++i)
        if (lines[i].kind == Line::kEntry && EqualNoCase(lines[i].name, key)) return &lines[i];
    return nullptr;
}

// A value as GetPrivateProfileString returns it: one pair of matching quotes removed.
std::u16string_view Unquote(std::u16string_view value) {
    // Removes a pair only when both ends match: 'x' in single quotes gives x, while a lone quote
    // or mismatched quotes stay as they are.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Copies one string with truncation; returns the characters copied.
DWORD CopyString(std::u16string_view text, LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    // Copies at most size - 1 units and always terminates; for example, "hello" with size 4 gives
    // "hel" and returns 3.
    const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    return n;
}

// Copies a list of strings as "a\0b\0\0"; when it does not fit, the last string is cut and the
// result is size - 2.
DWORD CopyList(const std::vector<std::u16string>& items, LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    DWORD used = 0;
    for (const auto& item : items) {
        // An item fits when it and its terminator leave one unit for the final terminator. With
        // size 8, "ab" and "cde" fill units 0..6 and return 7. With size 6, "ab" fits and "cde" is
        // cut to "c", giving "ab\0c\0\0" and returning 4.
        if (used + item.size() + 1 > size - 1) {
            // The entries so far may fill size - 1 units exactly: then nothing of this one fits.
            const DWORD room = used < size - 2 ? size - 2 - used : 0;
            std::memcpy(buffer + used, item.data(), room * sizeof(char16_t));
            buffer[size - 2] = 0;
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buffer + used, item.data(), item.size() * sizeof(char16_t));
        used += static_cast<DWORD>(item.size());
        buffer[used++] = 0;
    }
    buffer[used] = 0;
    // An empty list is written as two terminators and returns 0.
    if (used == 0 && size > 1) buffer[1] = 0;
    return used;
}

// Serialises writers of one folder, across threads and processes, for one read-modify-write.
class FolderLock {
public:
    // Locks the folder rather than the file, because Save replaces the file by rename; a lock on
    // the old file would not cover the new one. flock is retried when interrupted by a signal.
    explicit FolderLock(const std::string& path) {
        m_fd = open(pal::posix::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0)
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (m_fd >= 0) {
            fsync(m_fd);  // the rename itself must survive a crash too
            close(m_fd);
        }
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

extern "C" {

// Lists section names when the section is null, lists the keys of a section when the key is null,
// and otherwise returns one value. The file is read anew on each call.
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                      DWORD nSize, LPCWSTR lpFileName) {
    // Without a buffer nothing can be written, so it returns 0 and leaves the last error alone.
    if (!lpReturnedString || nSize == 0) return 0;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        lpReturnedString[0] = 0;
        return 0;
    }
    IniFile file;
    const bool loaded = file.Load(FilePath(lpFileName));
    auto& lines = file.Lines();
    if (!lpAppName || !lpKeyName) {
        std::vector<std::u16string> names;
        if (!lpAppName) {
            for (const auto& line : lines)
                if (line.kind == Line::kSection) {
                    bool seen = false;
                    // Repeated section names are listed once, compared without case, keeping the
                    // first spelling: [Main] and [MAIN] give Main.
                    for (const auto& name : names) seen = seen || EqualNoCase(name, line.name);
                    if (!seen) names.emplace_back(line.name);
                }
        } else {
            // Lists only the first section of that name and skips ';' lines. When loading failed
            // there are no lines, so the list is empty.
            const auto ranges = SectionRanges(lines, pal::U(lpAppName));
            if (!ranges.empty())
                for (size_t i = ranges.front().first; i < ranges.front().second; ++i)
                    if (lines[i].kind == Line::kEntry && !IsComment(lines[i])) names.emplace_back(lines[i].name);
        }
        return CopyList(names, lpReturnedString, nSize);
    }
    const Line* entry = loaded ? FindEntry(lines, pal::U(lpAppName), pal::U(lpKeyName)) : nullptr;
    if (entry && entry->hasValue) return CopyString(Unquote(entry->value), lpReturnedString, nSize);
    // Only trailing spaces of the default are dropped: "abc  " gives abc.
    std::u16string_view fallback = lpDefault ? pal::U(lpDefault) : u"";
    while (!fallback.empty() && fallback.back() == u' ') fallback.remove_suffix(1);
    // The last error is ERROR_FILE_NOT_FOUND when the file was read but had no such value; when
    // Load failed, its own error stays.
    if (loaded) SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyString(fallback, lpReturnedString, nSize);
}

// Reads the value through a 64-unit buffer, so only its first 63 units are parsed. Parsing takes
// an optional sign and an optional 0x prefix, then digits up to the first other character, in UINT
// arithmetic: "0x1F" gives 31, " 12abc" gives 12, "-5" gives 4294967291.
UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    char16_t buffer[64];
    const DWORD n = GetPrivateProfileStringW(lpAppName, lpKeyName, pal::W(u""), pal::W(buffer), 64, lpFileName);
    // A null section or key would make the string call return a list, so the default is used
    // instead; an empty value also gives the default.
    if (n == 0 || !lpAppName || !lpKeyName) return static_cast<UINT>(nDefault);
    std::u16string_view text(buffer, n);
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    UINT value = 0;
    for (const char16_t c : text) {
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (base == 16 && c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        if (digit >= base) break;
        value = value * base + digit;
    }
    return negative ? 0u - value : value;
}

// Returns the first section of that name as trimmed name=value items, or the bare name when a line
// had no '='. ';' lines are skipped, and the result uses the CopyList format. A missing file or
// section gives an empty list.
DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    if (!lpReturnedString || nSize == 0) return 0;
    if (!lpAppName || !lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        lpReturnedString[0] = 0;
        return 0;
    }
    IniFile file;
    std::vector<std::u16string> items;
    if (file.Load(FilePath(lpFileName))) {
        auto& lines = file.Lines();
        const auto ranges = SectionRanges(lines, pal::U(lpAppName));
        if (!ranges.empty())
            for (size_t i = ranges.front().first; i < ranges.front().second; ++i) {
                const Line& line = lines[i];
                if (line.kind != Line::kEntry || IsComment(line)) continue;
                std::u16string item(line.name);
                if (line.hasValue) item += u"=" + std::u16string(line.value);
                items.push_back(std::move(item));
            }
    }
    return CopyList(items, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
    if (!lpAppName && !lpKeyName && !lpString) return FALSE;  // the flush: nothing is cached
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lpAppName) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A file reached through a symbolic link is rewritten where it lies; the link stays.
    std::string path = FilePath(lpFileName);
    // realpath fails when the file does not exist yet, and the given path is then used as it is.
    if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
    }
    // The lock is taken before the load, so another writer cannot load the same old contents and
    // then lose one of the two changes at rename. Folders are not created, so a missing folder
    // fails here.
    FolderLock lock(path);
    if (!lock.Held()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    IniFile file;
    // existed tells Save whether to keep the old mode and owner; it is false whenever Load failed.
    const bool existed = file.Load(path);
    auto& lines = file.Lines();
    const std::u16string_view section = pal::U(lpAppName);
    bool changed = false;

    if (!lpKeyName) {  // delete every section of that name
        // Ranges are found again after each erase, because indices shift; each pass removes one
        // header and its entries, until none of that name is left.
        for (auto ranges = SectionRanges(lines, section); !ranges.empty(); ranges = SectionRanges(lines, section)) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(ranges.front().first - 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(ranges.front().second));
            changed = true;
        }
    } else if (!lpString) {  // delete the entry from the first section of that name, the one reads see
        const std::u16string_view key = pal::U(lpKeyName);
        const auto ranges = SectionRanges(lines, section);
        if (!ranges.empty())
            for (size_t i = ranges.front().first, end = ranges.front().second; i < end;) {
                if (lines[i].kind == Line::kEntry && EqualNoCase(lines[i].name, key)) {
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                    // The erase moves later lines up, so end shrinks and i stays put to check the
                    // line now at i. Every matching key in the first section is removed.
                    --end;
                    changed = true;
                    continue;
                }
                ++i;
            }
    } else {
        const std::u16string_view key = pal::U(lpKeyName);
        const std::u16string_view value = pal::U(lpString);
        const auto ranges = SectionRanges(lines, section);
        Line* existing = nullptr;
        if (!ranges.empty())
            for (size_t i = ranges.front().first; i < ranges.front().second && !existing; ++i)
                if (lines[i].kind == Line::kEntry && EqualNoCase(lines[i].name, key)) existing = &lines[i];
        // Only the existing name's spelling is kept, so "Key = old" set to new becomes "Key=new".
        // An identical line leaves the file unwritten.
        if (existing) {
            const std::u16string text = existing->name + u"=" + std::u16string(value);
            if (existing->text != text) {
                existing->text = text;
                Classify(*existing);
                changed = true;
            }
        } else {
            Line entry(std::u16string(key) + u"=" + std::u16string(value));
            if (ranges.empty()) {
                // A new section goes at the end, after a blank line unless the file is empty or
                // already ends in a blank line.
                if (!lines.empty() && !Trim(lines.back().text).empty()) lines.emplace_back();
                lines.emplace_back(u"[" + std::u16string(section) + u"]");
                lines.push_back(std::move(entry));
            } else {
                // After the section's last entry, before the blank lines that end it.
                size_t at = ranges.front().second;
                while (at > ranges.front().first && lines[at - 1].kind == Line::kOther) --at;
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
            }
            changed = true;
        }
    }
    // When nothing changed the file is not rewritten; for example, deleting a missing key returns
    // TRUE and leaves the file untouched.
    if (!changed) return TRUE;
    return file.Save(path, existed) ? TRUE : FALSE;
}

}  // extern "C"
