#include <node/database_args.h>

#include <common/args.h>
#include <dbwrapper.h>

namespace node {

void ReadDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    if (const std::optional<bool> value{args.GetOptionalBool("-forcecompactdb")}) options.force_compaction = *value;
}

} // namespace node
