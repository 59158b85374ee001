// Test fixture: adds an icon to a program file through the system's resource
// update routines, as resource editors do, keeping the resources it has.
// Usage: resedit FILE. Prints what failed and ends with 1 on a failure.
#include <stdio.h>

#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fputs("usage: resedit FILE\n", stderr);
        return 2;
    }
    // A 1x1 icon image of 32 bits a pixel: its header, the pixel, the mask row.
    BYTE icon[sizeof(BITMAPINFOHEADER) + 4 + 4] = {};
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = 1;
    header.biHeight = 2;  // the image and its mask
    header.biPlanes = 1;
    header.biBitCount = 32;
    memcpy(icon, &header, sizeof header);
    icon[sizeof header] = 0xff;
    HANDLE update = BeginUpdateResourceW(argv[1], FALSE);
    if (!update) {
        fprintf(stderr, "resedit: BeginUpdateResourceW: error %lu\n", GetLastError());
        return 1;
    }
    if (!UpdateResourceW(update, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                         icon, sizeof icon)) {
        fprintf(stderr, "resedit: UpdateResourceW: error %lu\n", GetLastError());
        EndUpdateResourceW(update, TRUE);
        return 1;
    }
    if (!EndUpdateResourceW(update, FALSE)) {
        fprintf(stderr, "resedit: EndUpdateResourceW: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
