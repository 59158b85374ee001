// The system calls themselves: the C library's forms fall back to a path in
// /proc for descriptors opened only as paths, which the program never hands
// them, and that fallback costs every launcher a routine of its own.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

int fchmod(int fd, mode_t mode) { return int(syscall(SYS_fchmod, fd, mode)); }

int fchown(int fd, uid_t owner, gid_t group) { return int(syscall(SYS_fchown, fd, owner, group)); }

int fchdir(int fd) { return int(syscall(SYS_fchdir, fd)); }

}  // extern "C"
