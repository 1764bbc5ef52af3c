#include <test/util/http_parse.h>

#include <algorithm>
#include <stdexcept>

namespace test {

HTTPParseOutcome ParseInPieces(std::string_view input, std::span<const size_t> pieces)
{
    HTTPRequest request;
    std::string buffer;
    const auto feed{[&](size_t n) {
        buffer.append(input.substr(0, n));
        input.remove_prefix(n);
        ParseBufferedInput(buffer, request);
    }};
    try {
        for (const size_t piece : pieces) feed(std::min(piece, input.size()));
        if (!input.empty()) feed(input.size());
    } catch (const quenta_http::ContentTooLargeError& e) {
        return {.state = HTTPParseState::FAILED, .error = e.what(), .too_large = true, .rest = buffer};
    } catch (const std::runtime_error& e) {
        return {.state = HTTPParseState::FAILED, .error = e.what(), .rest = buffer};
    }
    return {.state = request.ParseState(), .method = request.Method(), .target = request.Target(), .minor = request.VersionMinor(),
            .body = request.Body(), .headers = request.Headers().Entries(), .rest = buffer};
}

HTTPParseOutcome ParseInSteps(std::string_view input, size_t step)
{
    return ParseInPieces(input, std::vector<size_t>((input.size() + step - 1) / step, step));
}

} // namespace test
