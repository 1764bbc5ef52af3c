// LineReader against a model over the same bytes: each call returns what the
// model says (line, block, nothing or an error), views point into the buffer
// at the cursor, and the cursor only moves on success.
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/linereader.h>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

// Input: maximum line length, number of calls, one byte per call (ReadLength of the
// low 7 bits when the top bit is set, else ReadLine), then the buffer.
FUZZ_TARGET(line_reader, .seeds = {std::string{"\x20\x04\x00\x00\x00\x84GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 37},
                                   std::string{"\x03\x03\x00\x81\x00xyz\nuvwx\n", 14},
                                   std::string{"\x00\x06\x00\x00\x00\x00\x00\x00\n\r\n\r\r\n\r", 15}})
{
    fuzz::DataProvider provider{buffer};
    const size_t max_line_length{provider.ConsumeIntegralInRange<size_t>(0, 64)};
    const std::vector<uint8_t> ops{provider.ConsumeBytes(provider.ConsumeIntegralInRange<size_t>(0, 16))};
    const std::vector<uint8_t> data{provider.ConsumeRemainingBytes()};
    const std::string_view all{reinterpret_cast<const char*>(data.data()), data.size()};

    LineReader reader{std::as_bytes(std::span{data}), max_line_length};
    for (const uint8_t op : ops) {
        const size_t at{reader.Consumed()};
        Assert(at + reader.Remaining() == data.size());
        const std::string_view rest{all.substr(at)};
        if (op & 0x80) {
            const size_t n{static_cast<size_t>(op & 0x7f)};
            try {
                const std::string_view block{reader.ReadLength(n)};
                Assert(n <= rest.size() && block.data() == rest.data() && block.size() == n);
                Assert(reader.Consumed() == at + n);
            } catch (const std::runtime_error&) {
                Assert(n > rest.size() && reader.Consumed() == at);
            }
            continue;
        }
        const size_t newline{rest.find('\n')};
        const bool too_long{newline == std::string_view::npos ? rest.size() > max_line_length
                                                              : newline > max_line_length};
        try {
            const std::optional<std::string_view> line{reader.ReadLine()};
            Assert(!too_long);
            if (!line) {
                Assert(newline == std::string_view::npos && reader.Consumed() == at);
                continue;
            }
            Assert(newline != std::string_view::npos && line->data() == rest.data());
            const bool cr_dropped{newline > 0 && rest[newline - 1] == '\r'};
            Assert(line->size() == newline - (cr_dropped ? 1 : 0));
            Assert(reader.Consumed() == at + newline + 1);
        } catch (const std::runtime_error&) {
            Assert(too_long && reader.Consumed() == at);
        }
    }
}
