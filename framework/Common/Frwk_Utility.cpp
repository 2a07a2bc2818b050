/*
 * Reads the installed folder from the registry, turns a folder string into an absolute library
 * folder, and reinterprets byte arrays as UTF-16 text. GetLibraryFolder falls back to this
 * module's own folder for a relative or empty value, such as GetInstalledFolder returns when the
 * registry read fails.
 */
#include "framework/Common/Frwk_Utility.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "common/pal/module_path.h"

namespace Frwk::Utility {

std::u16string ByteArrayToWString(const VxCommon::ByteArray& _cByteArray) {
    const size_t size = _cByteArray.GetSizeOfArray();
    const size_t units = size / 2;
    // One extra zero-initialised unit keeps the buffer terminated; with 5 bytes, units is 2 and
    // the fifth byte is never copied.
    std::unique_ptr<char16_t[]> pwszString(new (std::nothrow) char16_t[units + 1]());
    if (!pwszString) {
        VXLOG(VxCommon::kLogError, u"*** Frwk::Utility::ByteArrayToWString() - pwszString was invalid.");
        return {};
    }
    if (units) std::memcpy(pwszString.get(), _cByteArray.GetData(), units * 2);
    return std::u16string(pwszString.get(), units);
}

std::u16string GetInstalledFolder() {
    VXLOG_SCOPE(u"Frwk::Utility::GetInstalledFolder()");
    using namespace VxCommon::Storage;
    std::unique_ptr<Registry> pStorage(new (std::nothrow) Registry());
    if (!pStorage) {
        VXLOG(VxCommon::kLogError, u"*** Frwk::Utility::GetInstalledFolder() -  pStorage was invalid.");
        return {};
    }
    try {
        const Key key(kStorageRegistry, HKEY_LOCAL_MACHINE, kProductKeyPath);
        pStorage->Open(key, nullptr);
        // Failures of the open or the query arrive as Exception; they are logged below and the
        // function returns empty.
        std::u16string folder = pStorage->QueryValue(kInstalledFolderValue, std::u16string());
        pStorage->Close(false);
        return folder;
    } catch (const Exception& e) {
        VXLOG(VxCommon::kLogError,
              u"*** Frwk::Utility::GetInstalledFolder() -  Got VxCommon::Storage::Exception(). [0x%08x]", e.GetCode());
    }
    return {};
}

namespace {

bool IsAbsolute(const std::u16string& _szFolder) {
    if (!_szFolder.empty() && (_szFolder[0] == u'\\' || _szFolder[0] == u'/')) return true;
    // A leading slash or backslash (which covers UNC paths) or a drive letter followed by ":\" or
    // ":/" counts as absolute; "C:lib" does not.
    return _szFolder.size() >= 3 && _szFolder[1] == u':' && (_szFolder[2] == u'\\' || _szFolder[2] == u'/');
}

}  // namespace

std::u16string GetLibraryFolder(const std::u16string& _szInstalledFolder) {
    std::u16string folder = _szInstalledFolder;
    if (!IsAbsolute(folder)) {
        // Never the search path or the current folder: relative means below our own folder.
        static const char kAnchor = 0;
        // The address of a static in this module identifies the module whose folder is wanted.
        const std::u16string own = pal::ModuleFolderOf(&kAnchor);
        if (own.empty()) return {};
        std::u16string_view rest = folder;
        while (rest.size() >= 2 && rest[0] == u'.' && (rest[1] == u'\\' || rest[1] == u'/')) rest.remove_prefix(2);
        if (rest == u".") rest = {};
        folder = own + std::u16string(rest);
    }
    if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    return folder;
}

}  // namespace Frwk::Utility
