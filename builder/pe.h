#pragma once
#include <stddef.h>

#include "core/text.h"

// The little the builder reads and writes of a Windows image's headers.

// The Windows subsystems: 2 a program with windows of its own, 3 one that runs
// in a console.
constexpr unsigned kGuiSubsystem = 2, kConsoleSubsystem = 3;

unsigned littleEndian(const char* at, int bytes);
// Writes value's 4 bytes at at, least significant first.
void putLittleEndian(char* at, unsigned value);

// Where the fields a stamper changes stand in a whole image of length bytes;
// kNotFound for each when the image is no Windows program.
struct PeFields {
    size_t subsystem = kNotFound;  // 2 bytes
    size_t checksum = kNotFound;   // 4 bytes
    size_t security = kNotFound;   // the certificate table's directory entry: offset, size (4 bytes each)
};
PeFields peFields(const char* data, size_t length);

// The image's checksum as the system's loader computes it: 16-bit words added
// with their carries folded in, the checksum field counted as zero, then the
// file's length.
unsigned peChecksum(const char* data, size_t length, size_t checksumField);

// Makes a stamped image consistent: a certificate table (a signature of the
// template, which no longer matches) is taken out, *length cut to drop it when
// it ends the file, and the checksum is written anew. Returns whether a
// certificate was taken out. Does nothing to an image that is no Windows program.
bool finishImage(char* data, size_t* length);
