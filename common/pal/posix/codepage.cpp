// WideCharToMultiByte and MultiByteToWideChar over ICU converters.
//
// Most code pages are one ICU converter each. Where Windows writes bytes that no ICU
// converter writes, the ICU output is reshaped here:
//  - 932: ICU's table (ibm-943_P15A-2003) keeps IBM's exchange of the control bytes 0x1A,
//    0x1C and 0x7F; Windows maps every ASCII control to itself.
//  - 20932: Windows writes JIS X 0212 characters as two bytes, the row with its high bit and
//    the cell without (0xA2 0x42 for U+00A1), where EUC-JP writes 0x8F row cell.
//  - 20936 and 51949 are cp936 and cp949 limited to GB2312 and KS X 1001.
//  - The stateful code pages are composed from the double-byte code page they carry: 50220
//    from 932 (half-width katakana become their full-width JIS X 0208 forms, as Windows
//    writes them), 50225 from 51949, 50227 and 52936 from GB2312, 50229 from CNS 11643 in
//    EUC form. ICU's own ISO-2022 and HZ converters use other tables (IBM's KS X 1001 with
//    its exchanged controls, GB2312 with U+30FB for the middle dot), so decoding takes the
//    same way back: the shifts and escapes are read here, the characters by the table.
//    The composed forms designate once per line and close every double-byte run
//    ("~{...~}", SO...SI, ESC $ B...ESC ( B), as Windows writes them.
//
// Windows' own tables: where Windows' conversion differs from the ICU table a code page is
// built on, the characters are written and the bytes read from rows of data taken from
// Windows' conversion (codepage_windows.inc): its best fits (without WC_NO_BEST_FIT_CHARS, a
// look-alike for a character the code page lacks: A-macron as 'A', the yen sign as 0x5C in
// Shift_JIS), characters its table has and ICU's lacks or writes otherwise (28597's 1987
// edition with U+02BD/U+02BC at 0xA1/0xA2; 20932's JIS X 0208 minus and wave dash; the Mac's
// private-use area in 10002), characters ICU's table has and Windows' lacks (the euro in
// 28597 and 10002; NEC and IBM extensions in 20932), and bytes Windows reads as other
// characters (0xB7 as the middle dot in 28598; undefined bytes as private-use characters).
//
// ICU converters are not thread-safe, so each thread opens its own on first use and keeps
// them until it ends.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace {

enum class Shape {
    kTable,        // one ICU converter, used as it is
    kIbmControls,  // 932: undo IBM's exchange of 0x1A, 0x1C and 0x7F
    kEucJp0212,    // 20932: JIS X 0212 as row|0x80, cell
    kGb2312,       // 20936: cp936 limited to GB2312
    kKsc5601,      // 51949: cp949 limited to KS X 1001
    kMacBig5,      // 10002: cp950, with 0xFD-0xFF as single bytes
    kIso2022Jp,    // 50220: 932 between ESC $ B and ESC ( B
    kIso2022Kr,    // 50225: 51949 after ESC $ ) C, between SO and SI
    kIso2022Gb,    // 50227: GB2312 between ESC $ ) A, SO ... SI
    kIso2022Cns,   // 50229: CNS 11643 plane 1 (ESC $ ) G, SO ... SI), plane 2 (ESC $ * H, ESC N)
    kHz,           // 52936: GB2312 between "~{" and "~}"
    kUtf8,
};

struct CodePageInfo {
    UINT id;
    const char* encoder;  // ICU converter for UTF-16 -> bytes (null: composed from base)
    const char* decoder;  // ICU converter for bytes -> UTF-16 (null: read back through base)
    Shape shape;
    bool doubleByte;       // a default character may take two bytes
    char16_t wideDefault;  // what an invalid byte sequence becomes
    UINT base;             // the code page whose characters a stateful code page carries
};

// GB2312 for 20936, 50227 and 52936 is cp936's table limited to GB2312's rows: it maps the
// middle dot and the em dash as Windows does (ICU's own GB2312 table has U+30FB and U+2015).
// KS X 1001 for 51949 and 50225 is cp949's table limited to its rows, for the same reason and
// for the euro and registered signs (0xA2E6, 0xA2E7), which ICU's EUC-KR lacks.
// Mac Traditional Chinese (10002) has no ICU converter; Big5 as Windows has it (cp950) gives
// the same bytes for the whole Big5 repertoire. Where the Mac differs (no euro sign; the
// ellipsis, copyright and trade mark as the single bytes 0xFF, 0xFD, 0xFE; its private-use
// area) Windows' rows say so.
constexpr std::array<CodePageInfo, 24> kCodePages{{
    {1252, "windows-1252", "windows-1252", Shape::kTable, false, u'?', 0},
    {20127, "US-ASCII", "US-ASCII", Shape::kTable, false, u'?', 0},
    {28591, "ISO-8859-1", "ISO-8859-1", Shape::kTable, false, u'?', 0},
    {28592, "ISO-8859-2", "ISO-8859-2", Shape::kTable, false, u'?', 0},
    {28593, "ISO-8859-3", "ISO-8859-3", Shape::kTable, false, u'?', 0},
    {28594, "ISO-8859-4", "ISO-8859-4", Shape::kTable, false, u'?', 0},
    {28595, "ISO-8859-5", "ISO-8859-5", Shape::kTable, false, u'?', 0},
    {28596, "ISO-8859-6", "ISO-8859-6", Shape::kTable, false, u'?', 0},
    {28597, "ISO-8859-7", "ISO-8859-7", Shape::kTable, false, u'?', 0},
    // Windows' Hebrew code page is the 1988 edition: 0xAF is the overline, 0xFD/0xFE unused.
    {28598, "ibm-916_P100-1995", "ibm-916_P100-1995", Shape::kTable, false, u'?', 0},
    {28599, "ISO-8859-9", "ISO-8859-9", Shape::kTable, false, u'?', 0},
    {28605, "ISO-8859-15", "ISO-8859-15", Shape::kTable, false, u'?', 0},
    {932, "ibm-943_P15A-2003", "ibm-943_P15A-2003", Shape::kIbmControls, true, u'\u30FB', 0},
    {20932, "EUC-JP", "EUC-JP", Shape::kEucJp0212, true, u'\u30FB', 0},
    {51949, "windows-949-2000", "windows-949-2000", Shape::kKsc5601, true, u'?', 0},
    {10002, "windows-950-2000", "windows-950-2000", Shape::kMacBig5, true, u'?', 0},
    {20936, "windows-936-2000", "windows-936-2000", Shape::kGb2312, true, u'?', 0},
    {50220, nullptr, nullptr, Shape::kIso2022Jp, false, u'\u30FB', 932},
    {50225, nullptr, nullptr, Shape::kIso2022Kr, false, u'?', 51949},
    {50227, nullptr, nullptr, Shape::kIso2022Gb, false, u'?', 20936},
    {50229, "EUC-TW", "ISO-2022-CN-EXT", Shape::kIso2022Cns, false, u'?', 0},
    {52936, nullptr, nullptr, Shape::kHz, false, u'?', 20936},
    {65001, nullptr, nullptr, Shape::kUtf8, false, u'\uFFFD', 0},
    {0, nullptr, nullptr, Shape::kTable, false, 0, 0},  // end
}};
constexpr size_t kCount = kCodePages.size() - 1;

const CodePageInfo* Find(UINT id) {
    for (size_t i = 0; i < kCount; ++i)
        if (kCodePages[i].id == id) return &kCodePages[i];
    return nullptr;
}

UINT AnsiCodePage() {
    static const UINT acp = [] {
        if (const char* env = std::getenv("VXPAL_ANSI_CODEPAGE")) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(env, &end, 10);
            if (end != env && *end == '\0' && value != 0 && value <= 0xFFFF && Find(static_cast<UINT>(value)))
                return static_cast<UINT>(value);
        }
        return 1252u;
    }();
    return acp;
}

const CodePageInfo* Resolve(UINT id) { return Find(id == CP_ACP || id == CP_THREAD_ACP ? AnsiCodePage() : id); }

// Where Windows' table differs from the ICU table a code page is built on. Rows per code page,
// sorted, taken from Windows' own conversion (codepage_windows.inc):
//  - writes: kOwn, a character of Windows' table, written as these bytes under
//    WC_NO_BEST_FIT_CHARS too (ICU lacks it, or writes it otherwise); kFit, a best fit (a
//    look-alike), written only without that flag; kNone, a character Windows' table lacks
//    although ICU's has it: the default character;
//  - reads: bytes Windows writes for a character and reads as another character than ICU does.
enum class Kind : uint8_t { kOwn, kFit, kNone };
constexpr Kind kOwn = Kind::kOwn, kFit = Kind::kFit, kNone = Kind::kNone;
struct Write {
    char16_t ch;
    uint16_t bytes;  // one byte, or lead << 8 | trail
    Kind kind;
};
struct Read {
    uint16_t bytes;
    char16_t ch;
};
struct WindowsTable {
    UINT cp;
    const Write* writes;
    size_t writeCount;
    const Read* reads;
    size_t readCount;
};
#include "common/pal/posix/codepage_windows.inc"

// Best fits of Windows' own 932 conversion that Wine 8's table (the source of the generated
// rows) lacks: the wave dash and the minus sign, common in Japanese addresses, times and phone
// numbers, become the full-width tilde and minus (0x8160, 0x817C). 50220 is built on 932 and
// gets them too. Kept apart so regenerating the table keeps them.
constexpr Write kBeyondWine932[] = {{0x2212, 0x817C, kFit}, {0x301C, 0x8160, kFit}};
constexpr WindowsTable kBeyondWineTables[] = {{932, kBeyondWine932, std::size(kBeyondWine932), nullptr, 0}};

template <size_t N>
const WindowsTable* FindIn(const WindowsTable (&_tables)[N], UINT cp) {
    for (const WindowsTable& table : _tables)
        if (table.cp == cp) return &table;
    return nullptr;
}

const Write* LookUp(const WindowsTable* table, char16_t ch) {
    // Outside the rows' range (plain ASCII, for most tables) without a search.
    if (!table || table->writeCount == 0 || ch < table->writes[0].ch ||
        ch > table->writes[table->writeCount - 1].ch)
        return nullptr;
    const Write* end = table->writes + table->writeCount;
    const Write* it = std::lower_bound(table->writes, end, ch, [](const Write& e, char16_t c) { return e.ch < c; });
    return it != end && it->ch == ch ? it : nullptr;
}
const Read* LookUpRead(const WindowsTable* table, uint16_t bytes) {
    if (!table) return nullptr;
    const Read* end = table->reads + table->readCount;
    const Read* it = std::lower_bound(table->reads, end, bytes, [](const Read& e, uint16_t b) { return e.bytes < b; });
    return it != end && it->bytes == bytes ? it : nullptr;
}

bool IsGb2312Row(uint8_t b) { return (b >= 0xA1 && b <= 0xA9) || (b >= 0xB0 && b <= 0xF7); }
bool IsHigh(uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

// What the conversion needs to know about the running call. Converters live per thread, so
// one record per thread serves every converter of that thread.
struct CallState {
    const char* defaultChar = "?";
    int32_t defaultLength = 1;
    bool usedDefault = false;
};
thread_local CallState t_call;

// Writes the default character once per UTF-16 unit the ICU table lacks.
void Unmappable(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t length, UChar32,
                UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *err = U_ZERO_ERROR;
    t_call.usedDefault = true;
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i)
        ucnv_cbFromUWriteBytes(args, t_call.defaultChar, t_call.defaultLength, 0, err);
}

// Writes the code page's default character for each invalid byte sequence.
void InvalidBytes(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                  UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    const UChar sub = static_cast<const CodePageInfo*>(context)->wideDefault;
    ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

// One thread's converters, opened on first use.
class ThreadConverters {
public:
    ~ThreadConverters() {
        for (auto* c : m_encoders)
            if (c) ucnv_close(c);
        for (auto* c : m_decoders)
            if (c) ucnv_close(c);
    }

    UConverter* Encoder(const CodePageInfo& cp) {
        UConverter*& slot = m_encoders[&cp - kCodePages.data()];
        if (!slot) slot = OpenEncoder(cp);
        return slot;
    }
    UConverter* Decoder(const CodePageInfo& cp) {
        UConverter*& slot = m_decoders[&cp - kCodePages.data()];
        if (!slot) slot = OpenDecoder(cp);
        return slot;
    }

private:
    static UConverter* OpenEncoder(const CodePageInfo& cp) {
        if (!cp.encoder) return nullptr;
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(cp.encoder, &err);
        if (U_FAILURE(err)) return nullptr;
        // ICU's own fallbacks stay off: they are IBM's choices, not Windows' best fit.
        ucnv_setFallback(c, false);
        ucnv_setFromUCallBack(c, Unmappable, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) {
            ucnv_close(c);
            return nullptr;
        }
        return c;
    }
    static UConverter* OpenDecoder(const CodePageInfo& cp) {
        if (!cp.decoder) return nullptr;
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(cp.decoder, &err);  // ISO-2022 names warn of aliases
        return U_FAILURE(err) ? nullptr : c;
    }

    std::array<UConverter*, kCount> m_encoders{};
    std::array<UConverter*, kCount> m_decoders{};
};

ThreadConverters& Converters() {
    thread_local ThreadConverters converters;
    return converters;
}

// Fails the call: sets the last error and returns 0.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

enum class Outcome { kOk, kInvalid, kFailed };

// Runs one ICU converter over the whole text into out. With offsets, offsets[i] is the index
// of the UTF-16 unit that byte i of out came from.
Outcome IcuFromUnicode(UConverter* c, const char16_t* src, int32_t len, std::string& out,
                       std::vector<int32_t>* offsets = nullptr) {
    size_t room = static_cast<size_t>(len) * 4 + 16;
    for (;;) {
        out.resize(room);
        if (offsets) offsets->resize(room);
        ucnv_resetFromUnicode(c);
        char* target = out.data();
        const UChar* source = src;
        UErrorCode err = U_ZERO_ERROR;
        ucnv_fromUnicode(c, &target, out.data() + out.size(), &source, src + len, offsets ? offsets->data() : nullptr,
                         true, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            room *= 2;
            continue;
        }
        if (U_FAILURE(err)) return Outcome::kFailed;
        out.resize(static_cast<size_t>(target - out.data()));
        return Outcome::kOk;
    }
}

void WriteDefault(std::string& out, int units = 1) {
    for (int i = 0; i < units; ++i) out.append(t_call.defaultChar, static_cast<size_t>(t_call.defaultLength));
    t_call.usedDefault = true;
}

// 932: ICU's table sends U+001A to 0x7F, U+001C to 0x1A and U+007F to 0x1C. In Shift_JIS these
// bytes never occur as the second byte of a character, so they can be exchanged in place.
void UndoIbmControls(std::string& s) {
    for (char& ch : s) {
        switch (static_cast<uint8_t>(ch)) {
            case 0x7F: ch = 0x1A; break;
            case 0x1A: ch = 0x1C; break;
            case 0x1C: ch = 0x7F; break;
            default: break;
        }
    }
}
void ApplyIbmControls(std::string& s) {
    for (char& ch : s) {
        switch (static_cast<uint8_t>(ch)) {
            case 0x1A: ch = 0x7F; break;
            case 0x1C: ch = 0x1A; break;
            case 0x7F: ch = 0x1C; break;
            default: break;
        }
    }
}

// 20932: EUC-JP's 0x8F row cell becomes row cell&0x7F; the C1 controls that ICU passes through
// as single bytes are not in Windows' table.
void ToWindowsEucJp(std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (b == 0x8E && i + 1 < s.size()) {
            out.append(s, i, 2);
            i += 2;
        } else if (b == 0x8F && i + 2 < s.size()) {
            out.push_back(s[i + 1]);
            out.push_back(static_cast<char>(static_cast<uint8_t>(s[i + 2]) & 0x7F));
            i += 3;
        } else if (IsHigh(b) && i + 1 < s.size()) {
            out.append(s, i, 2);
            i += 2;
        } else {
            WriteDefault(out);
            i += 1;
        }
    }
    s.swap(out);
}
// The reverse, so that ICU's EUC-JP decoder reads Windows' form.
std::string FromWindowsEucJp(const char* src, size_t len) {
    std::string out;
    out.reserve(len + len / 2);
    for (size_t i = 0; i < len;) {
        const uint8_t b = static_cast<uint8_t>(src[i]);
        const uint8_t t = i + 1 < len ? static_cast<uint8_t>(src[i + 1]) : 0;
        if (IsHigh(b) && t >= 0x21 && t <= 0x7E) {
            out.push_back(static_cast<char>(0x8F));
            out.push_back(static_cast<char>(b));
            out.push_back(static_cast<char>(t | 0x80));
            i += 2;
        } else if ((IsHigh(b) || b == 0x8E) && t >= 0x80) {
            out.append(src + i, 2);
            i += 2;
        } else {
            out.push_back(static_cast<char>(b));
            i += 1;
        }
    }
    return out;
}

// 20936, 51949: the EUC form of the national standard; the extensions of cp936 and cp949
// (lead or trail byte below 0xA1) are not part of it.
void LimitToEucRows(std::string& s, bool (*isLead)(uint8_t)) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        const uint8_t t = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (isLead(b) && IsHigh(t)) {
            out.append(s, i, 2);
            i += 2;
        } else {
            WriteDefault(out);
            i += (t >= 0x40) ? 2 : 1;
        }
    }
    s.swap(out);
}

// JIS X 0208 row and cell (0x21..0x7E each) of a Shift_JIS pair; false outside rows 1-94.
bool ShiftJisToJis(uint8_t lead, uint8_t trail, uint8_t& row, uint8_t& cell) {
    if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEF))) return false;
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
    const int pair = (lead >= 0xE0 ? lead - 0xC1 : lead - 0x81) * 2;
    if (trail >= 0x9F) {
        row = static_cast<uint8_t>(0x22 + pair);
        cell = static_cast<uint8_t>(trail - 0x7E);
    } else {
        row = static_cast<uint8_t>(0x21 + pair);
        cell = static_cast<uint8_t>(trail - (trail >= 0x80 ? 0x20 : 0x1F));
    }
    return true;
}
void JisToShiftJis(uint8_t row, uint8_t cell, std::string& out) {
    const int lead = ((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0);
    const int trail = (row & 1) ? cell + (cell >= 0x60 ? 0x20 : 0x1F) : cell + 0x7E;
    out.push_back(static_cast<char>(lead));
    out.push_back(static_cast<char>(trail));
}

// The full-width JIS X 0208 character (row << 8 | cell) for each half-width katakana of
// Shift_JIS (0xA1..0xDF): the katakana are row 5 in the order of the Unicode block, the
// punctuation and the sound marks are row 1.
uint16_t FullWidthKana(uint8_t b) {
    static constexpr uint8_t kRow5Cell[] = {
        // 0xA6..0xDD: wo, small a i u e o, small ya yu yo, small tsu, (0xB0 prolonged mark),
        // a i u e o, ka ki ku ke ko, sa shi su se so, ta chi tsu te to, na ni nu ne no,
        // ha hi fu he ho, ma mi mu me mo, ya yu yo, ra ri ru re ro, wa, n
        0x72, 0x21, 0x23, 0x25, 0x27, 0x29, 0x63, 0x65, 0x67, 0x43, 0x00, 0x22, 0x24, 0x26,
        0x28, 0x2A, 0x2B, 0x2D, 0x2F, 0x31, 0x33, 0x35, 0x37, 0x39, 0x3B, 0x3D, 0x3F, 0x41,
        0x44, 0x46, 0x48, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x52, 0x55, 0x58, 0x5B, 0x5E,
        0x5F, 0x60, 0x61, 0x62, 0x64, 0x66, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6F, 0x73,
    };
    switch (b) {
        case 0xA1: return 0x2123;  // ideographic full stop
        case 0xA2: return 0x2156;  // left corner bracket
        case 0xA3: return 0x2157;  // right corner bracket
        case 0xA4: return 0x2122;  // ideographic comma
        case 0xA5: return 0x2126;  // middle dot
        case 0xB0: return 0x213C;  // prolonged sound mark
        case 0xDE: return 0x212B;  // voiced sound mark
        case 0xDF: return 0x212C;  // semi-voiced sound mark
        default: return static_cast<uint16_t>(0x2500 | kRow5Cell[b - 0xA6]);
    }
}

// Composes ISO-2022-JP (50220) from Shift_JIS bytes.
void ComposeIso2022Jp(const std::string& sjis, std::string& out) {
    static constexpr char kEsc = 0x1B;
    out.clear();
    bool jis = false;
    auto toAscii = [&] {
        if (jis) out.append({kEsc, '(', 'B'});
        jis = false;
    };
    auto toJis = [&](uint16_t code) {
        if (!jis) out.append({kEsc, '$', 'B'});
        jis = true;
        out.push_back(static_cast<char>(code >> 8));
        out.push_back(static_cast<char>(code & 0xFF));
    };
    for (size_t i = 0; i < sjis.size();) {
        const uint8_t b = static_cast<uint8_t>(sjis[i]);
        const uint8_t t = i + 1 < sjis.size() ? static_cast<uint8_t>(sjis[i + 1]) : 0;
        uint8_t row = 0, cell = 0;
        if (b < 0x80) {
            toAscii();
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (b >= 0xA1 && b <= 0xDF) {
            toJis(FullWidthKana(b));
            i += 1;
        } else if (ShiftJisToJis(b, t, row, cell)) {
            toJis(static_cast<uint16_t>(row << 8 | cell));
            i += 2;
        } else {
            // User-defined and IBM extension rows, and the single bytes 0x80, 0xA0, 0xFD-0xFF.
            toAscii();
            WriteDefault(out);
            i += (b >= 0xF0 && b <= 0xFC && t >= 0x40) ? 2 : 1;
        }
    }
    toAscii();
}

// Composes ISO-2022-KR (50225) from EUC-KR bytes: the header once, SO ... SI around each
// double-byte run.
void ComposeIso2022Kr(const std::string& euc, std::string& out) {
    static constexpr char kSo = 0x0E, kSi = 0x0F, kEsc = 0x1B;
    out.assign({kEsc, '$', ')', 'C'});
    bool shiftedOut = false;
    for (size_t i = 0; i < euc.size();) {
        const uint8_t b = static_cast<uint8_t>(euc[i]);
        const uint8_t t = i + 1 < euc.size() ? static_cast<uint8_t>(euc[i + 1]) : 0;
        if (IsHigh(b) && IsHigh(t)) {
            if (!shiftedOut) out.push_back(kSo);
            shiftedOut = true;
            out.push_back(static_cast<char>(b & 0x7F));
            out.push_back(static_cast<char>(t & 0x7F));
            i += 2;
            continue;
        }
        if (shiftedOut) out.push_back(kSi);
        shiftedOut = false;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            WriteDefault(out);
        }
        i += 1;
    }
    if (shiftedOut) out.push_back(kSi);
}

// Composes ISO-2022-CN (50227 with GB2312, 50229 with CNS 11643) from EUC bytes. offsets
// (from IcuFromUnicode) name the source unit of each byte, so that a character outside the
// designated sets gets one default character per UTF-16 unit.
void ComposeIso2022Cn(const std::string& euc, bool cns, const char16_t* src, const std::vector<int32_t>* offsets,
                      std::string& out) {
    static constexpr char kSo = 0x0E, kSi = 0x0F, kEsc = 0x1B;
    out.clear();
    bool shiftedOut = false, g1Designated = false, g2Designated = false;
    auto toAscii = [&] {
        if (shiftedOut) out.push_back(kSi);
        shiftedOut = false;
    };
    auto plane1 = [&](uint8_t lead, uint8_t trail) {
        if (!g1Designated) {
            out.append({kEsc, '$', ')', cns ? 'G' : 'A'});
            g1Designated = true;
        }
        if (!shiftedOut) out.push_back(kSo);
        shiftedOut = true;
        out.push_back(static_cast<char>(lead & 0x7F));
        out.push_back(static_cast<char>(trail & 0x7F));
    };
    for (size_t i = 0; i < euc.size();) {
        const uint8_t b = static_cast<uint8_t>(euc[i]);
        const uint8_t t = i + 1 < euc.size() ? static_cast<uint8_t>(euc[i + 1]) : 0;
        if (b < 0x80) {
            toAscii();
            out.push_back(static_cast<char>(b));
            // Designations hold for one line only.
            if (b == '\r' || b == '\n') g1Designated = g2Designated = false;
            i += 1;
        } else if (!cns && IsGb2312Row(b) && IsHigh(t)) {
            plane1(b, t);
            i += 2;
        } else if (cns && IsHigh(b) && IsHigh(t)) {
            plane1(b, t);
            i += 2;
        } else if (cns && b == 0x8E && i + 3 < euc.size() && (t == 0xA1 || t == 0xA2) &&
                   IsHigh(static_cast<uint8_t>(euc[i + 2])) && IsHigh(static_cast<uint8_t>(euc[i + 3]))) {
            const uint8_t lead = static_cast<uint8_t>(euc[i + 2]);
            const uint8_t trail = static_cast<uint8_t>(euc[i + 3]);
            if (t == 0xA1) {
                plane1(lead, trail);
            } else {
                if (!g2Designated) {
                    out.append({kEsc, '$', '*', 'H'});
                    g2Designated = true;
                }
                out.append({kEsc, 'N', static_cast<char>(lead & 0x7F), static_cast<char>(trail & 0x7F)});
            }
            i += 4;
        } else {
            // Outside the character sets this code page designates: a plane of CNS 11643
            // beyond 2, or a GBK extension of cp936.
            toAscii();
            const size_t skip = (b == 0x8E) ? 4 : (t >= 0x40 ? 2 : 1);
            const bool pair = offsets && src && U16_IS_LEAD(src[(*offsets)[i]]);
            WriteDefault(out, pair ? 2 : 1);
            i += std::min(skip, euc.size() - i);
        }
    }
    toAscii();
}

// Composes HZ (52936) from EUC-CN bytes: "~{" ... "~}" around each GB2312 run, "~~" for '~'.
void ComposeHz(const std::string& euc, std::string& out) {
    out.clear();
    bool gb = false;
    for (size_t i = 0; i < euc.size();) {
        const uint8_t b = static_cast<uint8_t>(euc[i]);
        const uint8_t t = i + 1 < euc.size() ? static_cast<uint8_t>(euc[i + 1]) : 0;
        if (IsGb2312Row(b) && IsHigh(t)) {
            if (!gb) out.append("~{");
            gb = true;
            out.push_back(static_cast<char>(b & 0x7F));
            out.push_back(static_cast<char>(t & 0x7F));
            i += 2;
            continue;
        }
        if (gb) out.append("~}");
        gb = false;
        if (b < 0x80) {
            if (b == '~') out.push_back('~');
            out.push_back(static_cast<char>(b));
            i += 1;
        } else {
            WriteDefault(out);
            i += (t >= 0x40) ? 2 : 1;
        }
    }
    if (gb) out.append("~}");
}

// A byte that no double-byte table reads: an invalid sequence of a 7-bit stream becomes it,
// so the table's decoder writes the code page's default character there.
constexpr char kInvalidByte = static_cast<char>(0xFF);

bool IsGraphic7(uint8_t b) { return b >= 0x21 && b <= 0x7E; }

// Reads an ISO-2022 stream (50220, 50225, 50227) back into the double-byte code it was
// composed from: Shift_JIS for Japanese, EUC for Korean and Chinese.
std::string FromIso2022(const char* src, size_t len, Shape shape) {
    const bool japanese = shape == Shape::kIso2022Jp;
    enum class Mode { kAscii, kDouble, kKana } mode = Mode::kAscii;
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        const uint8_t b = static_cast<uint8_t>(src[i]);
        if (b == 0x1B) {
            // ESC, intermediates 0x20..0x2F, final 0x30..0x7E.
            size_t j = i + 1;
            while (j < len && static_cast<uint8_t>(src[j]) >= 0x20 && static_cast<uint8_t>(src[j]) <= 0x2F) ++j;
            if (j > i + 1 && j < len && static_cast<uint8_t>(src[j]) >= 0x30 && static_cast<uint8_t>(src[j]) <= 0x7E) {
                const std::string sequence(src + i + 1, j + 1 - (i + 1));
                if (japanese) {
                    if (sequence == "(B" || sequence == "(J")
                        mode = Mode::kAscii;
                    else if (sequence == "$B" || sequence == "$@")
                        mode = Mode::kDouble;
                    else if (sequence == "(I")
                        mode = Mode::kKana;
                    else
                        out.push_back(kInvalidByte);
                }
                // Korean and Chinese designations only say which set SO shifts to.
                i = j + 1;
                continue;
            }
            out.push_back(kInvalidByte);
            i += 1;
            continue;
        }
        if (b == 0x0E || b == 0x0F) {
            // SO/SI: the double-byte set (Korean, Chinese) or half-width katakana (Japanese).
            const Mode shifted = japanese ? Mode::kKana : Mode::kDouble;
            mode = b == 0x0E ? shifted : Mode::kAscii;
            i += 1;
            continue;
        }
        if (b >= 0x80) {
            out.push_back(kInvalidByte);
            i += 1;
            continue;
        }
        if (mode == Mode::kAscii || !IsGraphic7(b)) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (mode == Mode::kKana) {
            out.push_back(b <= 0x5F ? static_cast<char>(b + 0x80) : kInvalidByte);
            i += 1;
        } else if (i + 1 < len && IsGraphic7(static_cast<uint8_t>(src[i + 1]))) {
            const uint8_t t = static_cast<uint8_t>(src[i + 1]);
            if (japanese) {
                JisToShiftJis(b, t, out);
            } else {
                out.push_back(static_cast<char>(b | 0x80));
                out.push_back(static_cast<char>(t | 0x80));
            }
            i += 2;
        } else {
            out.push_back(kInvalidByte);
            i += 1;
        }
    }
    return out;
}

// Reads HZ (52936) back into EUC-CN: "~{" and "~}" switch, "~~" is '~', "~" and a line end
// continue the line.
std::string FromHz(const char* src, size_t len) {
    std::string out;
    out.reserve(len);
    bool gb = false;
    for (size_t i = 0; i < len;) {
        const uint8_t b = static_cast<uint8_t>(src[i]);
        const uint8_t t = i + 1 < len ? static_cast<uint8_t>(src[i + 1]) : 0;
        if (b == '~') {
            if (t == '{' || t == '}') {
                gb = t == '{';
            } else if (t == '~' && !gb) {
                out.push_back('~');
            } else if (t != '\n') {
                out.push_back(kInvalidByte);
                i += 1;
                continue;
            }
            i += 2;
        } else if (b >= 0x80) {
            out.push_back(kInvalidByte);
            i += 1;
        } else if (gb && IsGraphic7(b) && IsGraphic7(t)) {
            out.push_back(static_cast<char>(b | 0x80));
            out.push_back(static_cast<char>(t | 0x80));
            i += 2;
        } else if (gb && IsGraphic7(b)) {
            out.push_back(kInvalidByte);
            i += 1;
        } else {
            out.push_back(static_cast<char>(b));
            i += 1;
        }
    }
    return out;
}

Outcome EncodeUtf8(const char16_t* src, int32_t len, bool strict, std::string& out) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    out.resize(static_cast<size_t>(len) * 3);
    if (strict)
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, src, len, &err);
    else
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, src, len, 0xFFFD, nullptr, &err);
    if (err == U_INVALID_CHAR_FOUND) return Outcome::kInvalid;
    if (U_FAILURE(err)) return Outcome::kFailed;
    out.resize(static_cast<size_t>(n));
    return Outcome::kOk;
}

// Appends ICU's conversion of one run of a table code page, in Windows' form.
Outcome EncodeTableRun(const CodePageInfo& cp, UConverter* c, const char16_t* src, int32_t len, std::string& out) {
    if (len == 0) return Outcome::kOk;
    thread_local std::string run;
    const Outcome r = IcuFromUnicode(c, src, len, run);
    if (r != Outcome::kOk) return r;
    switch (cp.shape) {
        case Shape::kIbmControls: UndoIbmControls(run); break;
        case Shape::kEucJp0212: ToWindowsEucJp(run); break;
        case Shape::kGb2312: LimitToEucRows(run, IsGb2312Row); break;
        case Shape::kKsc5601: LimitToEucRows(run, IsHigh); break;
        default: break;
    }
    out += run;
    return Outcome::kOk;
}

// Appends what Windows writes for a character of its rows.
void WriteRow(const Write& row, bool bestFit, std::string& out) {
    if (row.kind == kNone || (row.kind == kFit && !bestFit)) {
        WriteDefault(out);
    } else if (row.bytes > 0xFF) {
        out.push_back(static_cast<char>(row.bytes >> 8));
        out.push_back(static_cast<char>(row.bytes & 0xFF));
    } else {
        out.push_back(static_cast<char>(row.bytes));
    }
}

// Converts src into out for the code page. kInvalid: an unpaired surrogate under strict UTF-8.
Outcome Encode(const CodePageInfo& cp, const char16_t* src, int32_t len, bool strict, bool bestFit, std::string& out) {
    if (cp.shape == Shape::kUtf8) return EncodeUtf8(src, len, strict, out);
    if (cp.base != 0) {
        // A stateful code page: the base code page's bytes, then the shifts around them.
        thread_local std::string carried;
        const Outcome r = Encode(*Find(cp.base), src, len, false, bestFit, carried);
        if (r != Outcome::kOk) return r;
        switch (cp.shape) {
            case Shape::kIso2022Jp: ComposeIso2022Jp(carried, out); break;
            case Shape::kIso2022Kr: ComposeIso2022Kr(carried, out); break;
            case Shape::kIso2022Gb: ComposeIso2022Cn(carried, false, nullptr, nullptr, out); break;
            default: ComposeHz(carried, out); break;
        }
        return Outcome::kOk;
    }
    UConverter* c = Converters().Encoder(cp);
    if (!c) return Outcome::kFailed;
    if (cp.shape == Shape::kIso2022Cns) {
        thread_local std::string euc;
        thread_local std::vector<int32_t> offsets;
        const Outcome r = IcuFromUnicode(c, src, len, euc, &offsets);
        if (r != Outcome::kOk) return r;
        ComposeIso2022Cn(euc, true, src, &offsets, out);
        return Outcome::kOk;
    }
    // The characters where Windows' table differs are written from its rows; ICU writes the
    // runs between them.
    const WindowsTable* windows = FindIn(kWindowsTables, cp.id);
    const WindowsTable* beyondWine = FindIn(kBeyondWineTables, cp.id);
    out.clear();
    int32_t runStart = 0;
    for (int32_t i = 0; i <= len; ++i) {
        const Write* row = nullptr;
        if (i < len) {
            row = LookUp(windows, src[i]);
            if (!row) row = LookUp(beyondWine, src[i]);
            if (!row) continue;
        }
        const Outcome r = EncodeTableRun(cp, c, src + runStart, i - runStart, out);
        if (r != Outcome::kOk) return r;
        if (row) WriteRow(*row, bestFit, out);
        runStart = i + 1;
    }
    return Outcome::kOk;
}

bool IsStateful(const CodePageInfo& cp) {
    return cp.shape == Shape::kIso2022Jp || cp.shape == Shape::kIso2022Kr || cp.shape == Shape::kIso2022Gb ||
           cp.shape == Shape::kIso2022Cns;
}

Outcome DecodeUtf8(const char* src, int32_t len, bool strict, std::u16string& out) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    out.resize(static_cast<size_t>(len) + 1);
    if (strict)
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &n, src, len, &err);
    else
        u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, src, len, 0xFFFD, nullptr, &err);
    if (err == U_INVALID_CHAR_FOUND) return Outcome::kInvalid;
    if (U_FAILURE(err)) return Outcome::kFailed;
    out.resize(static_cast<size_t>(n));
    return Outcome::kOk;
}

// Replaces each unit that Windows reads otherwise from the bytes it came from. A unit's bytes
// run from its offset to the next unit's; the JIS X 0212 form 0x8F row cell that 20932's bytes
// were reshaped into is looked up as Windows writes it (row, cell without its high bit).
void ApplyReads(const WindowsTable* windows, const char* src, int32_t len, const std::vector<int32_t>& offsets,
                std::u16string& out) {
    if (!windows || windows->readCount == 0) return;
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
        const int32_t begin = offsets[i];
        if (begin < 0 || (i > 0 && offsets[i - 1] == begin)) continue;
        const int32_t end = i + 1 < n ? offsets[i + 1] : len;
        if (end == begin) continue;  // a surrogate pair
        const auto byte = [&](int32_t k) { return static_cast<uint8_t>(src[begin + k]); };
        uint16_t bytes = 0;
        if (end - begin == 1)
            bytes = byte(0);
        else if (end - begin == 2)
            bytes = static_cast<uint16_t>(byte(0) << 8 | byte(1));
        else if (end - begin == 3 && byte(0) == 0x8F)
            bytes = static_cast<uint16_t>(byte(1) << 8 | (byte(2) & 0x7F));
        else
            continue;
        if (const Read* read = LookUpRead(windows, bytes)) out[i] = read->ch;
    }
}

// Converts bytes to UTF-16 with the code page's ICU converter, then reads the bytes Windows
// reads otherwise from its rows.
Outcome IcuToUnicode(const CodePageInfo& cp, UConverter* c, const char* src, int32_t len, bool strict,
                     std::u16string& out) {
    UErrorCode err = U_ZERO_ERROR;
    if (strict)
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    else
        ucnv_setToUCallBack(c, InvalidBytes, &cp, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return Outcome::kFailed;
    // Offsets name the byte each unit came from, so that the units Windows reads otherwise
    // can be replaced.
    thread_local std::vector<int32_t> offsets;
    size_t room = static_cast<size_t>(len) * 2 + 2;
    for (;;) {
        out.resize(room);
        offsets.resize(room);
        ucnv_resetToUnicode(c);
        UChar* target = out.data();
        const char* source = src;
        err = U_ZERO_ERROR;
        ucnv_toUnicode(c, &target, out.data() + out.size(), &source, src + len, offsets.data(), true, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            room *= 2;
            continue;
        }
        if (strict && (err == U_INVALID_CHAR_FOUND || err == U_ILLEGAL_CHAR_FOUND || err == U_TRUNCATED_CHAR_FOUND))
            return Outcome::kInvalid;
        if (U_FAILURE(err)) return Outcome::kFailed;
        out.resize(static_cast<size_t>(target - out.data()));
        break;
    }
    ApplyReads(FindIn(kWindowsTables, cp.id), src, len, offsets, out);
    return Outcome::kOk;
}

// 10002: the Mac's copyright, trade mark and ellipsis are the single bytes 0xFD-0xFF, which
// are lead bytes in cp950: the runs between them are read by the table.
Outcome DecodeMacBig5(const CodePageInfo& cp, UConverter* c, const char* src, int32_t len, bool strict,
                      std::u16string& out) {
    const WindowsTable* windows = FindIn(kWindowsTables, cp.id);
    thread_local std::u16string run;
    out.clear();
    int32_t runStart = 0;
    for (int32_t i = 0; i < len;) {
        const uint8_t b = static_cast<uint8_t>(src[i]);
        if (b >= 0x81 && b <= 0xFC) {
            i += i + 1 < len ? 2 : 1;
            continue;
        }
        if (b < 0xFD) {
            i += 1;
            continue;
        }
        if (i > runStart) {
            const Outcome r = IcuToUnicode(cp, c, src + runStart, i - runStart, strict, run);
            if (r != Outcome::kOk) return r;
            out += run;
        }
        const Read* read = LookUpRead(windows, b);
        if (!read && strict) return Outcome::kInvalid;
        out.push_back(read ? read->ch : cp.wideDefault);
        runStart = ++i;
    }
    if (len > runStart) {
        const Outcome r = IcuToUnicode(cp, c, src + runStart, len - runStart, strict, run);
        if (r != Outcome::kOk) return r;
        out += run;
    }
    return Outcome::kOk;
}

// Converts bytes to UTF-16. kInvalid: an invalid sequence under strict.
Outcome Decode(const CodePageInfo& cp, const char* src, int32_t len, bool strict, std::u16string& out) {
    if (cp.shape == Shape::kUtf8) return DecodeUtf8(src, len, strict, out);
    std::string reshaped;
    if (cp.base != 0) {
        // A stateful code page: read the shifts, then the base code page's table.
        reshaped = cp.shape == Shape::kHz ? FromHz(src, static_cast<size_t>(len))
                                          : FromIso2022(src, static_cast<size_t>(len), cp.shape);
        if (reshaped.empty()) {
            out.clear();
            return Outcome::kOk;
        }
        if (reshaped.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) return Outcome::kFailed;
        return Decode(*Find(cp.base), reshaped.data(), static_cast<int32_t>(reshaped.size()), strict, out);
    }
    UConverter* c = Converters().Decoder(cp);
    if (!c) return Outcome::kFailed;
    if (cp.shape == Shape::kEucJp0212) {
        reshaped = FromWindowsEucJp(src, static_cast<size_t>(len));
    } else if (cp.shape == Shape::kIbmControls) {
        reshaped.assign(src, static_cast<size_t>(len));
        ApplyIbmControls(reshaped);
    }
    if (!reshaped.empty()) {
        src = reshaped.data();
        len = static_cast<int32_t>(reshaped.size());
    }
    if (cp.shape == Shape::kMacBig5) return DecodeMacBig5(cp, c, src, len, strict, out);
    return IcuToUnicode(cp, c, src, len, strict, out);
}

}  // namespace

extern "C" {

UINT WINAPI GetACP(void) { return AnsiCodePage(); }

BOOL WINAPI IsValidCodePage(UINT CodePage) { return CodePage != CP_ACP && Find(CodePage) ? TRUE : FALSE; }

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const CodePageInfo* cp = Resolve(CodePage);
    if (!cp || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER);
    const bool utf8 = cp->shape == Shape::kUtf8;
    DWORD allowed = WC_NO_BEST_FIT_CHARS;
    if (utf8) allowed = WC_ERR_INVALID_CHARS;
    if (IsStateful(*cp)) allowed = 0;
    if (dwFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
    if ((utf8 || IsStateful(*cp) || cp->shape == Shape::kHz) && (lpDefaultChar || lpUsedDefaultChar))
        return Fail(ERROR_INVALID_PARAMETER);

    const char16_t* src = pal::U(lpWideCharStr);
    size_t len = static_cast<size_t>(cchWideChar);
    if (cchWideChar < 0) len = std::char_traits<char16_t>::length(src) + 1;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return Fail(ERROR_INVALID_PARAMETER);

    t_call = CallState{};
    if (lpDefaultChar && lpDefaultChar[0] != '\0') {
        t_call.defaultChar = lpDefaultChar;
        // A double-byte default character is taken whole.
        t_call.defaultLength =
            (cp->doubleByte && static_cast<uint8_t>(lpDefaultChar[0]) >= 0x80 && lpDefaultChar[1] != '\0') ? 2 : 1;
    }
    thread_local std::string out;
    const Outcome r = Encode(*cp, src, static_cast<int32_t>(len), (dwFlags & WC_ERR_INVALID_CHARS) != 0,
                             (dwFlags & WC_NO_BEST_FIT_CHARS) == 0, out);
    if (r == Outcome::kInvalid) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (r == Outcome::kFailed) return Fail(ERROR_INVALID_PARAMETER);
    if (out.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Fail(ERROR_INVALID_PARAMETER);
    if (lpUsedDefaultChar) *lpUsedDefaultChar = t_call.usedDefault ? TRUE : FALSE;
    const int needed = static_cast<int>(out.size());
    if (cbMultiByte == 0) return needed;
    if (needed > cbMultiByte) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return needed;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    const CodePageInfo* cp = Resolve(CodePage);
    if (!cp || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD allowed = MB_PRECOMPOSED | MB_ERR_INVALID_CHARS;
    if (cp->shape == Shape::kUtf8) allowed = MB_ERR_INVALID_CHARS;
    if (IsStateful(*cp)) allowed = 0;
    if (dwFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);

    size_t len = static_cast<size_t>(cbMultiByte);
    if (cbMultiByte < 0) len = std::strlen(lpMultiByteStr) + 1;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) return Fail(ERROR_INVALID_PARAMETER);

    thread_local std::u16string out;
    const Outcome r =
        Decode(*cp, lpMultiByteStr, static_cast<int32_t>(len), (dwFlags & MB_ERR_INVALID_CHARS) != 0, out);
    if (r == Outcome::kInvalid) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (r == Outcome::kFailed) return Fail(ERROR_INVALID_PARAMETER);
    const int needed = static_cast<int>(out.size());
    if (cchWideChar == 0) return needed;
    if (needed > cchWideChar) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(char16_t));
    return needed;
}

}  // extern "C"
