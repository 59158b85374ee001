#pragma once
#include <stddef.h>

// The little the builder reads and writes of a Windows image's headers.

// The Windows subsystems: 2 a program with windows of its own, 3 one that runs
// in a console.
constexpr unsigned kGuiSubsystem = 2, kConsoleSubsystem = 3;

// The subsystem field of a PE image whose first held bytes are at data: its
// offset, or kNotFound when data starts no Windows program.
size_t subsystemField(const char* data, size_t held);

unsigned littleEndian(const char* at, int bytes);
