// Test fixture: prints its command line and one environment variable (and any
// further entry of its name in another spelling), in UTF-8, then exits with a chosen code. LS_CHILD_SHOW names the variable, LS_CHILD_EXIT
// the code (decimal or 0x hex, up to 32 bits); with LS_CHILD_CWD set it prints
// its working directory too. For the tests of a process tree:
// LS_CHILD_GRANDCHILD names a program to start (it gets LS_CHILD_SLEEP), whose
// process id and the fixture's own go into the file LS_CHILD_PIDS; then the
// event LS_CHILD_READY is set. LS_CHILD_SLEEP=1: it then waits for ever.
// LS_CHILD_CLOSE_WAIT: see below. LS_CHILD_STARTED names a file it makes
// first, to say that it runs.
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
    bool starting = false;
    std::wstring started = variable(L"LS_CHILD_STARTED", &starting);
    if (starting) CloseHandle(CreateFileW(started.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    std::string out = "cmdline=[" + utf8(GetCommandLineW()) + "]\r\n";
    bool set = false;
    std::wstring show = variable(L"LS_CHILD_SHOW", &set);
    if (set) {
        bool shown = false;
        std::wstring value = variable(show.c_str(), &shown);
        out += utf8(show.c_str()) + "=" + (shown ? "[" + utf8(value.c_str()) + "]" : "(unset)") + "\r\n";
        // Every further entry of the name in the block (another spelling), as
        // "also=[Name=value]".
        wchar_t* block = GetEnvironmentStringsW();
        int seen = 0;
        for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
            const wchar_t* equals = wcschr(entry + 1, L'=');
            if (equals && CompareStringOrdinal(entry, int(equals - entry), show.c_str(), -1, TRUE) == CSTR_EQUAL &&
                seen++ > 0)
                out += "also=[" + utf8(entry) + "]\r\n";
        }
        FreeEnvironmentStringsW(block);
    }
    bool cwd = false;
    variable(L"LS_CHILD_CWD", &cwd);
    if (cwd) {
        wchar_t folder[32768];
        GetCurrentDirectoryW(32768, folder);
        out += "cwd=[" + utf8(folder) + "]\r\n";
    }
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), DWORD(out.size()), &put, nullptr);

    bool grand = false, asleep = false, ready = false;
    std::wstring grandchild = variable(L"LS_CHILD_GRANDCHILD", &grand);
    variable(L"LS_CHILD_SLEEP", &asleep);
    std::wstring event = variable(L"LS_CHILD_READY", &ready);
    if (grand) {
        SetEnvironmentVariableW(L"LS_CHILD_GRANDCHILD", nullptr);
        SetEnvironmentVariableW(L"LS_CHILD_SLEEP", L"1");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::wstring line = L"\"" + grandchild + L"\"";
        if (!CreateProcessW(grandchild.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &process))
            ExitProcess(90);
        bool named = false;
        std::wstring pids = variable(L"LS_CHILD_PIDS", &named);
        std::string text = std::to_string(GetCurrentProcessId()) + " " + std::to_string(process.dwProcessId) + "\n";
        HANDLE file = named ? CreateFileW(pids.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                            : INVALID_HANDLE_VALUE;
        if (file == INVALID_HANDLE_VALUE || !WriteFile(file, text.data(), DWORD(text.size()), &put, nullptr))
            ExitProcess(91);
        CloseHandle(file);
    }
    if (ready) {
        HANDLE signal = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
        if (!signal || !SetEvent(signal)) ExitProcess(92);
    }
    // LS_CHILD_CLOSE_WAIT=FILE: standard output and error closed, then a wait
    // (20 s at most) for FILE, which the reader makes when it sees their end:
    // exit 0 when it came, 93 when it did not.
    bool closing = false;
    std::wstring awaited = variable(L"LS_CHILD_CLOSE_WAIT", &closing);
    if (closing) {
        CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        for (int tick = 0; GetFileAttributesW(awaited.c_str()) == INVALID_FILE_ATTRIBUTES; ++tick) {
            if (tick == 2000) ExitProcess(93);
            Sleep(10);
        }
        ExitProcess(0);
    }
    if (asleep) Sleep(INFINITE);
    const char* code = getenv("LS_CHILD_EXIT");
    ExitProcess(code ? static_cast<UINT>(strtoul(code, nullptr, 0)) : 0);
}
