// The system calls themselves: the C library's forms fall back to a path in
// /proc for descriptors opened only as paths, which the program never hands
// them, and that fallback costs every launcher a routine of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

int fchmod(int fd, mode_t mode) { return int(syscall(SYS_fchmod, fd, mode)); }

int fchown(int fd, uid_t owner, gid_t group) { return int(syscall(SYS_fchown, fd, owner, group)); }

int fchdir(int fd) { return int(syscall(SYS_fchdir, fd)); }

#if defined(__x86_64__)
// The kernel's stat structure is the C library's here: no conversion, and no
// fallback for kernels older than the program needs anyway.
int fstatat(int directory, const char* path, struct stat* info, int flags)
{
    return int(syscall(SYS_newfstatat, directory, path, info, flags));
}
int stat(const char* path, struct stat* info) { return fstatat(AT_FDCWD, path, info, 0); }
int lstat(const char* path, struct stat* info) { return fstatat(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW); }
int fstat(int fd, struct stat* info) { return fstatat(fd, "", info, AT_EMPTY_PATH); }
#endif

}  // extern "C"
