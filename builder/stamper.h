#pragma once
#include <stddef.h>

#include "platform/platform.h"

// Reads input (the program file named programName) whole, writes script and its
// NUL over the start of every pristine block image in it, and writes the copy
// to outputName. Reports its own failures. Nothing is written unless the input
// held a block to write the script in; the output appears only when complete.
// A Windows image is made consistent: a certificate of the input's is taken out
// (the launcher must be signed again, which is said) and its checksum is
// written anew. gui: the copy is a Windows program that opens no console window
// (the input must be a Windows console program: 22 otherwise).
int stampImage(Input* input, const char* programName, const char* outputName, const char* script, size_t length,
               bool gui = false);

// The copy made in memory, in image (*length bytes, a program file read whole):
// the script in every block, the Windows headers set. 0, kSignatureLeftOut
// when a certificate was taken out, or a status after a message.
constexpr int kSignatureLeftOut = -1;
int stampInMemory(char* image, size_t* length, const char* programName, const char* script, size_t scriptLength,
                  bool gui);
