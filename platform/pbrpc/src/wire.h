// The wire format between pbrpc peers.
//
// Every message is a frame: a fixed 24-byte header, then meta bytes, then
// the body (a serialized protobuf message, compressed when the header says
// so). All integers are big-endian.
//
//   offset size
//   0      4    magic "KRPC"
//   4      1    kind: 1 request, 2 response, 3 cancel
//   5      1    compression of the body (CompressType)
//   6      2    zero
//   8      8    call id, chosen by the caller, echoed in the response
//   16     4    meta length
//   20     4    body length
//
// Request meta:  u8 response compression, u32 time-out in ms (0 none),
//                u16 + service full name, u16 + method name.
// Response meta: u32 status (ErrorCode; 0 success), u32 + error text.
// Cancel: no meta, no body.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace pbrpc {
namespace internal {

constexpr uint32_t kFrameMagic = 0x4B525043;  // "KRPC"
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxMetaSize = 64 * 1024;

enum FrameKind : uint8_t {
  kFrameRequest = 1,
  kFrameResponse = 2,
  kFrameCancel = 3,
};

struct FrameHeader {
  uint8_t kind = 0;
  uint8_t compress = 0;
  uint64_t call_id = 0;
  uint32_t meta_len = 0;
  uint32_t body_len = 0;
};

inline void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
inline void PutU32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<char>(v);
    v >>= 8;
  }
}
inline void PutU64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v);
    v >>= 8;
  }
}
inline uint16_t GetU16(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
inline uint32_t GetU32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
inline uint64_t GetU64(const char* p) { return (uint64_t(GetU32(p)) << 32) | GetU32(p + 4); }

inline void EncodeHeader(char* out, const FrameHeader& h) {
  PutU32(out, kFrameMagic);
  out[4] = static_cast<char>(h.kind);
  out[5] = static_cast<char>(h.compress);
  PutU16(out + 6, 0);
  PutU64(out + 8, h.call_id);
  PutU32(out + 16, h.meta_len);
  PutU32(out + 20, h.body_len);
}

// False when the bytes are not a frame header (bad magic or kind).
inline bool DecodeHeader(const char* in, FrameHeader* h) {
  if (GetU32(in) != kFrameMagic) return false;
  h->kind = static_cast<uint8_t>(in[4]);
  h->compress = static_cast<uint8_t>(in[5]);
  h->call_id = GetU64(in + 8);
  h->meta_len = GetU32(in + 16);
  h->body_len = GetU32(in + 20);
  return h->kind >= kFrameRequest && h->kind <= kFrameCancel;
}

// The one place where frames get their header: head receives the header,
// then the meta that append_meta writes after it (meta_hint bytes reserved),
// for a frame of kind for call id whose body_len bytes of body follow.
template <typename AppendMeta>
void WriteHead(std::string* head, FrameKind kind, uint64_t id, uint8_t compress, size_t body_len,
               size_t meta_hint, AppendMeta&& append_meta) {
  head->clear();
  head->reserve(kHeaderSize + meta_hint);
  head->resize(kHeaderSize);
  append_meta(head);
  FrameHeader h;
  h.kind = kind;
  h.compress = compress;
  h.call_id = id;
  h.meta_len = static_cast<uint32_t>(head->size() - kHeaderSize);
  h.body_len = static_cast<uint32_t>(body_len);
  EncodeHeader(&(*head)[0], h);
}

struct RequestMeta {
  uint8_t response_compress = 0;
  uint32_t timeout_ms = 0;
  std::string service;
  std::string method;
};

struct ResponseMeta {
  uint32_t status = 0;
  std::string error_text;
};

inline void AppendRequestMeta(std::string* out, uint8_t response_compress, uint32_t timeout_ms,
                              const std::string& service, const std::string& method) {
  size_t at = out->size();
  out->resize(at + 1 + 4 + 2 + service.size() + 2 + method.size());
  char* p = &(*out)[at];
  p[0] = static_cast<char>(response_compress);
  PutU32(p + 1, timeout_ms);
  PutU16(p + 5, static_cast<uint16_t>(service.size()));
  std::memcpy(p + 7, service.data(), service.size());
  p += 7 + service.size();
  PutU16(p, static_cast<uint16_t>(method.size()));
  std::memcpy(p + 2, method.data(), method.size());
}

// False when the meta bytes are malformed.
inline bool ParseRequestMeta(const char* p, size_t n, RequestMeta* m) {
  if (n < 7) return false;
  m->response_compress = static_cast<uint8_t>(p[0]);
  m->timeout_ms = GetU32(p + 1);
  size_t slen = GetU16(p + 5);
  if (7 + slen + 2 > n) return false;
  m->service.assign(p + 7, slen);
  size_t at = 7 + slen;
  size_t mlen = GetU16(p + at);
  if (at + 2 + mlen != n) return false;
  m->method.assign(p + at + 2, mlen);
  return true;
}

inline void AppendResponseMeta(std::string* out, uint32_t status, const std::string& text) {
  size_t at = out->size();
  size_t tlen = text.size() > kMaxMetaSize - 16 ? kMaxMetaSize - 16 : text.size();
  out->resize(at + 8 + tlen);
  char* p = &(*out)[at];
  PutU32(p, status);
  PutU32(p + 4, static_cast<uint32_t>(tlen));
  std::memcpy(p + 8, text.data(), tlen);
}

inline bool ParseResponseMeta(const char* p, size_t n, ResponseMeta* m) {
  if (n < 8) return false;
  m->status = GetU32(p);
  size_t tlen = GetU32(p + 4);
  if (8 + tlen != n) return false;
  m->error_text.assign(p + 8, tlen);
  return true;
}

}  // namespace internal
}  // namespace pbrpc
