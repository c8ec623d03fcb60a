// Administrator rights on Windows: an elevated token in the Administrators group, and the
// elevation prompt ("runas") to get one.
#include "app/AdminRights.h"
#include "disk/WindowsText.h"

#include <windows.h>
#include <shellapi.h>

namespace velmora {

bool detail::processHasAdministratorRights() {
    // Without elevation the group is in the token only for denying, and the check says no.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &administrators))
        return false;
    BOOL member = FALSE;
    if (!::CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    ::FreeSid(administrators);
    return member != FALSE;
}

void detail::setEnvironment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(win::wide(name).c_str(), win::wide(value).c_str());
}

std::wstring detail::windowsCommandLine(const std::vector<std::string>& args) {
    // Quoted as CommandLineToArgvW and the C runtime split it again: backslashes count only
    // before a quote, where they are doubled.
    std::wstring out;
    for (const std::string& arg : args) {
        if (!out.empty())
            out += L' ';
        std::wstring a = win::wide(arg);
        if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            out += a;
            continue;
        }
        out += L'"';
        size_t slashes = 0;
        for (wchar_t c : a) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
            slashes = 0;
            out += c;
        }
        out.append(slashes * 2, L'\\');
        out += L'"';
    }
    return out;
}

std::string ownExecutablePath() {
    std::wstring path(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0 || n >= path.size())
        return {};
    path.resize(n);
    return win::utf8(path);
}

std::optional<int> runWithAdministratorRights(const std::string& program, const std::vector<std::string>& args) {
    // The elevated process starts with the user's own environment: nothing to carry over.
    const std::wstring file = win::wide(program), parameters = detail::windowsCommandLine(args);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Fails with ERROR_CANCELLED when the user declines the prompt.
    if (!::ShellExecuteExW(&info) || !info.hProcess)
        return std::nullopt;
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    if (!::GetExitCodeProcess(info.hProcess, &code))
        code = 1;
    ::CloseHandle(info.hProcess);
    return int(code);
}

} // namespace velmora
