#pragma once
// What the Windows files share: the UTF-16 boundary, the mapping of the
// system's error codes, and the program's own file. Texts are UTF-8 everywhere
// else; these convert at every call that takes or gives one.
#include <stddef.h>
#include <windows.h>

// Constant tables that sit among the writable data (only the compiler writes
// them) where the linker leaves the zero-initialised data out of the file
// (lld): there the data section's last block, which the script block leaves
// mostly empty, holds them at no cost to the file; elsewhere constants stay
// with the code.
#ifdef LS_DATA_HAS_ROOM
#define LS_SPARE_DATA __attribute__((section(".data"))) constinit
#else
#define LS_SPARE_DATA constexpr
#endif

// The error of an output that is the program's own running file: POSIX's
// "Text file busy" and its number there (26, which the C runtime here leaves
// unassigned), so that the builder ends with the same status and words.
constexpr int kTextFileBusy = 26;

// errno's value for GetLastError()'s code.
int errnoFromLastError();

// The system's text for an error, on one line (its own line end dropped), %1
// in it replaced by name; on the heap.
char* systemErrorText(DWORD error, const char* name);

// Whether length bytes of text are well-formed UTF-8.
bool isUtf8(const char* text, size_t length);

// The UTF-16 form of length bytes of text (to its NUL when length is -1),
// NUL-terminated, on the heap; *units (when asked for) its length. None when
// memory runs out. A byte that starts no character becomes U+FFFD.
wchar_t* toWide(const char* text, size_t length = size_t(-1), size_t* units = nullptr);

// A file's name as the system's file calls take it (long names prefixed).
wchar_t* widePath(const char* name);

// A file's attributes (a link's own), as GetFileAttributesW gives them.
DWORD fileAttributes(const char* name);

// The UTF-8 form of length units of wide text (to its NUL when length is -1),
// NUL-terminated, on the heap; *bytes (when asked for) its length.
char* toUtf8(const wchar_t* wide, size_t length = size_t(-1), size_t* bytes = nullptr);

// Text in the ANSI code page as UTF-8, on the heap.
char* ansiToUtf8(const char* text, size_t length, size_t* bytes);

// The program's own file as the system reports it; none if it does not fit.
const char* ownPath();

// A file opened by its UTF-8 name, as CreateFileW opens it.
HANDLE openFile(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// The identity of a file (volume and index), and whether two are one file.
bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION* info);
bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

// A routine of a system library loaded when first needed (the image imports
// kernel32 alone); none when the system has no such routine.
FARPROC systemRoutine(const wchar_t* library, const char* name);

// The messages held for a launcher without standard error, in one box; at its
// end, when it started no program.
void showHeldMessages();
