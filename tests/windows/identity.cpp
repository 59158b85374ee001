// Test fixture: prints what the system reads of a program file's identity, its
// version information and its icons, one fact a line:
//   translation 0409 04b0
//   FileDescription <text in UTF-8>       (and ProductName)
//   file version A.B.C.D / product version A.B.C.D
//   icons N                                (ExtractIconExW's count)
//   extracted WxH WxH                      (the large and small icon it gives)
//   image ID WxH                           (each image of icon group 1, made an icon)
// Usage: identity FILE. Ends with 1 when a call fails (said on standard error).
#include <stdio.h>

#include <windows.h>
#include <shellapi.h>

static void printText(const char* name, const wchar_t* text)
{
    char utf8[4096];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    printf("%s %s\n", name, length > 0 ? utf8 : "(not convertible)");
}

// The size of an icon's colour bitmap (or of its mask, half as tall, for a monochrome one).
static bool iconSize(HICON icon, int* width, int* height)
{
    ICONINFO info = {};
    if (!icon || !GetIconInfo(icon, &info)) return false;
    BITMAP bitmap = {};
    bool colour = info.hbmColor != nullptr;
    GetObjectW(colour ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    *width = bitmap.bmWidth;
    *height = colour ? bitmap.bmHeight : bitmap.bmHeight / 2;
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return true;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fputs("usage: identity FILE\n", stderr);
        return 2;
    }
    const wchar_t* file = argv[1];
    int status = 0;
    DWORD handle = 0, size = GetFileVersionInfoSizeW(file, &handle);
    static char info[1 << 17];
    if (size == 0 || size > sizeof info || !GetFileVersionInfoW(file, 0, size, info)) {
        fprintf(stderr, "identity: no version information (size %lu, error %lu)\n", size, GetLastError());
        status = 1;
    } else {
        void* value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
            const WORD* words = static_cast<const WORD*>(value);
            printf("translation %04x %04x\n", words[0], words[1]);
        }
        static const wchar_t* const names[] = {L"FileDescription", L"ProductName"};
        for (const wchar_t* name : names) {
            wchar_t path[64] = L"\\StringFileInfo\\040904B0\\";
            lstrcatW(path, name);
            if (VerQueryValueW(info, path, &value, &length)) {
                char label[32];
                WideCharToMultiByte(CP_UTF8, 0, name, -1, label, sizeof label, nullptr, nullptr);
                printText(label, static_cast<const wchar_t*>(value));
            }
        }
        if (VerQueryValueW(info, L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
            const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
            printf("signature %08lx\n", fixed->dwSignature);
            printf("file version %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffff,
                   fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff);
            printf("product version %lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                   fixed->dwProductVersionMS & 0xffff, fixed->dwProductVersionLS >> 16,
                   fixed->dwProductVersionLS & 0xffff);
        }
    }
    printf("icons %u\n", ExtractIconExW(file, -1, nullptr, nullptr, 0));
    HICON large = nullptr, small = nullptr;
    if (ExtractIconExW(file, 0, &large, &small, 1) > 0) {
        int lw = 0, lh = 0, sw = 0, sh = 0;
        iconSize(large, &lw, &lh);
        iconSize(small, &sw, &sh);
        printf("extracted %dx%d %dx%d\n", lw, lh, sw, sh);
        if (large) DestroyIcon(large);
        if (small) DestroyIcon(small);
    }
    // Each image of the group, as the system makes an icon of it.
    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC group = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) : nullptr;
    if (group) {
        const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
        DWORD groupSize = SizeofResource(module, group);
        WORD count = groupSize >= 6 ? *reinterpret_cast<const WORD*>(bytes + 4) : 0;
        for (WORD i = 0; i < count && 6 + 14u * (i + 1) <= groupSize; ++i) {
            WORD id = *reinterpret_cast<const WORD*>(bytes + 6 + 14 * i + 12);
            HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
            int width = 0, height = 0;
            HICON icon = image ? CreateIconFromResourceEx(static_cast<BYTE*>(LockResource(LoadResource(module, image))),
                                                          SizeofResource(module, image), TRUE, 0x30000, 0, 0,
                                                          LR_DEFAULTCOLOR)
                               : nullptr;
            if (iconSize(icon, &width, &height)) {
                printf("image %u %dx%d\n", id, width, height);
                DestroyIcon(icon);
            } else {
                printf("image %u unreadable\n", id);
                status = 1;
            }
        }
    }
    if (module) FreeLibrary(module);
    return status;
}
