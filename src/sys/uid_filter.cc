// The uid filter: a classic BPF program for seccomp, built at start-up
// from the range and the group, with no library.
//
// The program looks at the architecture first (a foreign one, whose
// system-call numbers mean other calls, gets EPERM for everything), then
// walks one block per identity call:
//
//   load nr; if nr != CALL skip the block
//     for each argument: load its low 32 bits; out of bounds -> deny
//     allow
//     deny: return EPERM
//
// Only the low 32 bits are looked at because the kernel takes uid_t and
// gid_t as 32-bit values and ignores the rest.
#include "sys/uid_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_S390X;
#else
#error "the uid filter needs this architecture's AUDIT_ARCH_ value"
#endif

// What each call's arguments must be.
enum class check { UID, GID, NEVER };

struct identity_call {
  long number;
  int arguments;
  check kind;
};

// Where the 32-bit architectures have both, the plain calls take 16-bit
// ids and the "32" ones full ones: the 16-bit ones cannot name the range
// and are refused outright.
#ifdef __NR_setuid32
constexpr identity_call CALLS[] = {
    {__NR_setuid32, 1, check::UID},      {__NR_setreuid32, 2, check::UID},
    {__NR_setresuid32, 3, check::UID},   {__NR_setfsuid32, 1, check::UID},
    {__NR_setgid32, 1, check::GID},      {__NR_setregid32, 2, check::GID},
    {__NR_setresgid32, 3, check::GID},   {__NR_setfsgid32, 1, check::GID},
    {__NR_setgroups32, 0, check::NEVER}, {__NR_setuid, 0, check::NEVER},
    {__NR_setreuid, 0, check::NEVER},    {__NR_setresuid, 0, check::NEVER},
    {__NR_setfsuid, 0, check::NEVER},    {__NR_setgid, 0, check::NEVER},
    {__NR_setregid, 0, check::NEVER},    {__NR_setresgid, 0, check::NEVER},
    {__NR_setfsgid, 0, check::NEVER},    {__NR_setgroups, 0, check::NEVER},
};
#else
constexpr identity_call CALLS[] = {
    {__NR_setuid, 1, check::UID},      {__NR_setreuid, 2, check::UID},
    {__NR_setresuid, 3, check::UID},   {__NR_setfsuid, 1, check::UID},
    {__NR_setgid, 1, check::GID},      {__NR_setregid, 2, check::GID},
    {__NR_setresgid, 3, check::GID},   {__NR_setfsgid, 1, check::GID},
    {__NR_setgroups, 0, check::NEVER},
};
#endif

// The longest block: two loads and up to two jumps per argument of three,
// besides the number's load and jump and the two returns.
constexpr std::size_t BLOCK_MAX = 2 + 3 * 3 + 2;
constexpr std::size_t PROGRAM_MAX = 4 + std::size(CALLS) * BLOCK_MAX + 1;

constexpr std::uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr std::uint32_t DENY = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr std::uint32_t argument_offset(int index) {
  std::uint32_t offset = offsetof(seccomp_data, args) + 8 * index;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  offset += 4;
#endif
  return offset;
}

struct program {
  sock_filter code[PROGRAM_MAX];
  std::size_t len;
};

std::size_t emit(program* p, std::uint16_t op, std::uint32_t k,
                 std::uint8_t jt = 0, std::uint8_t jf = 0) {
  p->code[p->len] = sock_filter{op, jt, jf, k};
  return p->len++;
}

// Points the jump at `from` (its true or false branch) at `to`.
void patch(program* p, std::size_t from, std::size_t to, bool on_true) {
  auto distance = static_cast<std::uint8_t>(to - from - 1);
  if (on_true) {
    p->code[from].jt = distance;
  } else {
    p->code[from].jf = distance;
  }
}

void emit_block(program* p, const identity_call& call, uid_t first, uid_t last,
                gid_t gid) {
  emit(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  std::size_t skip = emit(p, BPF_JMP | BPF_JEQ | BPF_K,
                          static_cast<std::uint32_t>(call.number));
  std::size_t to_deny[6];
  std::size_t denials = 0;
  for (int i = 0; i < call.arguments; ++i) {
    emit(p, BPF_LD | BPF_W | BPF_ABS, argument_offset(i));
    if (call.kind == check::UID) {
      // A < first: deny; A > last: deny.
      to_deny[denials++] = emit(p, BPF_JMP | BPF_JGE | BPF_K, first);
      to_deny[denials++] = emit(p, BPF_JMP | BPF_JGT | BPF_K, last);
    } else {
      to_deny[denials++] = emit(p, BPF_JMP | BPF_JEQ | BPF_K, gid);
    }
  }
  if (call.kind != check::NEVER) emit(p, BPF_RET | BPF_K, ALLOW);
  std::size_t deny = emit(p, BPF_RET | BPF_K, DENY);
  patch(p, skip, deny + 1, false);
  for (std::size_t i = 0; i < denials; ++i) {
    const sock_filter& jump = p->code[to_deny[i]];
    // JGE and JEQ deny when false, JGT when true.
    bool deny_on_true = (jump.code & 0xf0) == BPF_JGT;
    patch(p, to_deny[i], deny, deny_on_true);
  }
}

}  // namespace

int install_uid_filter(uid_t first, uid_t last, gid_t gid) {
  program p{};
  emit(&p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  emit(&p, BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0);
  emit(&p, BPF_RET | BPF_K, DENY);
#if defined(__x86_64__)
  // The x32 calls share the architecture's value, with this bit set in
  // their numbers.
  emit(&p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  emit(&p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
  emit(&p, BPF_RET | BPF_K, DENY);
#endif
  for (const identity_call& call : CALLS)
    emit_block(&p, call, first, last, gid);
  emit(&p, BPF_RET | BPF_K, ALLOW);

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog filter{static_cast<unsigned short>(p.len), p.code};
  // The system call rather than prctl(PR_SET_SECCOMP): the service's own
  // filter names seccomp among the calls it allows.
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter));
}
