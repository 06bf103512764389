#pragma once
// Makes the kernel refuse, in this process from now on, what a drive without nameless files or hard links
// refuses (a FAT or exFAT stick or card, many network shares): an open with O_TMPFILE fails with
// EOPNOTSUPP, link(2) and linkat(2) with EPERM; and, as a FAT image mounted through FUSE (ENOSYS) or some
// network shares (EPERM) do, every call that sets a file's mode, owner, times or extended attributes. A
// seccomp filter: it cannot be lifted, so call it in a child process only (fork first).

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

struct RefusedCalls {
  bool namelessFiles = false;  // open(O_TMPFILE)
  bool hardLinks = false;      // link, linkat
  // The error with which chmod, chown, utime and setxattr in all their forms fail; 0: they work.
  int modeOwnerAndTimes = 0;
};

// True when the filter is in place.
inline bool refuseCalls(const RefusedCalls& refused) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this processor"
#endif
  constexpr std::uint32_t tmpfile = O_TMPFILE & ~O_DIRECTORY;
  std::vector<sock_filter> f;
  const auto loadNumber = [&] {
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  };
  const auto refuse = [&](int error) {
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)));
  };
  // The call `nr` fails with `error` when the flags in its argument `arg` hold `flags`.
  const auto refuseWithFlags = [&](long nr, int arg, std::uint32_t flags, int error) {
    loadNumber();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0, 4));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         std::uint32_t(offsetof(seccomp_data, args) + 8 * std::size_t(arg))));  // low word
    f.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1));
    refuse(error);
  };
  const auto refuseCall = [&](long nr, int error) {
    loadNumber();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0, 1));
    refuse(error);
  };

  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (refused.namelessFiles) {
    refuseWithFlags(SYS_openat, 2, tmpfile, EOPNOTSUPP);
#ifdef SYS_open
    refuseWithFlags(SYS_open, 1, tmpfile, EOPNOTSUPP);
#endif
  }
  if (refused.hardLinks) {
    refuseCall(SYS_linkat, EPERM);
#ifdef SYS_link
    refuseCall(SYS_link, EPERM);
#endif
  }
  if (refused.modeOwnerAndTimes != 0) {
    for (const long nr : {
#ifdef SYS_chmod
             long(SYS_chmod),
#endif
#ifdef SYS_chown
             long(SYS_chown),
#endif
#ifdef SYS_lchown
             long(SYS_lchown),
#endif
#ifdef SYS_utime
             long(SYS_utime),
#endif
#ifdef SYS_utimes
             long(SYS_utimes),
#endif
#ifdef SYS_futimesat
             long(SYS_futimesat),
#endif
#ifdef SYS_fchmodat2
             long(SYS_fchmodat2),
#endif
             long(SYS_fchmod), long(SYS_fchmodat), long(SYS_fchown), long(SYS_fchownat), long(SYS_utimensat),
             long(SYS_setxattr), long(SYS_lsetxattr), long(SYS_fsetxattr)})
      refuseCall(nr, refused.modeOwnerAndTimes);
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace testsupport
