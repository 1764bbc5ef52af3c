// User-facing messages in two languages.
//
// A `bilingual_str` carries the untranslated English text (for logs and RPC)
// and its translation (for the GUI). Translations come from a process-wide
// hook that the GUI installs; without it both halves are equal.
// Thread-safety: install `g_translation_hook` once at start-up, before other
// threads translate; everything else is free of shared state.
#ifndef QUENTA_UTIL_TRANSLATION_H
#define QUENTA_UTIL_TRANSLATION_H

#include <tinyformat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct bilingual_str {
    std::string original;
    std::string translated;

    /** A message counts as empty when its untranslated text is. */
    bool empty() const { return original.empty(); }
    void clear()
    {
        original.clear();
        translated.clear();
    }
    bilingual_str& operator+=(const bilingual_str& rhs)
    {
        original += rhs.original;
        translated += rhs.translated;
        return *this;
    }
    friend bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
    {
        lhs += rhs;
        return lhs;
    }
    friend bool operator==(const bilingual_str&, const bilingual_str&) = default;
};

/** Maps an English literal to its translation. */
using TranslationHook = std::function<std::string(const char*)>;

/** The installed translator; empty when the program has none (daemon, tools, tests). */
extern TranslationHook g_translation_hook;

/** The same text in both halves. */
bilingual_str UntranslatedMessage(std::string text);
inline bilingual_str Untranslated(std::string text) { return UntranslatedMessage(std::move(text)); }

/** The literal, and its translation through the hook (the literal itself without a hook). */
bilingual_str TranslatedMessage(const char* literal);
inline bilingual_str _(const char* literal) { return TranslatedMessage(literal); }

/** Joins the untranslated halves with each other and the translated halves with each other. */
bilingual_str Join(const std::vector<bilingual_str>& list, const bilingual_str& separator);

namespace tinyformat {
/**
 * Formats a translatable literal and its translation with the same values.
 * A malformed untranslated text throws format_error as `format` does. A
 * translation with the wrong conversions comes from a translation file, not
 * from the code: it must not turn an error report into a second error, so the
 * translated half then falls back to the formatted English text.
 */
template <typename... Args>
bilingual_str FormatTranslated(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    bilingual_str out{format(fmt.fmt, args...), {}};
    const bilingual_str literal{TranslatedMessage(fmt.fmt)};
    if (literal.translated == literal.original) {
        out.translated = out.original;
        return out;
    }
    try {
        out.translated = format(literal.translated, args...);
    } catch (const format_error&) {
        out.translated = out.original;
    }
    return out;
}
} // namespace tinyformat

#endif // QUENTA_UTIL_TRANSLATION_H
