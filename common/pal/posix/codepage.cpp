// WideCharToMultiByte and MultiByteToWideChar over ICU converters.
//
// Most code pages are one ICU converter each. Where Windows writes bytes that no ICU
// converter writes, the ICU output is reshaped here:
//  - 932: ICU's table (ibm-943_P15A-2003) keeps IBM's exchange of the control bytes 0x1A,
//    0x1C and 0x7F; Windows maps every ASCII control to itself.
//  - 20932: Windows writes JIS X 0212 characters as two bytes, the row with its high bit and
//    the cell without (0xA2 0x42 for U+00A1), where EUC-JP writes 0x8F row cell.
//  - 50227, 50229 and 52936 are composed from a plain double-byte converter (GB2312 or
//    CNS 11643 in EUC form): ICU's ISO-2022-CN prefers GB2312 even for the traditional code
//    page and may fall back to CNS in the simplified one, and ICU's HZ leaves the last "~}"
//    out and wraps leading ASCII in "~}". The composed forms designate once per line and
//    close every double-byte run ("~{...~}", SO...SI), as Windows writes them.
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

#include "common/pal/win32api.h"

namespace {

enum class Shape {
    kTable,        // one ICU converter, used as it is
    kIbmControls,  // 932: undo IBM's exchange of 0x1A, 0x1C and 0x7F
    kEucJp0212,    // 20932: JIS X 0212 as row|0x80, cell
    kStateful,     // 50220, 50225: ICU's ISO-2022 converter
    kGb2312,       // 20936: cp936 limited to GB2312
    kIso2022Gb,    // 50227: GB2312 between ESC $ ) A, SO ... SI
    kIso2022Cns,   // 50229: CNS 11643 plane 1 (ESC $ ) G, SO ... SI), plane 2 (ESC $ * H, ESC N)
    kHz,           // 52936: GB2312 between "~{" and "~}"
    kUtf8,
};

struct CodePageInfo {
    UINT id;
    const char* encoder;  // ICU converter for UTF-16 -> bytes
    const char* decoder;  // ICU converter for bytes -> UTF-16
    Shape shape;
    bool doubleByte;       // a default character may take two bytes
    char16_t wideDefault;  // what an invalid byte sequence becomes
};

// GB2312 for 20936, 50227 and 52936 is cp936's table limited to GB2312's rows: it maps the
// middle dot and the em dash as Windows does (ICU's own GB2312 table has U+30FB and U+2015).
// Mac Traditional Chinese (10002) has no ICU converter; Big5 as Windows has it (cp950) gives
// the same bytes for the whole Big5 repertoire. It differs only in the euro sign (Big5
// 0xA3E1, '?' on the Mac), in the ellipsis (0xA14B, the Mac's single byte 0xFF), in the
// Mac's single bytes 0xFD (copyright) and 0xFE (trade mark), which Big5 lacks, and in the
// private-use area.
constexpr std::array<CodePageInfo, 24> kCodePages{{
    {1252, "windows-1252", "windows-1252", Shape::kTable, false, u'?'},
    {20127, "US-ASCII", "US-ASCII", Shape::kTable, false, u'?'},
    {28591, "ISO-8859-1", "ISO-8859-1", Shape::kTable, false, u'?'},
    {28592, "ISO-8859-2", "ISO-8859-2", Shape::kTable, false, u'?'},
    {28593, "ISO-8859-3", "ISO-8859-3", Shape::kTable, false, u'?'},
    {28594, "ISO-8859-4", "ISO-8859-4", Shape::kTable, false, u'?'},
    {28595, "ISO-8859-5", "ISO-8859-5", Shape::kTable, false, u'?'},
    {28596, "ISO-8859-6", "ISO-8859-6", Shape::kTable, false, u'?'},
    {28597, "ISO-8859-7", "ISO-8859-7", Shape::kTable, false, u'?'},
    // Windows' Hebrew code page is the 1988 edition: 0xAF is the overline, 0xFD/0xFE unused.
    {28598, "ibm-916_P100-1995", "ibm-916_P100-1995", Shape::kTable, false, u'?'},
    {28599, "ISO-8859-9", "ISO-8859-9", Shape::kTable, false, u'?'},
    {28605, "ISO-8859-15", "ISO-8859-15", Shape::kTable, false, u'?'},
    {932, "ibm-943_P15A-2003", "ibm-943_P15A-2003", Shape::kIbmControls, true, u'\u30FB'},
    {20932, "EUC-JP", "EUC-JP", Shape::kEucJp0212, true, u'\u30FB'},
    {51949, "EUC-KR", "EUC-KR", Shape::kTable, true, u'?'},
    {10002, "windows-950-2000", "windows-950-2000", Shape::kTable, true, u'?'},
    {20936, "windows-936-2000", "windows-936-2000", Shape::kGb2312, true, u'?'},
    {50220, "ISO-2022-JP", "ISO-2022-JP", Shape::kStateful, false, u'\u30FB'},
    {50225, "ISO-2022-KR", "ISO-2022-KR", Shape::kStateful, false, u'?'},
    {50227, "windows-936-2000", "ISO-2022-CN-EXT", Shape::kIso2022Gb, false, u'?'},
    {50229, "EUC-TW", "ISO-2022-CN-EXT", Shape::kIso2022Cns, false, u'?'},
    {52936, "windows-936-2000", "HZ", Shape::kHz, false, u'?'},
    {65001, nullptr, nullptr, Shape::kUtf8, false, u'\uFFFD'},
    {0, nullptr, nullptr, Shape::kTable, false, 0},  // end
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

const CodePageInfo* Resolve(UINT id) { return Find(id == CP_ACP ? AnsiCodePage() : id); }

bool IsGb2312Row(uint8_t b) { return (b >= 0xA1 && b <= 0xA9) || (b >= 0xB0 && b <= 0xF7); }
bool IsHigh(uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

// What the from-Unicode callback needs to know about the running call. Converters live per
// thread, so one record per thread serves every converter of that thread.
struct CallState {
    const char* defaultChar = "?";
    int32_t defaultLength = 1;
    bool usedDefault = false;
};
thread_local CallState t_call;

// Writes the default character once per UTF-16 unit that could not be converted.
void UnmappableTable(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t length, UChar32,
                     UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *err = U_ZERO_ERROR;
    t_call.usedDefault = true;
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i)
        ucnv_cbFromUWriteBytes(args, t_call.defaultChar, t_call.defaultLength, 0, err);
}

// The same for the ISO-2022 converters, which must return to ASCII before the '?'.
void UnmappableStateful(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t length, UChar32,
                        UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    t_call.usedDefault = true;
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i) ucnv_cbFromUWriteSub(args, 0, err);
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
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(cp.encoder, &err);  // ISO-2022 names warn of aliases
        if (U_FAILURE(err)) return nullptr;
        if (cp.shape == Shape::kStateful) {
            ucnv_setSubstChars(c, "?", 1, &err);
            ucnv_setFromUCallBack(c, UnmappableStateful, nullptr, nullptr, nullptr, &err);
        } else {
            ucnv_setFromUCallBack(c, UnmappableTable, nullptr, nullptr, nullptr, &err);
        }
        if (U_FAILURE(err)) {
            ucnv_close(c);
            return nullptr;
        }
        return c;
    }
    static UConverter* OpenDecoder(const CodePageInfo& cp) {
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(cp.decoder, &err);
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

// Runs one ICU converter over the whole text into out, growing out when it is too small.
Outcome IcuFromUnicode(UConverter* c, const char16_t* src, int32_t len, std::string& out) {
    out.resize(static_cast<size_t>(len) * 4 + 16);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        err = U_ZERO_ERROR;
        n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    }
    if (U_FAILURE(err)) return Outcome::kFailed;
    out.resize(static_cast<size_t>(n));
    return Outcome::kOk;
}

void WriteDefault(std::string& out) {
    out.append(t_call.defaultChar, static_cast<size_t>(t_call.defaultLength));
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

// Composes ISO-2022-CN (50227 with GB2312, 50229 with CNS 11643) from EUC bytes.
void ComposeIso2022Cn(const std::string& euc, bool cns, std::string& out) {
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
            WriteDefault(out);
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

// 20936: plain GB2312 in EUC form; cp936's extensions are not part of it.
void LimitToGb2312(std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        const uint8_t t = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (IsGb2312Row(b) && IsHigh(t)) {
            out.append(s, i, 2);
            i += 2;
        } else {
            WriteDefault(out);
            i += (t >= 0x40) ? 2 : 1;
        }
    }
    s.swap(out);
}

// Converts src into out for the code page. kInvalid: an unpaired surrogate under strict UTF-8.
Outcome Encode(const CodePageInfo& cp, const char16_t* src, int32_t len, bool strict, std::string& out) {
    if (cp.shape == Shape::kUtf8) {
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
    UConverter* c = Converters().Encoder(cp);
    if (!c) return Outcome::kFailed;
    switch (cp.shape) {
        case Shape::kIso2022Gb:
        case Shape::kIso2022Cns:
        case Shape::kHz: {
            thread_local std::string euc;
            const Outcome r = IcuFromUnicode(c, src, len, euc);
            if (r != Outcome::kOk) return r;
            if (cp.shape == Shape::kHz) {
                ComposeHz(euc, out);
            } else {
                ComposeIso2022Cn(euc, cp.shape == Shape::kIso2022Cns, out);
            }
            return Outcome::kOk;
        }
        default: break;
    }
    const Outcome r = IcuFromUnicode(c, src, len, out);
    if (r != Outcome::kOk) return r;
    if (cp.shape == Shape::kIbmControls) UndoIbmControls(out);
    if (cp.shape == Shape::kEucJp0212) ToWindowsEucJp(out);
    if (cp.shape == Shape::kGb2312) LimitToGb2312(out);
    return Outcome::kOk;
}

bool IsStateful(const CodePageInfo& cp) {
    return cp.shape == Shape::kStateful || cp.shape == Shape::kIso2022Gb || cp.shape == Shape::kIso2022Cns;
}

// Converts bytes to UTF-16. kInvalid: an invalid sequence under strict.
Outcome Decode(const CodePageInfo& cp, const char* src, int32_t len, bool strict, std::u16string& out) {
    if (cp.shape == Shape::kUtf8) {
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
    UConverter* c = Converters().Decoder(cp);
    if (!c) return Outcome::kFailed;
    std::string reshaped;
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
    UErrorCode err = U_ZERO_ERROR;
    if (strict)
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    else
        ucnv_setToUCallBack(c, InvalidBytes, &cp, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return Outcome::kFailed;
    out.resize(static_cast<size_t>(len) + 1);
    int32_t n = ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        err = U_ZERO_ERROR;
        n = ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), src, len, &err);
    }
    if (strict && (err == U_INVALID_CHAR_FOUND || err == U_ILLEGAL_CHAR_FOUND || err == U_TRUNCATED_CHAR_FOUND))
        return Outcome::kInvalid;
    if (U_FAILURE(err)) return Outcome::kFailed;
    out.resize(static_cast<size_t>(n));
    return Outcome::kOk;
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
    const Outcome r = Encode(*cp, src, static_cast<int32_t>(len), (dwFlags & WC_ERR_INVALID_CHARS) != 0, out);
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
