#include <util/translation.h>

TranslationHook g_translation_hook;

bilingual_str UntranslatedMessage(std::string text)
{
    bilingual_str out{text, {}};
    out.translated = std::move(text);
    return out;
}

bilingual_str TranslatedMessage(const char* literal)
{
    return bilingual_str{literal, g_translation_hook ? g_translation_hook(literal) : std::string{literal}};
}

bilingual_str Join(const std::vector<bilingual_str>& list, const bilingual_str& separator)
{
    bilingual_str out;
    for (size_t i{0}; i < list.size(); ++i) {
        if (i > 0) out += separator;
        out += list[i];
    }
    return out;
}
