#include <clientversion.h>

#include <string>

std::string FormatFullVersion()
{
    return "v" + std::to_string(CLIENT_VERSION / 10000) + "." + std::to_string((CLIENT_VERSION / 100) % 100) + "." +
           std::to_string(CLIENT_VERSION % 100);
}
