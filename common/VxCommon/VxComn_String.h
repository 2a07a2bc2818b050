// Type-safe printf-style formatting into UTF-16 strings.
//
// The format texts are the platform's wide printf texts ("%s", "[0x%08x]", "%02d/%02d" ...).
// Arguments are taken with their real types: "%s" and "%S" accept wide and narrow strings
// alike, and a literal format whose conversions do not match the arguments does not compile.
// Integers print as Windows' printf prints them: at the width the conversion names ("%d" and
// "%ld" 32 bits, "%hd" 16, "%hhd" 8, "%lld", "%I64d" 64, "%zd" and "%Id" the size of size_t),
// so "%d" of 0xFFFFFFFF prints -1 and "%d" of a 64-bit value its low 32 bits, signed. Formats chosen at run time are
// checked when used and fail with ERROR_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/VxCommon/VxComn_Exception.h"

namespace VxCommon::String {

class Exception : public VxCommon::Exception::SourceBase {
public:
    using SourceBase::SourceBase;
};

// One argument as the formatter sees it.
struct FormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Wide, Narrow, Pointer };
    Kind kind;
    uint8_t bytes;  // integers: size of the original type
    size_t length;  // strings: length in units, or npos when zero-terminated
    union {
        int64_t i;
        uint64_t u;
        const void* p;
    };
    static constexpr size_t npos = static_cast<size_t>(-1);
};

// The arguments of one format call ("argument list" of FormatV).
struct ArgList {
    const FormatArg* args = nullptr;
    size_t count = 0;
};

namespace detail {

enum class Category { Integer, String, Pointer, Unsupported };

template <class T>
consteval Category CategoryOf() {
    using D = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
        return Category::Integer;
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*> ||
                         std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                         std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view> ||
                         std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        return Category::String;
    } else if constexpr ((std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*> ||
                          std::is_same_v<D, std::wstring>)) {
        return sizeof(wchar_t) == 2 ? Category::String : Category::Unsupported;
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        return Category::Pointer;
    } else {
        return Category::Unsupported;
    }
}

// Reached only in constant evaluation of a format that does not match its arguments: the
// call to a non-constexpr function is what makes the build fail at the call site.
void FormatDoesNotMatchItsArguments();

constexpr bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One conversion of a format text: flags, width, precision, the integer width its length
// modifier names (int, and long, are 32 bits as on Windows) and the conversion character.
struct Conversion {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;
    unsigned bits = 32;
    char16_t conversion = 0;  // 0: the format ended inside the conversion
};

// Parses the conversion that starts after a '%' (not "%%") at f into _conv; returns the text
// after it. The one parser of both the compile-time check and the formatter.
constexpr const char16_t* ParseConversion(const char16_t* f, Conversion& _conv) {
    for (;; ++f) {
        if (*f == u'-')
            _conv.left = true;
        else if (*f == u'+')
            _conv.plus = true;
        else if (*f == u' ')
            _conv.space = true;
        else if (*f == u'#')
            _conv.alternate = true;
        else if (*f == u'0')
            _conv.zero = true;
        else
            break;
    }
    while (IsDigit(*f)) _conv.width = _conv.width * 10 + (*f++ - u'0');
    if (*f == u'.') {
        ++f;
        _conv.precision = 0;
        while (IsDigit(*f)) _conv.precision = _conv.precision * 10 + (*f++ - u'0');
    }
    for (char16_t previous = 0;
         *f == u'h' || *f == u'l' || *f == u'z' || *f == u'j' || *f == u't' || *f == u'L' || *f == u'w';
         previous = *f++) {
        if (*f == u'h') _conv.bits = previous == u'h' ? 8 : 16;
        if (*f == u'l') _conv.bits = previous == u'l' ? 64 : 32;
        if (*f == u'z' || *f == u'j' || *f == u't') _conv.bits = sizeof(size_t) * 8;
        if (*f == u'L') _conv.bits = 64;
    }
    if (*f == u'I') {
        ++f;
        unsigned digits = 0;
        while (IsDigit(*f)) digits = digits * 10 + (*f++ - u'0');
        _conv.bits = digits == 32 || digits == 64 ? digits : sizeof(size_t) * 8;
    }
    _conv.conversion = *f;
    return _conv.conversion ? f + 1 : f;
}

// Whether an argument of _have may stand for _conversion.
constexpr bool Accepts(char16_t _conversion, Category _have) {
    switch (_conversion) {
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o':
        case u'c':
        case u'C': return _have == Category::Integer;
        case u's':
        case u'S': return _have == Category::String;
        case u'p': return _have == Category::Pointer || _have == Category::Integer;
        default: return false;
    }
}

consteval void CheckFormat(const char16_t* f, std::initializer_list<Category> categories) {
    const Category* next = categories.begin();
    while (*f) {
        if (*f++ != u'%') continue;
        if (*f == u'%') {
            ++f;
            continue;
        }
        Conversion conv;
        f = ParseConversion(f, conv);
        if (!conv.conversion || next == categories.end()) FormatDoesNotMatchItsArguments();
        if (!Accepts(conv.conversion, *next++)) FormatDoesNotMatchItsArguments();
    }
    if (next != categories.end()) FormatDoesNotMatchItsArguments();
}

}  // namespace detail

// A format text checked at compile time against the argument types A...
template <class... A>
struct FormatText {
    const char16_t* text;
    consteval FormatText(const char16_t* _pszFormat) : text(_pszFormat) {
        detail::CheckFormat(_pszFormat, {detail::CategoryOf<A>()...});
    }
};
template <class... A>
using CheckedFormat = FormatText<std::type_identity_t<A>...>;

template <class T>
FormatArg MakeFormatArg(const T& _value) {
    using D = std::remove_cv_t<std::decay_t<T>>;
    static_assert(detail::CategoryOf<T>() != detail::Category::Unsupported, "type cannot be formatted");
    FormatArg a{};
    a.length = FormatArg::npos;
    if constexpr (std::is_enum_v<D>) {
        return MakeFormatArg(static_cast<std::underlying_type_t<D>>(_value));
    } else if constexpr (std::is_integral_v<D>) {
        a.bytes = sizeof(D);
        if constexpr (std::is_signed_v<D>) {
            a.kind = FormatArg::Kind::Signed;
            a.i = static_cast<int64_t>(_value);
        } else {
            a.kind = FormatArg::Kind::Unsigned;
            a.u = static_cast<uint64_t>(_value);
        }
    } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
        a.kind = FormatArg::Kind::Wide;
        a.p = _value.data();
        a.length = _value.size();
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        a.kind = FormatArg::Kind::Narrow;
        a.p = _value.data();
        a.length = _value.size();
    } else if constexpr (std::is_same_v<D, std::wstring>) {
        a.kind = FormatArg::Kind::Wide;
        a.p = _value.data();
        a.length = _value.size();
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*> ||
                         std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
        a.kind = FormatArg::Kind::Wide;
        a.p = _value;
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        a.kind = FormatArg::Kind::Narrow;
        a.p = _value;
    } else {
        a.kind = FormatArg::Kind::Pointer;
        a.p = reinterpret_cast<const void*>(_value);
    }
    return a;
}

// Appends the formatted text to _szOut. False when the format does not match the arguments
// (_szOut then holds what was formatted before the mismatch). Throws std::bad_alloc.
bool FormatAppend(std::u16string& _szOut, const char16_t* _pszFormat, const ArgList& _vArgs);

// Buffer size in UTF-16 units that formatting starts with and grows by (process-wide).
size_t GetFormatBufferUnits();
void SetFormatBufferUnits(size_t _units);

// Formats once into a buffer of _sizeBuffer units. True when the text fits (it is assigned to
// _szOut); otherwise _szOut is empty, _sizeBuffer grows by the buffer step and the result is
// false. Throws Exception 6 when memory runs out, 87 for a format that does not match.
bool FormatV(std::u16string& _szOut, size_t& _sizeBuffer, const char16_t* _pszFormat, const ArgList& _vArgs);

// Formats the whole text into _szOut in one pass, starting with a buffer of the process-wide
// size; returns true. Throws Exception 6 when memory runs out, 87 for a format that does not
// match.
bool FormatArgs(std::u16string& _szOut, const char16_t* _pszFormat, const ArgList& _vArgs);

template <class... A>
bool Format(std::u16string& _szOut, CheckedFormat<A...> _format, const A&... _args) {
    const FormatArg args[sizeof...(A) + 1] = {MakeFormatArg(_args)..., FormatArg{}};
    return FormatArgs(_szOut, _format.text, ArgList{args, sizeof...(A)});
}

}  // namespace VxCommon::String
