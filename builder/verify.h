#pragma once
#include <stddef.h>

#include "core/text.h"

// `launchstamp --verify FILE [TEMPLATE]`: whether FILE is a launcher made from
// TEMPLATE with nothing else changed: every byte equal but the script and its
// NUL, the subsystem (2 or 3, compared), the checksum (which must be the one
// the file's bytes give) and one well-formed certificate that ends the file
// (its signature is not checked, and the line says so). TEMPLATE is a file or a
// build's name; without it, the template installed for FILE's build. One line on standard output; 0 when FILE
// matches, 1 when it differs (the line gives the first offset), kNotVerified
// when FILE is no launcher, the template none, or either cannot be read (a
// message on standard error).
// installedTemplate gives the file installed for a build's name (the caller
// frees it); none for any other name, and none after a message naming the
// places it looked at when that build's template is nowhere.
constexpr int kNotVerified = 2;
int verifyLauncher(const char* programName, const char* fileName, const char* templateName,
                   char* (*installedTemplate)(const char* name));

// Whether name is a build's: "win32", "win64", "arm64" or "native".
inline bool isBuildName(const char* name)
{
    return sameText(name, "win32") || sameText(name, "win64") || sameText(name, "arm64") || sameText(name, "native");
}

// The build a file is of: "win32", "win64", "arm64" or "native"; none for none.
const char* buildOf(const char* data, size_t length);
