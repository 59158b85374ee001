#pragma once
#include <stddef.h>

// A launcher's identity on Windows, its icon and version information, stands
// in its resource section, which the writer lays out anew at the end of the
// copy (docs/FORMAT.md). What a reviewer needs to lay it out again.

// One resource: type and id, the bytes it holds (owned elsewhere).
struct Resource {
    unsigned type;
    unsigned id;
    const char* data;
    size_t size;
};

// When the launcher's resource section holds an icon, an icon group or version
// information (types 3, 14, 16: every id of each in the order found, the first
// language of each), lays the last section of *image (a template stamped
// with the launcher's script), its resources, out anew: those resources, then
// the image's own manifests (type 24), as a writer of a launcher's identity
// lays them out; the section's, the directory's and the image's sizes set to
// match and the checksum set. *image may move. 1 when laid out, 0 when the
// launcher holds none of them or they would make a larger image than the
// launcher (resources that share their bytes), -1 when *image has no resource
// section at its end or memory ran out.
int relayIdentity(const char* launcher, size_t launcherLength, char** image, size_t* length);
