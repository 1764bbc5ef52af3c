// The HTTP request parser over arbitrary bytes cut at arbitrary points: it
// never crashes, ends exactly as when the same bytes arrive at once, keeps
// its limits, and leaves what follows a complete request untouched.
#include <httprequest.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/http_parse.h>
#include <util/check.h>

#include <string>
#include <vector>

using namespace std::string_literals;

// Input: the number of cuts and each piece size, then the bytes of the request.
FUZZ_TARGET(http_request, .seeds = {"\x02\x05\x03POST /a?b=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.0\r\n\r\n"s,
                                    "\x03\x01\x02\x01PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;x\r\n"
                                    "abcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n"s,
                                    "\x00GET / HTTP/1.9\nA:b\n\n"s})
{
    fuzz::DataProvider provider{buffer};
    std::vector<size_t> pieces(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t& piece : pieces) piece = provider.ConsumeIntegralInRange<size_t>(0, 64);
    const std::string input{provider.ConsumeRemainingString()};

    const test::HTTPParseOutcome whole{test::ParseInPieces(input)};
    Assert(test::ParseInPieces(input, pieces) == whole);
    if (input.size() <= 2048) Assert(test::ParseInSteps(input, 1) == whole);

    Assert(whole.body.size() <= quenta_http::MAX_BODY_SIZE);
    if (whole.too_large) Assert(whole.error == "Max body size exceeded" || whole.error == "Chunk will exceed max body size");
    if (whole.state == HTTPParseState::FAILED) Assert(whole.rest.empty());
    if (whole.state == HTTPParseState::COMPLETE) Assert(input.ends_with(whole.rest));
}
