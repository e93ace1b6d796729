// The plain TCP copy that the transfer benchmark measures ferryclient
// against: one connection, 1 MiB reads and writes, no framing beyond a
// request line and per-file headers. The peer (transfer_plain_peer) serves a
// folder; the client side runs in the benchmark's client process.
//
// Requests, one per connection:
//   "GET <rel>\n"      -> u64 size, then the bytes of <root>/<rel>
//   "PUT <rel> <n>\n"  -> n bytes written to <root>/<rel>; answer "OK\n"
//   "GETTREE <rel>\n"  -> for each regular file below <root>/<rel>: u32 path
//                         length, the relative path, u64 size, the bytes;
//                         then a u32 0
//   "PUTTREE <rel>\n"  -> the same stream from the client into <root>/<rel>;
//                         answer "OK\n"
// Integers are little-endian.
#pragma once

#include <cstdint>
#include <string>

namespace plain_copy {

constexpr size_t kBufferSize = 1 << 20;

// Client side; each returns the payload bytes moved, or -1 on failure.
int64_t Get(int port, const std::string& remote, const std::string& local);
int64_t Put(int port, const std::string& local, const std::string& remote);
// files receives the number of files moved.
int64_t GetTree(int port, const std::string& remote, const std::string& local, int64_t* files);
int64_t PutTree(int port, const std::string& local, const std::string& remote, int64_t* files);

}  // namespace plain_copy
