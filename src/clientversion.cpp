#include <clientversion.h>

#include <quenta-build-config.h>
#include <tinyformat.h>
#include <util/string.h>
#include <util/translation.h>

#include <string>

namespace {
/** The year the current release's notices are dated. */
constexpr int COPYRIGHT_YEAR{2026};

std::string FormatVersion(int version)
{
    return strprintf("%d.%d.%d", version / 10000, (version / 100) % 100, version % 100);
}
} // namespace

std::string FormatFullVersion()
{
    return "v" + FormatVersion(CLIENT_VERSION);
}

std::string FormatUserAgent(const std::string& name, int nClientVersion, const std::vector<std::string>& comments)
{
    const std::string comment_text{comments.empty() ? std::string{} : strprintf("(%s)", JoinStrings(comments, "; "))};
    return strprintf("/%s:%s%s/", name, FormatVersion(nClientVersion), comment_text);
}

std::string FormatCopyrightHolders(std::string_view prefix)
{
    return std::string{prefix} + tfm::FormatTranslated("The %s developers", PACKAGE_NAME).translated;
}

std::string BuildLicenseText()
{
    std::string text{FormatCopyrightHolders(strprintf("Copyright (C) %d ", COPYRIGHT_YEAR))};
    text += "\n\n";
    text += strprintf("%s is free software, distributed under the MIT software license; see <https://opensource.org/license/mit>.", PACKAGE_NAME);
    text += "\n\n";
    text += "This is experimental software. It comes without warranty of any kind; you use it at your own risk.";
    text += "\n\n";
    text += strprintf("Please report problems at <%s>.", PACKAGE_BUGREPORT);
    text += "\n";
    return text;
}
