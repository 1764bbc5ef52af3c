#include <util/string.h>

#include <algorithm>

namespace util::detail {
// Only ever named inside the consteval check of ConstevalFormatString, where
// reaching them is a compile error; they never run.
void FormatLiteralIsMalformed() {}
void FormatLiteralValueCountMismatch() {}
} // namespace util::detail

std::vector<std::string_view> SplitStringView(std::string_view text, std::string_view separators, bool keep_separators)
{
    std::vector<std::string_view> pieces;
    size_t start{0};
    for (size_t pos{text.find_first_of(separators)}; pos != std::string_view::npos;
         pos = text.find_first_of(separators, pos + 1)) {
        pieces.push_back(text.substr(start, pos - start + (keep_separators ? 1 : 0)));
        start = pos + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separators)
{
    const auto views{SplitStringView(text, separators)};
    return {views.begin(), views.end()};
}

std::vector<std::string> SplitString(std::string_view text, char separator)
{
    return SplitString(text, std::string_view{&separator, 1});
}

void ReplaceAllText(std::string& text, std::string_view search, std::string_view replacement)
{
    if (search.empty()) return;
    for (size_t pos{text.find(search)}; pos != std::string::npos; pos = text.find(search, pos + replacement.size())) {
        text.replace(pos, search.size(), replacement);
    }
}

std::string ToLowerCopy(std::string_view text)
{
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), ToLowerAscii);
    return out;
}

std::string CapitalizeFirst(std::string text)
{
    if (!text.empty()) text[0] = ToUpperAscii(text[0]);
    return text;
}

bool SpanEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

std::string_view TrimStringView(std::string_view text, std::string_view pattern)
{
    const size_t front{text.find_first_not_of(pattern)};
    if (front == std::string_view::npos) return {};
    const size_t back{text.find_last_not_of(pattern)};
    return text.substr(front, back - front + 1);
}

std::string TrimString(std::string_view text, std::string_view pattern)
{
    return std::string{TrimStringView(text, pattern)};
}

std::string FormatParagraph(std::string_view text, size_t width, size_t indent)
{
    const std::string indent_text(indent, ' ');
    std::string out;
    bool first_line{true};
    // An empty line gets no indent: it would only be trailing blanks.
    const auto new_line = [&](bool has_content) {
        if (!first_line) {
            out.append("\n");
            if (has_content) out.append(indent_text);
        }
        first_line = false;
    };
    for (const std::string_view line : SplitStringView(text, "\n")) {
        new_line(!line.empty());
        std::string_view rest{line};
        while (rest.size() > width) {
            // The last blank that leaves at most `width` characters before it;
            // a blank at the very start cannot be a wrap point.
            size_t brk{rest.find_last_of(' ', width)};
            if (brk == std::string_view::npos || brk == 0) {
                brk = rest.find(' ', std::max<size_t>(width, 1));
                if (brk == std::string_view::npos) break; // one long word: keep it whole
            }
            const size_t content_end{rest.find_last_not_of(' ', brk)};
            out.append(rest.substr(0, content_end == std::string_view::npos ? 0 : content_end + 1));
            const size_t next{rest.find_first_not_of(' ', brk)};
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            if (rest.empty()) break;
            new_line(true);
        }
        out.append(rest);
    }
    return out;
}

std::string FormatDetailList(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (size_t i{0}; i < items.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append("- ").append(items[i]);
    }
    return out;
}
