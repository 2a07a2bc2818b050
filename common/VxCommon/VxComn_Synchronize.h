// The system's one lock type and its scope guard.
#pragma once

#include "common/pal/win32api.h"

namespace VxCommon::Synchronize {

class Base {
public:
    virtual ~Base() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// A platform critical section: a thread that holds it may enter it again.
class CriticalSection : public Base {
public:
    CriticalSection() { InitializeCriticalSection(&m_cs); }
    ~CriticalSection() override { DeleteCriticalSection(&m_cs); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock() override { EnterCriticalSection(&m_cs); }
    void Unlock() override { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Holds a lock for exactly its own scope, however the scope ends.
class SingleLock {
public:
    explicit SingleLock(Base* _pLock) : m_pLock(_pLock) { m_pLock->Lock(); }
    virtual ~SingleLock() { m_pLock->Unlock(); }
    SingleLock(const SingleLock&) = delete;
    SingleLock& operator=(const SingleLock&) = delete;

private:
    Base* m_pLock;
};

}  // namespace VxCommon::Synchronize

namespace VxCommon {
using Synchronize::CriticalSection;
using Synchronize::SingleLock;
}  // namespace VxCommon
