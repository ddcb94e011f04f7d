/*
 * Builds and checks the bytes of a WebSocket client without touching a socket. make_handshake
 * produces the request together with the accept value that check_handshake_reply later compares.
 * After that, append_client_frame encodes outgoing messages and parse_server_frame decodes
 * incoming ones. Both readers take everything received so far and report kNeedMore until it
 * suffices, so a caller appends bytes and calls again.
 */
#include "bench/loadgen/ws_client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace chat_relay::loadgen {
namespace {

// Fixed by the WebSocket standard: both sides append it to the key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, size_t size) {
  // Every started group of 3 bytes becomes 4 characters: 16 bytes give 24, a 20-byte digest gives
  // 28. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(n);
  return out;
}

std::string accept_for(std::string_view key) {
  std::string text(key);
  text.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// Tokens travel in a URL, where '+', '/' and '=' have meanings of their own, so two are replaced
// and the padding is dropped.
std::string base64url(std::string_view data) {
  std::string out = base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Names in the load are plain (cN, stall): no JSON escaping needed.
std::string token_for(std::string_view name, std::string_view key) {
  long long exp = static_cast<long long>(std::time(nullptr)) + 86400;
  // The signature covers the encoded text with its dot, so this exact string must be both signed
  // and sent.
  std::string signing =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      base64url("{\"sub\":\"" + std::string(name) + "\",\"exp\":" + std::to_string(exp) + "}");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_size);
  return signing + "." + base64url({reinterpret_cast<const char*>(mac), mac_size});
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 folds ASCII letters to lower case: 'A' (0x41) becomes 'a' (0x61).
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Handshake make_handshake(std::string_view host, std::string_view name, uint64_t nonce,
                         std::string_view token_key) {
  unsigned char raw[16];
  // The odd multiplier gives different nonces different starting states. Adding 1 keeps nonce 0
  // from starting at zero, a state the xorshift steps below would never leave. The same nonce
  // always yields the same key.
  uint64_t x = nonce * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 16; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    raw[i] = static_cast<unsigned char>(x >> 24);
  }
  Handshake h;
  std::string key = base64(raw, sizeof raw);
  // Computed now, since the raw key is not kept in the Handshake.
  h.accept = accept_for(key);
  h.request.reserve(160 + name.size());
  h.request.append("GET /usr/").append(name);
  if (!token_key.empty()) h.request.append("?token=").append(token_for(name, token_key));
  h.request.append(" HTTP/1.1\r\nHost: ").append(host);
  h.request.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  h.request.append(key).append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return h;
}

HandshakeReply check_handshake_reply(std::string_view bytes, std::string_view expected_accept) {
  HandshakeReply reply;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A reply head this large is no handshake reply.
    if (bytes.size() > 16384) {
      reply.status = HandshakeStatus::kBad;
      reply.error = "reply head too large";
    }
    return reply;
  }
  // Set before the checks, so a kBad reply can carry a size too; look at the status first.
  reply.head_size = end + 4;
  // Keeps the line break of the last header, so each search for a line end in the loop below
  // succeeds.
  std::string_view head = bytes.substr(0, end + 2);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The reason phrase may be missing, with or without the space before it.
  if (status_line.substr(0, 13) != "HTTP/1.1 101 " && status_line != "HTTP/1.1 101") {
    reply.status = HandshakeStatus::kBad;
    reply.error = "status line: " + std::string(status_line);
    return reply;
  }
  bool accepted = false;
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "Sec-WebSocket-Accept")) {
      // Header names ignore case, but base64 does not, so the value must match exactly. If the
      // header is repeated, the last one decides.
      accepted = trim(line.substr(colon + 1)) == expected_accept;
    }
  }
  if (!accepted) {
    reply.status = HandshakeStatus::kBad;
    reply.error = "missing or wrong Sec-WebSocket-Accept";
    return reply;
  }
  reply.status = HandshakeStatus::kOk;
  return reply;
}

// The payload must not point into out, because appending the header may move its buffer.
void append_client_frame(std::string& out, uint8_t opcode, std::string_view payload,
                         uint32_t mask) {
  char header[kMaxClientHeader];
  size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);
  uint64_t len = payload.size();
  // The shortest length form is used: 100 fits the second byte, 300 is sent as 126 followed by
  // 0x01 0x2C, and 65536 or more takes 127 and eight bytes, high byte first.
  if (len < 126) {
    header[n++] = static_cast<char>(0x80 | len);
  } else if (len < 65536) {
    header[n++] = static_cast<char>(0x80 | 126);
    header[n++] = static_cast<char>(len >> 8);
    header[n++] = static_cast<char>(len);
  } else {
    header[n++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<char>(len >> shift);
  }
  unsigned char key[4] = {static_cast<unsigned char>(mask >> 24),
                          static_cast<unsigned char>(mask >> 16),
                          static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
  std::memcpy(header + n, key, 4);
  n += 4;
  size_t start = out.size();
  out.append(header, n);
  out.append(payload);
  // Masking works on the copy in out, leaving the caller's payload as it was. The key repeats
  // every 4 bytes, counted from the start of the payload.
  char* p = out.data() + start + n;
  for (size_t i = 0; i < payload.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

ServerFrame parse_server_frame(std::string_view bytes) {
  ServerFrame f;
  if (bytes.size() < 2) return f;
  auto b0 = static_cast<unsigned char>(bytes[0]);
  auto b1 = static_cast<unsigned char>(bytes[1]);
  // These bits belong to extensions, and the handshake request asks for none.
  if (b0 & 0x70) {
    f.status = FrameStatus::kBad;
    f.error = "reserved bit set";
    return f;
  }
  if (b1 & 0x80) {
    f.status = FrameStatus::kBad;
    f.error = "masked server frame";
    return f;
  }
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  uint64_t len = b1 & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (bytes.size() < 4) return f;
    // The bytes 0x81 0x7E 0x01 0x2C announce 300 payload bytes, so the whole frame measures 304.
    len = (uint64_t{static_cast<unsigned char>(bytes[2])} << 8) |
          static_cast<unsigned char>(bytes[3]);
    header = 4;
  } else if (len == 127) {
    if (bytes.size() < 10) return f;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[i]);
    header = 10;
    // Nothing this benchmark sends comes back anywhere near 1 GiB.
    if (len > (uint64_t{1} << 30)) {
      f.status = FrameStatus::kBad;
      f.error = "frame length out of range";
      return f;
    }
  }
  // The header is known to be present here, so the subtraction cannot wrap. On kNeedMore the
  // opcode may already be filled in, but size and payload are not.
  if (bytes.size() - header < len) return f;
  f.status = FrameStatus::kFrame;
  f.size = header + len;
  // The view lasts only as long as the input, so use it before erasing the frame's bytes.
  f.payload = bytes.substr(header, len);
  return f;
}

}  // namespace chat_relay::loadgen
