// The message envelope: decoding an incoming JSON envelope and building the
// outgoing one. Pure apart from Json_response_maker's console line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chat_relay {

struct JsonResponse {
  std::string MsgType;  // "msg_type"
  std::string Message;  // "message"
  std::string From;     // "from"
  std::string To;       // "to"
};

// Decodes `text` into `out` (every field cleared first; string capacity is
// kept, so a reused record allocates nothing in steady state). Returns false
// when the text is not an acceptable envelope; `out` is then unspecified.
// One pass, no recursion, nesting bounded at 10000 levels.
bool decode_envelope(std::string_view text, JsonResponse& out);

// Decodes like decode_envelope; on failure writes the console line
// "JSON FAILED TO EXTRACT (wrong json format)" and sets all four fields to "_".
void Json_response_maker(std::string_view text, JsonResponse& out);

// Exact byte length of the outgoing envelope for these four values.
size_t outgoing_envelope_size(std::string_view msg_type, std::string_view message,
                              std::string_view from, std::string_view to);

// Appends {"msg_type":"..","message":"..","from":"..","to":".."} to `out`.
void append_outgoing_envelope(std::string& out, std::string_view msg_type, std::string_view message,
                              std::string_view from, std::string_view to);

}  // namespace chat_relay
