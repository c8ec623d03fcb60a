#include "app/SingleInstance.h"

#include "disk/WindowsText.h"

#include <windows.h>

namespace velmora {

SingleInstanceLock::SingleInstanceLock(const std::string& name) : name_(name) { acquire(); }

void SingleInstanceLock::release() {
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool SingleInstanceLock::acquire() {
    if (handle_ != -1)
        return true;
    alreadyExists_ = false;
    // Not inherited: a browser started from the program must not keep the name alive.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, win::wide(name_).c_str());
    DWORD e = ::GetLastError();
    if (!h) {
        // Another user's copy holds it in a way this one may not open.
        alreadyExists_ = e == ERROR_ACCESS_DENIED;
        return !alreadyExists_;  // no lock to be had otherwise: run unguarded rather than not at all
    }
    if (e == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        alreadyExists_ = true;
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

SingleInstanceLock::~SingleInstanceLock() { release(); }

} // namespace velmora
