/*
 * Default bodies for Base's optional operations, which report unsupported by returning false, and
 * the non-throwing read twins, which call the throwing overload virtually and turn a
 * Storage::Exception into the default or false plus an error code.
 */
#include "common/VxCommon/VxComn_Storage.h"

namespace VxCommon::Storage {

bool Base::OpenForDelete(const Key&, const char16_t*) { return false; }
bool Base::OpenForEnumerate(const Key&, const char16_t*) { return false; }
bool Base::QueryValue(const std::u16string&, ByteArray&) { return false; }
bool Base::SetValue(const std::u16string&, const ByteArray&) { return false; }
bool Base::SetValue(const std::u16string&, const ULONGLONG&) { return false; }
bool Base::EnumerateKeys(std::vector<std::u16string>&) { return false; }
bool Base::EnumerateValues(std::vector<std::u16string>&) { return false; }

// The twins are written once, here, over the throwing reads, so that every implementation's
// twin really reads (an implementation without a read still answers with its default).
bool Base::QueryValue(const std::u16string& _szName, ByteArray& _value, DWORD* _pdwError) {
    try {
        // A virtual call, so a subclass's overriding read runs here.
        return QueryValue(_szName, _value);
    } catch (const Exception& e) {
        // The out-variable is optional; with null the code is dropped and only the result shows
        // the failure.
        if (_pdwError) *_pdwError = e.GetCode();
        return false;
    }
}

std::u16string Base::QueryValue(const std::u16string& _szName, const std::u16string& _szDefault, DWORD* _pdwError) {
    try {
        return QueryValue(_szName, _szDefault);
    } catch (const Exception& e) {
        if (_pdwError) *_pdwError = e.GetCode();
        return _szDefault;
    }
}

DWORD Base::QueryValue(const std::u16string& _szName, const DWORD& _dwDefault, DWORD* _pdwError) {
    try {
        return QueryValue(_szName, _dwDefault);
    } catch (const Exception& e) {
        if (_pdwError) *_pdwError = e.GetCode();
        return _dwDefault;
    }
}

}  // namespace VxCommon::Storage
