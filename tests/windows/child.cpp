// Test fixture: prints its command line and one environment variable, in UTF-8,
// then exits with a chosen code. LS_CHILD_SHOW names the variable, LS_CHILD_EXIT
// the code (decimal or 0x hex, up to 32 bits).
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <windows.h>

static std::string utf8(const wchar_t* text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size_t(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

static std::wstring variable(const wchar_t* name, bool* set)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    *set = size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    std::wstring value(size, L'\0');
    if (size > 0) value.resize(GetEnvironmentVariableW(name, &value[0], size));
    return value;
}

int main()
{
    std::string out = "cmdline=[" + utf8(GetCommandLineW()) + "]\r\n";
    bool set = false;
    std::wstring show = variable(L"LS_CHILD_SHOW", &set);
    if (set) {
        bool shown = false;
        std::wstring value = variable(show.c_str(), &shown);
        out += utf8(show.c_str()) + "=" + (shown ? "[" + utf8(value.c_str()) + "]" : "(unset)") + "\r\n";
    }
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), DWORD(out.size()), &put, nullptr);
    const char* code = getenv("LS_CHILD_EXIT");
    ExitProcess(code ? static_cast<UINT>(strtoul(code, nullptr, 0)) : 0);
}
