// The handle table: a HANDLE is the address of an Object registered here; waiting on a handle
// and closing it.
#include <mutex>
#include <unordered_map>

#include "common/pal/posix/handles.h"
#include "common/pal/win32api.h"

namespace pal::posix {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<HANDLE, std::shared_ptr<Object>> objects;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives until exit; handles may outlive statics
    return *table;
}

}  // namespace

void SetInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE RegisterHandle(std::shared_ptr<Object> object) {
    HANDLE handle = object.get();
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool ReleaseHandle(HANDLE handle) {
    std::shared_ptr<Object> object;  // destroyed outside the table lock
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) return false;
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

}  // namespace pal::posix

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto object = pal::posix::LookupHandle(hHandle);  // keeps the object alive while waiting
    if (!object) return WAIT_FAILED;
    return object->Wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (!pal::posix::ReleaseHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
