#include "framework/service/layer/providers/orvexdal/CharSetConverter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_ErrorOut.h"
#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"

namespace {

constexpr DWORD kIso2022Bits = 0x00020000 | 0x00040000 | 0x00080000 | 0x00100000;
constexpr DWORD kHzBit = 0x08000000;
constexpr UINT kUsAscii = 20127;

// Code pages whose conversion cannot report the default character (lpUsedDefaultChar must be
// null for them): UTF-8, which has none, and the stateful encodings.
bool ReportsDefaultChar(UINT _uiCodePage) {
    switch (_uiCodePage) {
        case 65001:
        case 50220:
        case 50225:
        case 50227:
        case 50229:
        case 52936: return false;
        default: return true;
    }
}

enum class ReadBack {
    kText,     // the bytes read back to the text (look-alikes as the code page writes them)
    kDefault,  // they hold a default character where the text has none
    kOther,    // they read back to something else, or cannot be read
};

// The bytes one UTF-16 unit converts to on its own; empty when the conversion fails or, where
// the code page reports it (_bReports), writes the default character.
std::string UnitBytes(UINT _uiCodePage, char16_t _chUnit, DWORD _dwFlags, bool _bReports) {
    char achOut[16];
    BOOL bUsedDefault = FALSE;
    const int cb = WideCharToMultiByte(_uiCodePage, _dwFlags, pal::W(&_chUnit), 1, achOut, sizeof achOut, nullptr,
                                       _bReports ? &bUsedDefault : nullptr);
    return cb > 0 && !bUsedDefault ? std::string(achOut, static_cast<size_t>(cb)) : std::string();
}

// True when the code page wrote _chSource as the look-alike _chBack: as exactly the bytes of
// _chBack, and (where the code page can tell) only because it lacks _chSource itself.
bool WroteLookAlike(UINT _uiCodePage, char16_t _chSource, char16_t _chBack, bool _bReports) {
    if (_chBack == u'?' || _chBack == u'\uFFFD') return false;  // default characters
    const std::string abSource = UnitBytes(_uiCodePage, _chSource, 0, _bReports);
    if (abSource.empty()) return false;
    if (!_bReports) return abSource == UnitBytes(_uiCodePage, _chBack, 0, false);
    // Its own character would be written under WC_NO_BEST_FIT_CHARS too, and would have to read
    // back as itself.
    if (!UnitBytes(_uiCodePage, _chSource, WC_NO_BEST_FIT_CHARS, true).empty()) return false;
    return abSource == UnitBytes(_uiCodePage, _chBack, WC_NO_BEST_FIT_CHARS, true);
}

// Reads _pBytes, the conversion of _szSource with its terminator, back. Each unit must come back
// as itself or, where the code page wrote a look-alike (a best fit: O for O-macron, a full-width
// katakana for a half-width one in ISO-2022-JP), as the character whose bytes it was given.
// A default character, or a code the code page reads as some other character, fails.
ReadBack ReadsBack(UINT _uiCodePage, const char* _pBytes, int _cbBytes, const std::u16string& _szSource,
                   bool _bReports) {
    // Every character read back takes at least one byte: one pass with room for all.
    std::u16string szBack(static_cast<size_t>(_cbBytes), u'\0');
    const int cchBack = MultiByteToWideChar(_uiCodePage, 0, _pBytes, _cbBytes, pal::W(szBack.data()), _cbBytes);
    if (cchBack <= 0) return ReadBack::kOther;
    szBack.resize(static_cast<size_t>(cchBack));
    const std::u16string szText = _szSource + u'\0';
    if (szBack == szText) return ReadBack::kText;
    if (std::count(szBack.begin(), szBack.end(), u'?') > std::count(szText.begin(), szText.end(), u'?') ||
        std::count(szBack.begin(), szBack.end(), u'\uFFFD') > std::count(szText.begin(), szText.end(), u'\uFFFD'))
        return ReadBack::kDefault;
    if (szBack.size() != szText.size()) return ReadBack::kOther;
    for (size_t i = 0; i < szText.size(); ++i)
        if (szBack[i] != szText[i] && !WroteLookAlike(_uiCodePage, szText[i], szBack[i], _bReports))
            return ReadBack::kOther;
    return ReadBack::kText;
}

// Bytes of output room per UTF-16 unit before asking the platform for the exact size.
constexpr size_t kBytesPerUnit = 4;
constexpr size_t kStackBufferSize = 128;

}  // namespace

UINT CCharSetConverter::CodePageOf(DWORD _dwCharSetBit) {
    const auto* pCharSet = SrvFrwk::PrivacyProvider::FindCharSet(_dwCharSetBit);
    return pCharSet ? pCharSet->codePage : CP_ACP;
}

bool CCharSetConverter::ConvertToMB(DWORD _dwCharSetBit, std::string& _aszOut) const {
    VXLOG_SCOPE(u"CCharSetConverter::ConvertToMB()");
    const UINT uiCodePage = CodePageOf(_dwCharSetBit);
    if (m_szSource.empty()) {
        _aszOut.clear();
        return false;
    }
    if (!WCharToCodepage(uiCodePage, m_szSource, _aszOut)) return false;
    if (_dwCharSetBit & kIso2022Bits)
        Trim_ISO_2022(_aszOut);
    else if (_dwCharSetBit == kHzBit)
        Trim_HZ_GB(_aszOut);
    return true;
}

bool CCharSetConverter::WCharToCodepage(UINT _uiCodePage, const std::u16string& _szSource, std::string& _aszOut) const {
    VXLOG_SCOPE(u"CCharSetConverter::WCharToCodepage()");
    _aszOut.clear();
    if (_uiCodePage == kUsAscii) {
        for (char16_t chUnit : _szSource) {
            if (chUnit > 0x7F) {
                VXLOG(VxCommon::kLogTrace,
                      u"*** CCharSetConverter::WCharToCodepage() - The string contains multi byte "
                      u"charactor. [0x%04x]",
                      static_cast<unsigned>(chUnit));
                return false;
            }
        }
    }
    try {
        // The terminating zero is converted too, so the result always ends in a zero byte.
        const size_t cchSource = _szSource.size() + 1;
        if (cchSource > static_cast<size_t>(INT32_MAX) / kBytesPerUnit) {
            VXLOG(VxCommon::kLogError, u"*** CCharSetConverter::WCharToCodepage() - convert error codepage[%d]",
                  _uiCodePage);
            return false;
        }
        char achStack[kStackBufferSize];
        std::unique_ptr<char[]> pHeap;
        size_t cbBuffer = cchSource * kBytesPerUnit;
        char* pBuffer = achStack;
        if (cbBuffer > kStackBufferSize) {
            pHeap = std::make_unique<char[]>(cbBuffer);
            pBuffer = pHeap.get();
        }
        LPCWSTR pszSource = pal::W(_szSource);
        const bool bReports = ReportsDefaultChar(_uiCodePage);
        BOOL bUsedDefault = FALSE;
        LPBOOL pUsedDefault = bReports ? &bUsedDefault : nullptr;
        int cbWritten = WideCharToMultiByte(_uiCodePage, 0, pszSource, static_cast<int>(cchSource), pBuffer,
                                            static_cast<int>(cbBuffer), nullptr, pUsedDefault);
        DWORD dwError = cbWritten > 0 ? ERROR_SUCCESS : GetLastError();
        if (cbWritten <= 0 && dwError == ERROR_INSUFFICIENT_BUFFER) {
            // Stateful encodings can need more than 4 bytes a unit: ask for the exact size.
            const int cbNeeded = WideCharToMultiByte(_uiCodePage, 0, pszSource, static_cast<int>(cchSource), nullptr, 0,
                                                     nullptr, pUsedDefault);
            if (cbNeeded > 0) {
                cbBuffer = static_cast<size_t>(cbNeeded);
                pHeap = std::make_unique<char[]>(cbBuffer);
                pBuffer = pHeap.get();
                cbWritten = WideCharToMultiByte(_uiCodePage, 0, pszSource, static_cast<int>(cchSource), pBuffer,
                                                static_cast<int>(cbBuffer), nullptr, pUsedDefault);
            }
            dwError = cbWritten > 0 ? ERROR_SUCCESS : GetLastError();
        }
        if (cbWritten <= 0) {
            const HRESULT hr = VxCommon::HResultFromWin32(dwError);
            VXLOG(VxCommon::kLogError,
                  u"*** CCharSetConverter::WCharToCodepage() - convert error HRESULT(0x%08x) "
                  u"codepage[%d]",
                  hr, _uiCodePage);
            return false;
        }
        // A keyword made of default characters would match innocent traffic, and the text cannot
        // travel in a character set that lacks its characters: no keyword in this one. Nor from
        // bytes that the code page reads as another text: they match nothing the text becomes.
        const ReadBack eBack = bReports && bUsedDefault
                                   ? ReadBack::kDefault
                                   : ReadsBack(_uiCodePage, pBuffer, cbWritten, _szSource, bReports);
        if (eBack == ReadBack::kDefault) {
            VXLOG(VxCommon::kLogDetail,
                  u"CCharSetConverter::WCharToCodepage() - codepage[%d] lacks characters of the string; it "
                  u"gives no keyword.",
                  _uiCodePage);
            return false;
        }
        if (eBack == ReadBack::kOther) {
            VXLOG(VxCommon::kLogDetail,
                  u"CCharSetConverter::WCharToCodepage() - codepage[%d] does not read the string back; it "
                  u"gives no keyword.",
                  _uiCodePage);
            return false;
        }
        const void* pZero = std::memchr(pBuffer, 0, static_cast<size_t>(cbWritten));
        const size_t cbText =
            pZero ? static_cast<size_t>(static_cast<const char*>(pZero) - pBuffer) : static_cast<size_t>(cbWritten);
        _aszOut.assign(pBuffer, cbText);
        return true;
    } catch (...) {
        _aszOut.clear();
        VXLOG(VxCommon::kLogError, u"*** CCharSetConverter::WCharToCodepage() - convert error codepage[%d]",
              _uiCodePage);
        return false;
    }
}

void CCharSetConverter::Trim_ISO_2022(std::string& _aszString) {
    VXLOG_SCOPE(u"CCharSetConverter::Trim_ISO_2022()");
    constexpr char kEsc = 0x1B;
    constexpr size_t kSequence = 3;
    if (_aszString.size() < kSequence) {
        VXLOG(VxCommon::kLogError,
              u"*** CCharSetConverter::Trim_ISO_2022() - specified _aszString size [%d] was too "
              u"short.",
              static_cast<int>(_aszString.size()));
        return;
    }
    if (_aszString[0] == kEsc) _aszString.erase(0, kSequence);
    // A 3-to-5-byte string that began with an escape sequence has too little left to end in one.
    const size_t cbLeft = _aszString.size();
    if (cbLeft >= kSequence && _aszString[cbLeft - kSequence] == kEsc) _aszString.erase(cbLeft - kSequence);
}

void CCharSetConverter::Trim_HZ_GB(std::string& _aszString) {
    VXLOG_SCOPE(u"CCharSetConverter::Trim_HZ_GB()");
    if (_aszString.size() < 2) {
        VXLOG(VxCommon::kLogError,
              u"*** CCharSetConverter::Trim_HZ_GB() - specified _aszString size [%d] was too short.",
              static_cast<int>(_aszString.size()));
        return;
    }
    if (_aszString.compare(0, 2, "~{") == 0) _aszString.erase(0, 2);
    const size_t cbLeft = _aszString.size();
    if (cbLeft >= 2 && _aszString.compare(cbLeft - 2, 2, "~}") == 0) _aszString.erase(cbLeft - 2);
}
