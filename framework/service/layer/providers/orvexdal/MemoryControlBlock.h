// The reference-counted list of configuration generations. A scan takes a reference on the
// newest generation and keeps using it while newer ones are published; a generation other than
// the newest is destroyed as soon as its last reference is given back. T needs a virtual
// destructor and a move constructor.
//
// Threads: every operation may be called on any thread; the list and every count are guarded
// by the block's own section, which is taken last (callers may hold their own locks).
#pragma once

#include <list>
#include <memory>
#include <new>

#include "common/pal/win32api.h"

// One entry of the block: the object and the number of its users.
template <class T>
class CRefCtlObject {
public:
    explicit CRefCtlObject(std::unique_ptr<T> _pObject) : m_pObject(std::move(_pObject)) {}
    virtual ~CRefCtlObject() = default;
    CRefCtlObject(const CRefCtlObject&) = delete;
    CRefCtlObject& operator=(const CRefCtlObject&) = delete;

    ULONG m_ulRefCount = 0;        // 1 while its creator completes it, 1 for each scan in progress
    std::unique_ptr<T> m_pObject;  // owned by the block
};

template <class T>
class MemoryControlBlock {
public:
    // Called on an object just before it is destroyed (tests count destructions with it).
    using Deleter = void (*)(T*);

    explicit MemoryControlBlock(Deleter _pfnDeleter = nullptr) : m_pfnDeleter(_pfnDeleter) {
        InitializeCriticalSection(&m_cs);
    }
    virtual ~MemoryControlBlock() {
        DeleteAllObjects();
        DeleteCriticalSection(&m_cs);
    }
    MemoryControlBlock(const MemoryControlBlock&) = delete;
    MemoryControlBlock& operator=(const MemoryControlBlock&) = delete;

    // Stores _source's contents as the newest entry with count 1 (the caller's reference) and
    // returns it; null, and nothing stored, when memory runs out.
    T* AddGetObject(T&& _source) {
        Section section(this);
        try {
            auto pObject = std::unique_ptr<T>(new (std::nothrow) T(std::move(_source)));
            if (!pObject) return nullptr;
            m_lEntries.push_back(std::make_unique<CRefCtlObject<T>>(std::move(pObject)));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        CRefCtlObject<T>& cEntry = *m_lEntries.back();
        ++cEntry.m_ulRefCount;
        return cEntry.m_pObject.get();
    }

    // Takes a reference on the newest object and returns it; null when the block is empty.
    T* AddRefNewestObject() {
        Section section(this);
        if (m_lEntries.empty()) return nullptr;
        CRefCtlObject<T>& cEntry = *m_lEntries.back();
        ++cEntry.m_ulRefCount;
        return cEntry.m_pObject.get();
    }

    // Gives back one reference on _pObject; destroys every unreferenced entry but the newest.
    // False for null or an object the block does not hold.
    bool ReleaseObject(T* _pObject) {
        if (!_pObject) return false;
        Section section(this);
        auto it = m_lEntries.begin();
        while (it != m_lEntries.end() && (*it)->m_pObject.get() != _pObject) ++it;
        if (it == m_lEntries.end()) return false;
        if ((*it)->m_ulRefCount > 0) --(*it)->m_ulRefCount;
        if ((*it)->m_ulRefCount != 0) return true;
        if (m_lEntries.size() > 1) {
            const auto newest = std::prev(m_lEntries.end());
            for (auto entry = m_lEntries.begin(); entry != newest;) {
                if ((*entry)->m_ulRefCount == 0) {
                    Destroy(**entry);
                    entry = m_lEntries.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        // A stop waits for the counts to fall to zero: wake it now rather than at its next poll.
        if (m_hWaitEvent) SetEvent(m_hWaitEvent);
        return true;
    }

    // Waits, checking at least every _dwPeriod ms, until no entry is referenced, then destroys
    // them all. False when the block is empty, the wait cannot be set up, or the wait breaks
    // (everything is destroyed then too). No overall limit: a reference never given back holds
    // the caller forever.
    bool WaitForDeleteObject(DWORD _dwPeriod) {
        {
            Section section(this);
            if (m_lEntries.empty()) return false;
        }
        // Auto-reset: a release that happens between our check and our wait is not lost.
        HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!hEvent) return false;
        bool bResult = true;
        for (;;) {
            Section section(this);
            if (AllReleased()) {
                // Checked and destroyed in one hold of the section: no reference can be taken
                // in between.
                ForgetWaitEvent(hEvent);
                DeleteAllObjectsLocked();
                break;
            }
            m_hWaitEvent = hEvent;
            section.Unlock();
            const DWORD dwWait = WaitForSingleObject(hEvent, _dwPeriod);
            if (dwWait != WAIT_TIMEOUT && dwWait != WAIT_OBJECT_0) {
                section.Lock();
                ForgetWaitEvent(hEvent);
                DeleteAllObjectsLocked();
                bResult = false;
                break;
            }
        }
        CloseHandle(hEvent);
        return bResult;
    }

    // Destroys every entry and object, oldest first.
    void DeleteAllObjects() {
        Section section(this);
        DeleteAllObjectsLocked();
    }

    // Number of stored objects.
    size_t GetObjectCount() {
        Section section(this);
        return m_lEntries.size();
    }

private:
    // The section for one scope; may be left and re-entered within it.
    class Section {
    public:
        explicit Section(MemoryControlBlock* _pBlock) : m_pBlock(_pBlock) { Lock(); }
        ~Section() {
            if (m_bHeld) Unlock();
        }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        void Lock() {
            EnterCriticalSection(&m_pBlock->m_cs);
            m_bHeld = true;
        }
        void Unlock() {
            m_bHeld = false;
            LeaveCriticalSection(&m_pBlock->m_cs);
        }

    private:
        MemoryControlBlock* m_pBlock;
        bool m_bHeld = false;
    };

    bool AllReleased() const {
        for (const auto& pEntry : m_lEntries)
            if (pEntry->m_ulRefCount != 0) return false;
        return true;
    }
    void ForgetWaitEvent(HANDLE _hEvent) {
        if (m_hWaitEvent == _hEvent) m_hWaitEvent = nullptr;
    }
    void Destroy(CRefCtlObject<T>& _cEntry) {
        if (_cEntry.m_pObject && m_pfnDeleter) m_pfnDeleter(_cEntry.m_pObject.get());
        _cEntry.m_pObject.reset();
    }
    void DeleteAllObjectsLocked() {
        for (auto& pEntry : m_lEntries) Destroy(*pEntry);
        m_lEntries.clear();
    }

    CRITICAL_SECTION m_cs;
    Deleter m_pfnDeleter;
    std::list<std::unique_ptr<CRefCtlObject<T>>> m_lEntries;  // oldest first; the last is the newest
    HANDLE m_hWaitEvent = nullptr;                            // a stop's event while it waits
};
