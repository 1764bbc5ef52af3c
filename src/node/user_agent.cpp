#include <node/user_agent.h>

#include <clientversion.h>
#include <common/args.h>
#include <net_payloads.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <vector>

namespace node {

std::string g_user_agent{FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {})};

util::Result<std::string> UserAgentFromArgs(const ArgsManager& args)
{
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetOptionValues("-uacomment")) {
        if (comment != SanitizeText(comment, SAFE_CHARS_UA_COMMENT)) {
            return util::Error{tinyformat::FormatTranslated("User Agent comment (%s) contains unsafe characters.", comment)};
        }
        comments.push_back(comment);
    }
    std::string user_agent{FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, comments)};
    if (user_agent.size() > MAX_SUBVERSION_LENGTH) {
        return util::Error{tinyformat::FormatTranslated(
            "Total length of network version string (%i) exceeds maximum length (%i). Reduce the number or size of uacomments.",
            user_agent.size(), MAX_SUBVERSION_LENGTH)};
    }
    return user_agent;
}

} // namespace node
