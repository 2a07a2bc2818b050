/*
 * Formats UTF-16 text from a printf-style format and a list of typed arguments. FormatAppend
 * copies literal text, parses each conversion with detail::ParseConversion and passes the next
 * argument to one of four writers, which reject kinds that do not fit; Emit applies width and
 * padding for all of them. FormatV and FormatArgs wrap it, turning a mismatch into
 * ERROR_INVALID_PARAMETER and running out of memory into ERROR_INVALID_HANDLE. The buffer step in
 * g_sizeBufferUnits is shared process-wide and read and written atomically.
 */
#include "common/VxCommon/VxComn_String.h"

#include <atomic>
#include <new>

namespace VxCommon::String {
namespace {

// Relaxed ordering: only the value itself is shared, and no other data is published with it.
std::atomic<size_t> g_sizeBufferUnits{256};

using detail::Conversion;

void Pad(std::u16string& out, size_t count, char16_t fill) { out.append(count, fill); }

// Writes body with the conversion width; prefix (sign, 0x) goes before zero padding.
void Emit(std::u16string& out, const Conversion& conv, std::u16string_view prefix, std::u16string_view body,
          bool zeroPadAllowed) {
    const size_t length = prefix.size() + body.size();
    // Never negative: width 8 with prefix "-" and body "42" gives 5 fill units, while a width
    // below the length gives 0.
    const size_t fill = conv.width > 0 && static_cast<size_t>(conv.width) > length ? conv.width - length : 0;
    if (conv.left) {
        out.append(prefix);
        out.append(body);
        Pad(out, fill, u' ');
    } else if (conv.zero && zeroPadAllowed) {
        out.append(prefix);
        Pad(out, fill, u'0');
        out.append(body);
    } else {
        Pad(out, fill, u' ');
        out.append(prefix);
        out.append(body);
    }
}

std::u16string Digits(uint64_t value, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // 24 units cover the longest case, 22 octal digits of a 64-bit value.
    char16_t buffer[24];
    size_t n = 0;
    // do-while so zero still yields "0"; digits come out least significant first and are reversed
    // below.
    do {
        buffer[n++] = static_cast<char16_t>(digits[value % base]);
        value /= base;
    } while (value);
    std::u16string text;
    text.reserve(n);
    while (n) text += buffer[--n];
    return text;
}

uint64_t AsUnsigned(const FormatArg& a) {
    if (a.kind == FormatArg::Kind::Unsigned) return a.u;
    // The bit pattern of a signed value in its own width, as printf's %x and %u show it.
    const unsigned bits = a.bytes * 8u;
    const uint64_t pattern = static_cast<uint64_t>(a.i);
    // A 16-bit -1 becomes 0xFFFF rather than 64 set bits; the guard avoids a shift by 64, which is
    // undefined.
    return bits >= 64 ? pattern : pattern & ((uint64_t{1} << bits) - 1);
}

// The argument as Windows' printf reads it for a conversion of `bits` bits: the value
// (sign-extended when signed) cut to that width, as the caller's argument slot would hold it.
uint64_t AtWidth(const FormatArg& a, unsigned bits) {
    // Signed values are sign-extended first, so %lld of an int -1 prints -1, while %d of
    // 0x1FFFFFFFF keeps 0xFFFFFFFF and prints -1.
    const uint64_t pattern = a.kind == FormatArg::Kind::Signed ? static_cast<uint64_t>(a.i) : a.u;
    return bits >= 64 ? pattern : pattern & ((uint64_t{1} << bits) - 1);
}

bool FormatInteger(std::u16string& out, const Conversion& conv, const FormatArg& a) {
    if (a.kind != FormatArg::Kind::Signed && a.kind != FormatArg::Kind::Unsigned) return false;
    std::u16string prefix;
    std::u16string body;
    const uint64_t value = AtWidth(a, conv.bits);
    switch (conv.conversion) {
        case u'd':
        case u'i': {
            const uint64_t signBit = uint64_t{1} << (conv.bits - 1);
            const bool negative = (value & signBit) != 0;
            // Two's complement magnitude at the conversion's width.
            const uint64_t magnitude = negative ? ((~value + 1) & (signBit | (signBit - 1))) : value;
            body = Digits(magnitude, 10, false);
            if (negative)
                prefix = u"-";
            else if (conv.plus)
                prefix = u"+";
            else if (conv.space)
                prefix = u" ";
            break;
        }
        case u'u': body = Digits(value, 10, false); break;
        case u'o':
            body = Digits(value, 8, false);
            // No extra 0 when the digits are just "0", which already starts with a zero.
            if (conv.alternate && body != u"0") prefix = u"0";
            break;
        case u'x':
        case u'X': {
            body = Digits(value, 16, conv.conversion == u'X');
            // No 0x prefix for zero, as printf does.
            if (conv.alternate && value != 0) prefix = conv.conversion == u'X' ? u"0X" : u"0x";
            break;
        }
        default: return false;
    }
    if (conv.precision >= 0) {
        // Precision 0 prints nothing for zero; otherwise it is a minimum digit count, so %.5d of
        // 42 gives 00042.
        if (conv.precision == 0 && body == u"0") body.clear();
        if (body.size() < static_cast<size_t>(conv.precision)) body.insert(0, conv.precision - body.size(), u'0');
    }
    // Zero padding only without a precision, since printf ignores the 0 flag when one is given.
    Emit(out, conv, prefix, body, conv.precision < 0);
    return true;
}

// Units of a string argument to write: its length (or up to its terminator), at most limit.
template <class Char>
size_t UnitsToWrite(const Char* s, size_t length, size_t limit) {
    // A known length is used as is, without looking for a terminator, so zeros inside a
    // std::string are written too.
    if (length != FormatArg::npos) return length < limit ? length : limit;
    size_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

bool FormatString(std::u16string& out, const Conversion& conv, const FormatArg& a) {
    if (a.kind != FormatArg::Kind::Wide && a.kind != FormatArg::Kind::Narrow) return false;
    const size_t limit = conv.precision >= 0 ? static_cast<size_t>(conv.precision) : FormatArg::npos;
    std::u16string body;
    // A null string prints (null) instead of failing.
    if (!a.p) {
        body = u"(null)";
    } else if (a.kind == FormatArg::Kind::Wide) {
        const auto* s = static_cast<const char16_t*>(a.p);
        body.assign(s, UnitsToWrite(s, a.length, limit));
    } else {
        // Narrow arguments are widened byte by byte (Latin-1); the texts logged this way are
        // ASCII (URLs, file names, header values).
        const auto* s = static_cast<const char*>(a.p);
        const size_t n = UnitsToWrite(s, a.length, limit);
        body.reserve(n);
        for (size_t k = 0; k < n; ++k) body += static_cast<char16_t>(static_cast<unsigned char>(s[k]));
    }
    Emit(out, conv, u"", body, false);
    return true;
}

bool FormatPointer(std::u16string& out, const Conversion& conv, const FormatArg& a) {
    uint64_t value;
    if (a.kind == FormatArg::Kind::Pointer)
        value = reinterpret_cast<uintptr_t>(a.p);
    else if (a.kind == FormatArg::Kind::Signed || a.kind == FormatArg::Kind::Unsigned)
        value = AsUnsigned(a);
    else
        return false;
    std::u16string body = Digits(value, 16, true);
    // Zero-padded to two digits per pointer byte; with 8-byte pointers, 0x1A00 prints
    // 0000000000001A00.
    body.insert(0, sizeof(void*) * 2 - std::min(body.size(), sizeof(void*) * 2), u'0');
    Emit(out, conv, u"", body, false);
    return true;
}

bool FormatChar(std::u16string& out, const Conversion& conv, const FormatArg& a) {
    if (a.kind != FormatArg::Kind::Signed && a.kind != FormatArg::Kind::Unsigned) return false;
    // Only the low 16 bits are kept, as one UTF-16 unit.
    const char16_t c = static_cast<char16_t>(AsUnsigned(a));
    Emit(out, conv, u"", std::u16string_view(&c, 1), false);
    return true;
}

}  // namespace

bool FormatAppend(std::u16string& _szOut, const char16_t* _pszFormat, const ArgList& _vArgs) {
    if (!_pszFormat) return false;
    size_t next = 0;
    const char16_t* f = _pszFormat;
    while (*f) {
        const char16_t* literal = f;
        while (*f && *f != u'%') ++f;
        _szOut.append(literal, f - literal);
        if (!*f) break;
        ++f;  // '%'
        // %% writes one % and uses no argument.
        if (*f == u'%') {
            _szOut += u'%';
            ++f;
            continue;
        }
        Conversion conv;
        f = detail::ParseConversion(f, conv);
        // A format that ends inside a conversion or asks for more arguments than given fails, and
        // what was written so far stays in _szOut.
        if (!conv.conversion || next >= _vArgs.count) return false;
        const FormatArg& a = _vArgs.args[next++];
        bool ok;
        switch (conv.conversion) {
            case u'd':
            case u'i':
            case u'u':
            case u'o':
            case u'x':
            case u'X': ok = FormatInteger(_szOut, conv, a); break;
            case u's':
            case u'S': ok = FormatString(_szOut, conv, a); break;
            case u'c':
            case u'C': ok = FormatChar(_szOut, conv, a); break;
            case u'p': ok = FormatPointer(_szOut, conv, a); break;
            default: ok = false;
        }
        if (!ok) return false;
    }
    // Arguments left over also count as a mismatch.
    return next == _vArgs.count;
}

size_t GetFormatBufferUnits() { return g_sizeBufferUnits.load(std::memory_order_relaxed); }
void SetFormatBufferUnits(size_t _units) {
    // Zero is ignored, so FormatV's growth step is never 0 and a retry always gets a larger
    // buffer.
    if (_units) g_sizeBufferUnits.store(_units, std::memory_order_relaxed);
}

bool FormatV(std::u16string& _szOut, size_t& _sizeBuffer, const char16_t* _pszFormat, const ArgList& _vArgs) {
    _szOut.clear();
    try {
        std::u16string text;
        text.reserve(_sizeBuffer);
        if (!FormatAppend(text, _pszFormat, _vArgs)) VX_THROW(Exception, ERROR_INVALID_PARAMETER);
        // With _sizeBuffer 256, a 256-unit text needs 257 and fails; the caller retries with 512
        // at the default step.
        if (text.size() + 1 > _sizeBuffer) {  // the buffer also holds the terminator
            _sizeBuffer += GetFormatBufferUnits();
            return false;
        }
        _szOut = std::move(text);
        return true;
    } catch (const std::bad_alloc&) {
        // The mismatch Exception thrown inside the try is not a bad_alloc, so it passes this
        // handler unchanged.
        VX_THROW(Exception, ERROR_INVALID_HANDLE);
    }
}

bool FormatArgs(std::u16string& _szOut, const char16_t* _pszFormat, const ArgList& _vArgs) {
    _szOut.clear();
    try {
        // One pass: the text grows as it is written, so a long text costs one formatting.
        _szOut.reserve(GetFormatBufferUnits());
        if (!FormatAppend(_szOut, _pszFormat, _vArgs)) {
            // Cleared so a failure never leaves partial text, unlike a bare FormatAppend.
            _szOut.clear();
            VX_THROW(Exception, ERROR_INVALID_PARAMETER);
        }
        return true;
    } catch (const std::bad_alloc&) {
        _szOut.clear();
        VX_THROW(Exception, ERROR_INVALID_HANDLE);
    }
}

}  // namespace VxCommon::String
