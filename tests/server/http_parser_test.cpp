/*
 * Tests the request-head parser, the percent decoder and the chunked-body reader with tables of
 * literal input, and replaces the global operator new and delete so that a test can count heap
 * allocations. A head is taken in two steps: find_head_end gives its length, or 0 while it is
 * unfinished, and parse_request_head then fills a RequestHead and returns an error whose status is
 * 0 on success. A chunked body goes through ChunkedBodyReader::feed, whose caller drops the
 * consumed bytes and offers the rest again. The larger tables are also fed in pieces, since a
 * socket may split input anywhere.
 */
#include "server/http_parser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server/allocation_counter.hpp"

// The one replacement of the global allocation functions in unit_tests; see
// allocation_counter.hpp. Counting is off unless a counter is alive on the
// calling thread, so other tests only see plain malloc/free.
namespace {
// Points at the count of the innermost living AllocationCounter of this thread, or is null when
// there is none. Being thread-local it needs no lock, and allocations on other threads are not
// counted.
thread_local size_t* g_allocation_count = nullptr;
}  // namespace

// Out of line, so the compiler never pairs an inlined free() with the
// operator new that produced the pointer and warns about a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
  // Counts the request before malloc runs, so one that then fails is counted too. Nothing here may
  // allocate through operator new, or it would call itself without end.
  if (g_allocation_count != nullptr) ++*g_allocation_count;
  // malloc(0) may return null, which would look like exhaustion, while operator new must return a
  // non-null pointer even for size zero; hence at least one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // A plain new expression does not test for null, so failure has to leave as an exception.
  throw std::bad_alloc();
}
// Must release with free because operator new above takes its memory from malloc. The default
// new[] and delete[] forward to the single-object forms, so arrays pass through this pair as well.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form, which the compiler may call when it knows the object's size. It needs the same
// replacement as the unsized one, since both receive malloc memory; free has no use for the size.
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace chat_relay::testing {
// Saves the enclosing counter and installs its own, so counters nest like a stack and an
// allocation goes to the innermost one only. The address of count_ is kept in the thread's
// pointer, so the object must stay in place while it lives.
AllocationCounter::AllocationCounter() : outer_(g_allocation_count) {
  g_allocation_count = &count_;
}
// Puts the enclosing counter back without adding this count to it. Counters must be destroyed in
// reverse order of creation, on the thread that made them, or the pointer could be left at a
// count_ that is gone.
AllocationCounter::~AllocationCounter() {
  g_allocation_count = outer_;
}
}  // namespace chat_relay::testing

namespace chat_relay::http {
namespace {

using namespace std::string_literals;
using Status = ChunkedBodyReader::Status;

// Feeds `data` one byte more per call, as bytes trickling in would; returns
// the first non-zero result and the prefix length at which it came.
std::pair<size_t, size_t> head_end_bytewise(std::string_view data) {
  // find_head_end keeps its progress here between calls, so one variable must serve all prefixes
  // of the same input and start at 0 for a new one.
  size_t scan_from = 0;
  // Runs from the empty prefix up to the whole input inclusive. Only k bytes are visible to each
  // call, so a result at k equal to the end means the head was recognised on its very last byte.
  for (size_t k = 0; k <= data.size(); ++k) {
    size_t end = find_head_end(data.substr(0, k), scan_from);
    if (end != 0) return {end, k};
  }
  // Zero can stand for "never complete" because a complete head is never empty.
  return {0, data.size()};
}

// status is the expected HeadError status: 0 for a head that parses, otherwise the HTTP status to
// answer with.
struct HeadCase {
  std::string head;
  int status;
};

// The Content-Length rows sit on both sides of the 64-bit limit: 18446744073709551615 is 2^64 - 1
// and passes, one more gives 400. Equal repeated lengths pass and differing ones do not. A length
// beside Transfer-Encoding gives 400 even with gzip, which alone would give 501. A malformed
// version such as 1.10 is 400, while a well-formed but unsupported one such as 1.2 is 505.
TEST(HttpHeadParse, StatusOfHeads) {
  // The row with \0002 holds a NUL, octal \000, followed by the digit 2. It needs the s suffix,
  // because a plain literal turned into std::string would stop at the NUL. In \x01z the z also
  // ends the hex escape; a letter from a to f there would become part of it.
  const HeadCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET / HTTP/1.1\nHost: a\n\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 0},
      {"\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},  // leading empty lines are skipped
      {"GET / HTTP/1.0\r\n\r\n", 0},                   // HTTP/1.0 needs no Host
      {"PRI * HTTP/2.0\r\n\r\n", 0},                   // let through for the router's 400
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n", 0},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [v1.x]\r\n\r\n", 0},  // IPvFuture
      {"GET / HTTP/1.1\r\nHost: [v7.abc:def]:80\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [VeF.a-._~!$&'()*+,;=:]\r\n\r\n", 0},
      {"GET http://[v1.x]/ HTTP/1.1\r\nHost: [v1.x]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example%41\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},  // empty Host is allowed by its grammar
      {"GET /caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\nX-Any: \xC3\xA9\t\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n", 0},

      // Request line.
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"GET /\r\nHost: a\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {" GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", 400},
      // Targets.
      {"GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x7Fz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\tz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET ftp://example.com/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET http://user@example.com/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},  // authority-form is CONNECT's
      {"CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"CONNECT example.com HTTP/1.1\r\nHost: a\r\n\r\n", 400},  // port required
      {"CONNECT * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // Header lines.
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n\tX-A: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n: empty name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX(A): 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\x01\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\x7F\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\rX-B: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\0002\r\n\r\n"s, 400},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: []\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1.]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [vx.a]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v.a]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1a]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1.a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1.a/]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1.a%41]\r\n\r\n", 400},  // no escapes in IPvFuture
      {"GET / HTTP/1.1\r\nHost: [v1.a]x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", 400},
      // Framing.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", 501},
      // Versions.
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"PRI / HTTP/2.0\r\n\r\n", 505},
      {"PRI * HTTP/3.0\r\n\r\n", 505},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.head);
    size_t scan_from = 0;
    // Each row ends with its empty line, so the expected end is the full size, with skipped
    // leading empty lines counted in. Rows that the parser refuses must pass this too: finding the
    // end does not depend on the lines being valid.
    EXPECT_EQ(find_head_end(c.head, scan_from), c.head.size());
    auto [end, at] = head_end_bytewise(c.head);
    EXPECT_EQ(end, c.head.size());
    // The end must be found as soon as the last byte is in. A client sends nothing more until it
    // is answered, so waiting for another byte would stall both sides.
    EXPECT_EQ(at, c.head.size());

    RequestHead head;
    HeadError error = parse_request_head(c.head, head);
    EXPECT_EQ(error.status, c.status);
    // The 501 text is compared whole because it does not begin with its number; the texts for 400
    // and 505 do, so for them the first three characters suffice.
    if (c.status == 501) {
      EXPECT_EQ(error.text, "Unsupported transfer encoding");
    } else if (c.status != 0) {
      EXPECT_EQ(error.text.substr(0, 3), std::to_string(c.status)) << error.text;
    }
  }
}

// raw_path is the path still percent-encoded: /a%2Fb stays as it is, so an encoded slash can be
// told from a separator. Rows that omit the last member expect asterisk to be false.
struct TargetCase {
  std::string method;
  std::string target;
  std::string raw_path;
  bool has_query;
  std::string query;
  bool asterisk = false;
};

TEST(HttpHeadParse, SplitsTargets) {
  const TargetCase cases[] = {
      {"GET", "/a/b?x=1&y=%20", "/a/b", true, "x=1&y=%20"},
      {"GET", "/a%2Fb", "/a%2Fb", false, ""},
      {"GET", "/a?", "/a", true, ""},
      {"GET", "/a?b?c", "/a", true, "b?c"},
      {"GET", "http://example.com/p/q?x", "/p/q", true, "x"},
      {"GET", "HTTPS://example.com:8443", "/", false, ""},
      {"GET", "http://example.com?x", "/", true, "x"},
      {"GET", "http://[::1]:8080/v6", "/v6", false, ""},
      {"OPTIONS", "*", "*", false, "", true},
      {"CONNECT", "example.com:443", "", false, ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    // The Host value is the same for each row, even where the target names [::1]:8080, so the
    // parser must accept a target and a Host that differ.
    std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: example.com\r\n\r\n";
    RequestHead head;
    ASSERT_EQ(parse_request_head(text, head).status, 0);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.raw_path, c.raw_path);
    EXPECT_EQ(head.has_query, c.has_query);
    EXPECT_EQ(head.query, c.query);
    EXPECT_EQ(head.asterisk, c.asterisk);
  }
}

TEST(HttpHeadParse, FieldsFramingAndReuse) {
  RequestHead head;
  std::string first =
      "POST /submit?x HTTP/1.1\r\nHost: example.com\r\nContent-Length:  12 \r\nX-Empty:\r\n"
      "X-Tabs:\t a\tb \t\r\n\r\n";
  ASSERT_EQ(parse_request_head(first, head).status, 0);
  EXPECT_EQ(head.version_major, 1);
  EXPECT_EQ(head.version_minor, 1);
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(head.headers.size(), 4u);
  EXPECT_EQ(head.headers[0].name, "Host");
  EXPECT_EQ(head.headers[0].value, "example.com");
  // Spaces and tabs around a value are removed, those inside it are kept: "  12 " becomes "12",
  // and the X-Tabs value keeps the tab between a and b.
  EXPECT_EQ(head.headers[1].value, "12");
  EXPECT_EQ(head.headers[2].name, "X-Empty");
  EXPECT_EQ(head.headers[2].value, "");
  EXPECT_EQ(head.headers[3].value, "a\tb");
  EXPECT_EQ(head.body_kind, BodyKind::kLength);
  EXPECT_EQ(head.content_length, 12u);

  // The same RequestHead serves the next request on the connection: nothing
  // of the first may linger.
  ASSERT_EQ(parse_request_head("GET / HTTP/1.0\r\n\r\n", head).status, 0);
  EXPECT_TRUE(head.headers.empty());
  EXPECT_EQ(head.body_kind, BodyKind::kNone);
  EXPECT_EQ(head.content_length, 0u);
  EXPECT_FALSE(head.has_query);
  EXPECT_EQ(head.version_minor, 0);

  ASSERT_EQ(
      parse_request_head("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", head)
          .status,
      0);
  EXPECT_EQ(head.body_kind, BodyKind::kChunked);

  // A reused head parses a typical request without touching the heap.
  std::string typical =
      "GET /usr/alice HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  // A warm-up: this head has five headers, more than the four at most in the parses above, so the
  // head may still need to grow its storage here. Only the repeat below is counted.
  ASSERT_EQ(parse_request_head(typical, head).status, 0);
  // Counts from here to the end of the scope, so nothing else that allocates may be placed before
  // the count is read. This relies on a passing ASSERT_EQ not allocating either.
  testing::AllocationCounter allocations;
  ASSERT_EQ(parse_request_head(typical, head).status, 0);
  EXPECT_EQ(allocations.count(), 0u);
}

struct KeepAliveCase {
  std::string head;
  bool keep_alive;
};

// HTTP/1.1 stays open unless Connection lists close; HTTP/1.0 closes unless it lists keep-alive,
// and close wins when both appear. Words are matched whole and in either case, so "closed" has no
// effect but "CLOSE" does. Several Connection lines count together, as the row with foo and then
// keep-alive shows.
TEST(HttpHeadParse, KeepAlive) {
  const KeepAliveCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive ,\tCLOSE\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
      // HTTP/1.0 has no chunked framing: serve the request, then close.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"PRI * HTTP/2.0\r\n\r\n", false},
  };
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.head);
    RequestHead head;
    ASSERT_EQ(parse_request_head(c.head, head).status, 0);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
  }
}

TEST(HttpHeadEnd, LeavesPipelinedBytesAndNeedsARequestLine) {
  std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string both = first + "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  size_t scan_from = 0;
  // Only the first head is reported; the bytes of the second request stay in the buffer for the
  // caller's next search.
  EXPECT_EQ(find_head_end(both, scan_from), first.size());
  EXPECT_EQ(head_end_bytewise(both).first, first.size());

  // Empty lines alone are what a client may send before a request line;
  // they do not end a head.
  std::string blank = "\r\n\n\r\n\r\n\n";
  // scan_from still describes the previous buffer and must be reset before a different one is
  // searched.
  scan_from = 0;
  EXPECT_EQ(find_head_end(blank, scan_from), 0u);
  EXPECT_EQ(head_end_bytewise(blank).first, 0u);
}

// The prefixes of a 2^20-byte head add up to about 2^39 bytes, the half terabyte meant below. No
// time limit is checked, so a lost resume position shows as a very slow run, not as a failed
// expectation.
TEST(HttpHeadEnd, MegabyteHeadFedByteByByte) {
  // Each call resumes where the last stopped; a search that started over
  // would read half a terabyte here instead of one megabyte.
  std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1 << 20, 'x') + "\r\n\r\n";
  auto [end, at] = head_end_bytewise(head);
  EXPECT_EQ(end, head.size());
  EXPECT_EQ(at, head.size());
}

// '+' is left alone, since it means a space only in form data, and hex digits may be of either
// case. "%00" decodes to a real NUL, so the output can contain one; its expected value needs the s
// suffix or it would be an empty string.
TEST(HttpPercentDecode, StrictEscapes) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"/plain+path", true, "/plain+path"},
      {"/a%20b%2f%2F", true, "/a b//"},
      {"%C3%a9", true, "\xC3\xA9"},
      {"%00", true, "\0"s},
      {"%", false, ""},
      {"/a%2", false, ""},
      {"%zz", false, ""},
      {"%G0", false, ""},
      {"%0g", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts non-empty so that the first row, which expects "" from "", would catch a decoder that
    // appended to the output or left it untouched.
    std::string out = "stale";
    EXPECT_EQ(percent_decode(c.in, out), c.ok);
    // After a bad escape only the return value is checked, so callers should not rely on what out
    // holds then.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// Feeds `input` to a fresh reader in two pieces cut at `cut`, keeping
// unconsumed bytes for the next call as the server does. Returns the final
// status and the bytes not taken once the reader is done.
std::pair<Status, std::string> feed_split(std::string_view input, size_t cut) {
  ChunkedBodyReader reader;
  const std::string_view pieces[] = {input.substr(0, cut), input.substr(cut)};
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    pending.append(pieces[i]);
    auto result = reader.feed(pending);
    // The reader may leave bytes at the end of its input, so only the consumed ones are dropped
    // and the rest comes before the next piece.
    pending.erase(0, result.consumed);
    if (result.status == Status::kDone) {
      // The second piece has not been added yet when the body ends in the first. Adding it makes
      // the result the same for each cut: with a 5-byte body cut at 8, pending holds "GET" and
      // gains the rest of the request line.
      if (i == 0) pending.append(pieces[1]);
      return {Status::kDone, pending};
    }
    if (result.status == Status::kError) return {Status::kError, pending};
  }
  return {Status::kNeedMore, pending};
}

// Feeds one byte per call; returns the final status and the position after
// the byte that finished (or failed) the body.
std::pair<Status, size_t> feed_bytewise(std::string_view input) {
  ChunkedBodyReader reader;
  std::string pending;
  for (size_t i = 0; i < input.size(); ++i) {
    pending.push_back(input[i]);
    auto result = reader.feed(pending);
    pending.erase(0, result.consumed);
    // i + 1 bytes have been given and pending holds those not taken, so the difference is the
    // number consumed. For "0\r\n\r\n" the reader finishes at i = 4 with pending empty, which
    // gives 5.
    if (result.status != Status::kNeedMore) return {result.status, i + 1 - pending.size()};
  }
  return {Status::kNeedMore, input.size()};
}

// The last two bodies sit exactly on the limits, line ends not counted: kMaxTrailerLine - 1
// letters plus the colon, and "3;" plus kMaxChunkSizeLine - 2 letters. The next test makes each
// line one character longer and expects failure, so the two tables must change together.
TEST(ChunkedBody, ValidBodiesAtEverySplit) {
  const std::string bodies[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "A\r\n0123456789\r\na\r\n0123456789\r\n000\r\n\r\n",
      "5;name=value;flag\r\nhello\r\n0;last\r\n\r\n",
      "5 ;name\r\nhello\r\n0\r\n\r\n",
      "5\nhello\n0\n\n",
      "3\r\n\r\n\n\r\n0\r\n\r\n",  // data bytes that look like line ends
      "0\r\nX-Trailer: value\r\nChecksum:\t1 2\r\n\r\n",
      "0\nX-Trailer:v\n\n",
      "3\r\nabc\r\n0\r\n" + std::string(kMaxTrailerLine - 1, 'T') + ":\r\n\r\n",
      "3;" + std::string(kMaxChunkSizeLine - 2, 'e') + "\r\nabc\r\n0\r\n\r\n",
  };
  // Plays the next pipelined request. Getting it back whole shows that the reader takes nothing
  // beyond the body's last byte.
  const std::string next = "GET / HTTP/1.1\r\n";
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    std::string input = body + next;
    // Cut 0 makes the first call see no bytes at all, which must be neither an end nor an error.
    // Other cuts fall inside a size, between \r and \n or within data, so the reader has to carry
    // its state across calls.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      auto [status, left] = feed_split(input, cut);
      ASSERT_EQ(status, Status::kDone) << "cut at " << cut;
      ASSERT_EQ(left, next) << "cut at " << cut;
    }
    auto [status, at] = feed_bytewise(input);
    EXPECT_EQ(status, Status::kDone);
    EXPECT_EQ(at, body.size());
  }
}

// Each body contains enough bytes to prove the fault, so kNeedMore is a wrong answer here as well:
// in "5\rX" the X after a bare \r settles it. The row of kMaxChunkSizeLine + 1 zeros has the value
// 0, so only its length can make it fail.
TEST(ChunkedBody, MalformedOrOverlongBodiesFail) {
  const std::string bodies[] = {
      "x\r\n",
      "\r\n",
      ";ext\r\n",
      " 5\r\nhello\r\n0\r\n\r\n",
      "5\r\nhelloX\r\n0\r\n\r\n",
      "5\r\nhello\rX",
      "5\rX",
      "5;a\x01\r\nhello\r\n0\r\n\r\n",
      "10000000000000000\r\n",  // 2^64 does not fit
      "0\r\nno-colon\r\n\r\n",
      "0\r\n: no name\r\n\r\n",
      "0\r\n folded: x\r\n\r\n",
      "0\r\nX-A: a\x01\r\n\r\n",
      "0\r\nX-A: a\rX\r\n\r\n",
      "3;" + std::string(kMaxChunkSizeLine - 1, 'e') + "\r\nabc\r\n0\r\n\r\n",
      std::string(kMaxChunkSizeLine + 1, '0') + "\r\n\r\n",
      "0\r\n" + std::string(kMaxTrailerLine, 'T') + ":\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    // Cutting the overlong lines at each position also checks that line length is counted across
    // calls and does not start again with each feed.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(feed_split(body, cut).first, Status::kError) << "cut at " << cut;
    }
    EXPECT_EQ(feed_bytewise(body).first, Status::kError);
  }
}

TEST(ChunkedBody, LargestSizeAndFinalStates) {
  // Sixteen F digits are 2^64 - 1, the largest size accepted. Only nine data bytes follow, so the
  // reader must still want more; arithmetic that added even one to the size would wrap to 0.
  ChunkedBodyReader big;
  auto result = big.feed("FFFFFFFFFFFFFFFF\r\nsome data");
  EXPECT_EQ(result.status, Status::kNeedMore);

  // Once done or failed, the reader takes nothing more.
  ChunkedBodyReader done;
  EXPECT_EQ(done.feed("0\r\n\r\n").status, Status::kDone);
  // These bytes would form a valid start of another body, yet none are consumed, so whatever
  // follows a finished body is left for the caller.
  result = done.feed("1\r\nx\r\n");
  EXPECT_EQ(result.status, Status::kDone);
  EXPECT_EQ(result.consumed, 0u);

  ChunkedBodyReader failed;
  // Fails without waiting for a line end, since a first character that is no hex digit already
  // decides it.
  EXPECT_EQ(failed.feed("zz").status, Status::kError);
  result = failed.feed("0\r\n\r\n");
  EXPECT_EQ(result.status, Status::kError);
  EXPECT_EQ(result.consumed, 0u);
}

}  // namespace
}  // namespace chat_relay::http

namespace chat_relay::http {
namespace {

// "5 5" must be read neither as 55 nor as 5 with the rest ignored. Programs that took different
// sizes from the same line would disagree on where the body ends and the next request begins.
TEST(ChunkedBody, OnlyWhitespaceAndExtensionsMayFollowTheSize) {
  struct Case {
    std::string_view body;
    ChunkedBodyReader::Status status;
  };
  const Case cases[] = {
      {"5 \t;ext=1\r\nhello\r\n0\r\n\r\n", ChunkedBodyReader::Status::kDone},
      {"5  \r\nhello\r\n0\r\n\r\n", ChunkedBodyReader::Status::kDone},
      {"5 5\r\nhello\r\n0\r\n\r\n", ChunkedBodyReader::Status::kError},
      {"5 x\r\nhello\r\n0\r\n\r\n", ChunkedBodyReader::Status::kError},
      {"5\tx\r\nhello\r\n0\r\n\r\n", ChunkedBodyReader::Status::kError},
  };
  for (const Case& c : cases) {
    // A new reader for each row, because one that has finished or failed keeps answering with its
    // old status.
    ChunkedBodyReader reader;
    EXPECT_EQ(reader.feed(c.body).status, c.status) << c.body;
  }
}

}  // namespace
}  // namespace chat_relay::http
