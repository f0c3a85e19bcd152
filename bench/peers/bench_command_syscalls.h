/*
 * The system calls one Process command is made of, each timed alone on one thread, so the peer
 * table can say what a command's calls cost on the machine it ran on.
 */
#ifndef VUNA_BENCH_PEERS_BENCH_COMMAND_SYSCALLS_H
#define VUNA_BENCH_PEERS_BENCH_COMMAND_SYSCALLS_H

namespace vuna::bench::peers {

constexpr const char* SYSCALL_PREFIX = "Syscalls/";
constexpr const char* SYSCALL_BARE = "Syscalls/getppid";
// memfd_create, ftruncate, fallocate, mmap, write 32 bytes, munmap, close
constexpr const char* SYSCALL_ITEM_FILE = "Syscalls/item_file";
// the same without fallocate
constexpr const char* SYSCALL_ITEM_FILE_UNRESERVED = "Syscalls/item_file_no_fallocate";
// memfd_create, ftruncate, pwrite 32 bytes, close
constexpr const char* SYSCALL_ITEM_FILE_PWRITE = "Syscalls/item_file_pwrite";
// mmap + munmap of 4 KiB of a sealed memfd, untouched
constexpr const char* SYSCALL_MAP_UNMAP = "Syscalls/map_unmap_4k";
constexpr const char* SYSCALL_DUP_CLOSE = "Syscalls/dup_close";
// fcntl(F_GET_SEALS) + fstat
constexpr const char* SYSCALL_SEALS_SIZE = "Syscalls/seals_and_fstat";
// a non-blocking recv on an empty socket (EAGAIN)
constexpr const char* SYSCALL_RECV_EMPTY = "Syscalls/recv_eagain";
// sendmsg + recvmsg of 56 bytes with 2 descriptors, same thread, descriptors closed
constexpr const char* SYSCALL_SEND_RECEIVE = "Syscalls/sendmsg_recvmsg_2fds";
// scale_add over two 64 MiB memfds mapped once, and mapped + unmapped around every call
constexpr const char* SYSCALL_SCALE_ADD_MAPPED_ONCE = "Syscalls/scale_add_64m_mapped_once";
constexpr const char* SYSCALL_SCALE_ADD_MAPPED_PER_CALL = "Syscalls/scale_add_64m_mapped_per_call";

class BenchCommandSyscalls {
public:
    BenchCommandSyscalls() = delete;
    // Every row, `repetitions` repetitions each.
    static void Register(int repetitions);
};

}  // namespace vuna::bench::peers

#endif
