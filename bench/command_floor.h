/*
 * The file work a Process command cannot avoid, between this process and a forked peer: one
 * SOCK_SEQPACKET message carrying the request memfd and the tensor descriptors, answered by one
 * message carrying a reply memfd. Each side creates, sizes, reserves, maps, fills, unmaps and
 * closes its one file, and closes what it received. Shared by the floor rows of the bench table
 * and of the peer table.
 */
#ifndef VUNA_BENCH_COMMAND_FLOOR_H
#define VUNA_BENCH_COMMAND_FLOOR_H

#include <cstddef>
#include <vector>

#include "unique_fd.h"

namespace vuna::bench {

constexpr size_t MAX_FDS = 64;

// A new memfd of `bytes` bytes, reserved, written through a mapping; -1 on failure.
int FilledMemfd(size_t bytes);
// Sends `count` (at most MAX_FDS) descriptors with a payload of one 32-bit size per descriptor.
bool SendFds(int socket, const int* fds, size_t count);
// Receives one message and closes its descriptors; the number of descriptors, 0 at the end of
// the stream, -1 on failure or after 10 s without a message.
int ReceiveAndClose(int socket);
// The peer (a PeerProcess::Serve): answers every request with a reply file until the parent
// closes its end.
int ServePingPong(int socket, void* context);
// Sends the request file (kept in `request`) and tensor descriptors of one call.
bool SendRequest(int socket, std::vector<int>& fds, UniqueFd& request);
// Tensor descriptors of 4 KiB each, owned by `owners`, and the descriptor list of a call (slot 0:
// the request file).
std::vector<int> TensorFds(size_t tensors, std::vector<UniqueFd>& owners);
// One call: the request sent, its one reply file received and closed.
bool PingPongRoundTrip(int socket, std::vector<int>& fds);

}  // namespace vuna::bench

#endif
