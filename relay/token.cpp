/*
 * Decides whether a compact HS256 token lets a client take a given name, finds that token in an
 * HTTP request, and parses the list of signing keys. A request's token text goes from
 * request_token to verify_token, which splits it at its dots, decodes the header, checks the
 * signature over the still encoded text, and only then reads the claims. Both JSON parts pass
 * through read_object, which drives one JsonCursor and hands each member to a callback. Nothing is
 * kept between calls: the shared tables are constants, and each outcome is a return value.
 */
#include "relay/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstring>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

constexpr size_t kSignatureBytes = 32;  // SHA-256
// Claims are flat; a value nested deeper than this is no claim of a token
// anyone mints, and the bound keeps the skipping recursion off the stack's end.
constexpr int kMaxJsonDepth = 16;

// --- base64url, no padding (the JWS form) -------------------------------------

constexpr std::array<int8_t, 256> make_base64url_table() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so a table left zeroed would decode every foreign character as 'A';
  // -1 marks them instead.
  for (auto& v : table) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kBase64url = make_base64url_table();

// Strict: the url alphabet only, no padding, and the unused low bits of the
// last character zero, so that every byte string has exactly one spelling.
bool base64url_decode(std::string_view in, std::string& out) {
  out.clear();
  // One character left over carries 6 bits, too few for a byte. Remainders of 2 and 3 give one and
  // two more bytes, which the + 2 below covers: 43 characters reserve 10 * 3 + 2 = 32.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    int v = kBase64url[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Old bits shifted out at the top are bytes already written; at most 6 unread bits wait here
    // between characters, so 32 bits are plenty.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // "QQ" is 16, 16: bits = 1040, the byte is 1040 >> 4 = 65 ('A'), and the 4 bits left are zero.
  // "QR" gives 1041, the same byte with a leftover 1, and is refused.
  return (bits & ((1u << count) - 1)) == 0;
}

// --- A strict reader of the few JSON members a token carries ------------------

class JsonCursor {
 public:
  // Keeps a view, so the text must outlive the cursor. A read that fails leaves the position
  // wherever it stopped: callers give up on the whole text rather than try another reading.
  explicit JsonCursor(std::string_view text) : s_(text) {}

  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // On a mismatch only white space is consumed, so a caller may test for one character and then
  // another, as read_object does with '}' before the first key.
  bool take(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool at_end() {
    skip_space();
    return pos_ == s_.size();
  }

  // A string, its escapes decoded; strict UTF-8, no raw control bytes, no
  // lone surrogate escapes.
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      // UTF-8 is checked once, on the finished string. A closing quote inside the text can only be
      // reached unescaped, since the escape branch below consumes the character after a backslash.
      if (c == '"') return chars::is_valid_utf8(out);
      // The cast matters where char is signed: bytes from 0x80 up, the parts of a multi-byte
      // character, would be negative and refused as control bytes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // consumes whole; met here, it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A number by JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(double& out) {
    skip_space();
    size_t start = pos_;
    auto digits = [this] {
      size_t from = pos_;
      while (pos_ < s_.size() && chars::is_digit(s_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. "01" therefore reads as 0 and leaves the 1 behind,
    // which the caller refuses when it looks for a comma or a closing bracket.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // Out of range (1e400) fails here: no time is infinite.
    auto [end, error] = std::from_chars(s_.data() + start, s_.data() + pos_, out);
    // The grammar was checked by the scan above, so spellings that from_chars would take by
    // itself, such as "inf" or "nan", never reach it.
    return error == std::errc() && end == s_.data() + pos_;
  }

  // Steps over one value of any kind while still holding it to the grammar, so a malformed member
  // that nobody reads refuses the object too. Depth counts from 0 at the member's own value; an
  // element at depth 17 is refused.
  bool skip_value(int depth = 0) {
    if (depth > kMaxJsonDepth) return false;
    skip_space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return string(scratch_);
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      // The empty container is settled first because the loop demands an element on every turn.
      // That is also what refuses a trailing comma: in [1,] the value after the comma starts at
      // ']' and fails as a number.
      if (take(close)) return true;
      do {
        if (c == '{' && !(string(scratch_) && take(':'))) return false;
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the prefix is compared: "nullx" leaves the x, and the caller then fails to find its
      // separator.
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    }
    double ignored;
    return number(ignored);
  }

 private:
  bool hex4(uint32_t& out) {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = chars::hex_value(s_[pos_++]);
      if (v < 0) return false;
      out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
  }
  // Takes code points only, never surrogates, which the caller has refused or combined. For 0xE9
  // the second branch gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  // Holds skipped strings and nested keys, apart from the key in read_object, which the callback
  // may still be using while it skips.
  std::string scratch_;
};

// Reads the members of the one object that is the whole of `text`, handing
// each to `member(key, cursor)`, which reads its value (or skips it) and
// returns false to refuse the object.
template <typename Member>
bool read_object(std::string_view text, Member member) {
  JsonCursor cursor(text);
  if (!cursor.take('{')) return false;
  if (!cursor.take('}')) {
    std::string key;
    do {
      if (!cursor.string(key) || !cursor.take(':')) return false;
      if (!member(key, cursor)) return false;
    } while (cursor.take(','));
    if (!cursor.take('}')) return false;
  }
  // Text after the closing brace refuses the object, white space excepted.
  return cursor.at_end();
}

// The header may name the algorithm only once: a second "alg" that one
// reader takes and another ignores is how mixed-up checks are made.
bool header_says_hs256(std::string_view header, bool& hs256) {
  // The return value says whether the header is well formed, `hs256` whether it names the right
  // algorithm; verify_token reports the two differently. A header without "alg" is well formed and
  // leaves `hs256` false.
  bool seen_alg = false;
  hs256 = false;
  return read_object(header, [&](const std::string& key, JsonCursor& cursor) {
    if (key == "alg") {
      std::string alg;
      if (seen_alg || !cursor.string(alg)) return false;
      seen_alg = true;
      // Exactly this spelling: "none", "hs256", HS384 and every public-key
      // algorithm are refused, so no token chooses how it is checked.
      hs256 = alg == "HS256";
      return true;
    }
    // Extensions the reader must understand: this one understands none.
    if (key == "crit") return false;
    return cursor.skip_value();
  });
}

// Empty means the claim was absent, which is also how read_claims notices a repeated one; it must
// therefore be given a fresh Claims.
struct Claims {
  std::optional<std::string> sub;
  std::optional<double> exp;
  std::optional<double> nbf;
};

bool read_claims(std::string_view payload, Claims& claims) {
  return read_object(payload, [&](const std::string& key, JsonCursor& cursor) {
    if (key == "sub") {
      if (claims.sub) return false;
      claims.sub.emplace();
      return cursor.string(*claims.sub);
    }
    if (key == "exp" || key == "nbf") {
      std::optional<double>& time = key == "exp" ? claims.exp : claims.nbf;
      // One path serves both times: a second "exp" or "nbf" finds its optional filled and is
      // refused, as is a time written as a string.
      double value;
      if (time || !cursor.number(value)) return false;
      time = value;
      return true;
    }
    return cursor.skip_value();
  });
}

// `signature` must hold at least kSignatureBytes bytes, since the comparison reads that many
// without looking at its size; verify_token checks the length first. With no keys the answer is
// false.
bool signed_by_any(std::string_view signing_input, std::string_view signature,
                   std::span<const std::string> keys) {
  bool matched = false;
  for (const std::string& key : keys) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
             mac, &mac_size) == nullptr ||
        mac_size != kSignatureBytes) {
      continue;
    }
    // Constant time: a comparison that stops at the first differing byte
    // tells a client, by how long the refusal takes, how much of a forged
    // signature is right. Every key is tried, matched or not.
    if (CRYPTO_memcmp(mac, signature.data(), kSignatureBytes) == 0) matched = true;
  }
  return matched;
}

void percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    // A '%' for which the lookup gives a negative value is copied as it stands, and a '+' stays a
    // '+'. For "%2E" one '.' is written and i moves past the two digits.
    int v = in[i] == '%' ? chars::percent_escape_value(in, i) : -1;
    if (v >= 0) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

constexpr std::string_view kQueryParameter = "token";
constexpr std::string_view kCookieName = "chat_relay_token";

}  // namespace

std::string_view rejection_name(TokenRejection reason) {
  switch (reason) {
    case TokenRejection::kMissing:
      return "missing";
    case TokenRejection::kMalformed:
      return "malformed";
    case TokenRejection::kBadSignature:
      return "bad_signature";
    case TokenRejection::kExpired:
      return "expired";
    case TokenRejection::kNotYetValid:
      return "not_yet_valid";
    case TokenRejection::kWrongSubject:
      return "wrong_subject";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new enumerator has no case.
  return "unknown";
}

std::optional<TokenRejection> verify_token(std::string_view token, std::string_view name,
                                           std::span<const std::string> keys, int64_t now) {
  if (token.empty()) return TokenRejection::kMissing;
  if (token.size() > kMaxTokenBytes) return TokenRejection::kMalformed;
  size_t first_dot = token.find('.');
  size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  // Exactly two dots are required. In "h.p.s" they are at 1 and 3, so the parts are "h", "p" and
  // "s"; one dot or three is malformed.
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return TokenRejection::kMalformed;
  }
  std::string_view header_part = token.substr(0, first_dot);
  std::string_view payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view signature_part = token.substr(second_dot + 1);

  std::string decoded;
  bool hs256 = false;
  if (header_part.empty() || !base64url_decode(header_part, decoded) ||
      !header_says_hs256(decoded, hs256)) {
    return TokenRejection::kMalformed;
  }
  if (!hs256) return TokenRejection::kBadSignature;
  if (!base64url_decode(signature_part, decoded)) return TokenRejection::kMalformed;
  // The signature covers the first two parts as sent, encoded and with their dot, not their
  // decoded bytes. An empty signature part decodes to 0 bytes and fails on length here.
  if (decoded.size() != kSignatureBytes ||
      !signed_by_any(token.substr(0, second_dot), decoded, keys)) {
    return TokenRejection::kBadSignature;
  }

  // Signed by us: from here on the payload is the backend's word.
  Claims claims;
  // `decoded` is reused for all three parts, so the signature is gone from here on. "sub" and
  // "exp" are mandatory, "nbf" is optional.
  if (payload_part.empty() || !base64url_decode(payload_part, decoded) ||
      !read_claims(decoded, claims) || !claims.sub || !claims.exp) {
    return TokenRejection::kMalformed;
  }
  if (*claims.sub != name) return TokenRejection::kWrongSubject;
  const auto at = static_cast<double>(now);
  const auto leeway = static_cast<double>(kTokenLeewaySeconds);
  // The end is exclusive and the start below inclusive, each widened by the leeway L: with exp
  // 1000 the token passes while now is below 1000 + L, with nbf 1000 from 1000 - L on.
  if (!(at < *claims.exp + leeway)) return TokenRejection::kExpired;
  if (claims.nbf && !(*claims.nbf <= at + leeway)) return TokenRejection::kNotYetValid;
  return std::nullopt;
}

// The query goes before the cookies, and within each the first non-empty token wins, with no check
// of whether it would verify. The result is empty when there is none, which verify_token reports
// as kMissing.
std::string request_token(const http::Request& request) {
  std::string token;
  std::string_view query = request.query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The size test comes first so that the index below stays inside the parameter; it also passes
    // over a bare "token". The parameter's name is matched as written, without decoding.
    if (parameter.size() > kQueryParameter.size() && parameter.starts_with(kQueryParameter) &&
        parameter[kQueryParameter.size()] == '=') {
      percent_decode(parameter.substr(kQueryParameter.size() + 1), token);
      if (!token.empty()) return token;
    }
  }
  for (const http::Header& header : request.headers) {
    if (!chars::iequals(header.name, "Cookie")) continue;
    std::string_view cookies = header.value;
    while (!cookies.empty()) {
      size_t semicolon = cookies.find(';');
      std::string_view pair = chars::trim_ows(cookies.substr(0, semicolon));
      // The rest is cut off before the pair is examined, so the `continue` below moves on to the
      // next cookie instead of meeting the same one again.
      cookies =
          semicolon == std::string_view::npos ? std::string_view() : cookies.substr(semicolon + 1);
      size_t equals = pair.find('=');
      if (equals == std::string_view::npos ||
          chars::trim_ows(pair.substr(0, equals)) != kCookieName) {
        continue;
      }
      std::string_view value = chars::trim_ows(pair.substr(equals + 1));
      // A lone quote is both front and back; the size test keeps it from being stripped as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return std::string(value);
    }
  }
  return token;
}

// Keys are separated by commas or line ends and used as the bytes written, less the blanks around
// them. On an error the keys read so far stay in the result, so callers must look at `error`
// before using `keys`.
TokenKeys parse_token_keys(std::string_view text) {
  TokenKeys result;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = chars::trim_if(text.substr(0, newline), blank);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Blank lines are allowed, unlike an empty place beside a comma: "a," leaves an empty rest
    // after the comma, which the next turn refuses.
    if (line.empty()) continue;
    for (;;) {
      size_t comma = line.find(',');
      std::string_view key = chars::trim_if(line.substr(0, comma), blank);
      if (key.empty()) {
        result.error = "an empty key (a comma with nothing on one side)";
        return result;
      }
      if (key.size() < kMinTokenKeyBytes) {
        // The number counts across lines and from 1: after two accepted keys, a short one is
        // reported as key 3. The key's text itself stays out of the message.
        result.error = "key " + std::to_string(result.keys.size() + 1) + " is " +
                       std::to_string(key.size()) + " bytes; HS256 keys need at least " +
                       std::to_string(kMinTokenKeyBytes);
        return result;
      }
      result.keys.emplace_back(key);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  if (result.keys.empty()) result.error = "no key";
  return result;
}

}  // namespace chat_relay
