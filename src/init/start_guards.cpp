#include <init/start_guards.h>

#include <clientversion.h>
#include <common/args.h>
#include <key.h>
#include <node/ui_signals.h>
#include <random.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

bool RunSanityChecks(const kernel::Context&, const ArgsManager& args)
{
    if (!RandomSelfCheck()) {
        ReportInitError(Untranslated("OS cryptographic RNG sanity check failure. Aborting."));
        return ReportInitError(tfm::FormatTranslated("Initialization sanity check failed. %s is shutting down.", PACKAGE_NAME));
    }
    if (!ECC_SelfCheck()) {
        return ReportInitError(tfm::FormatTranslated("Elliptic curve cryptography sanity check failure. %s is shutting down.", PACKAGE_NAME));
    }
    return LockNodeDirectories(args, /*probe_only=*/true);
}

bool LockDataDirectory(const fs::path& directory, bool probe_only)
{
    switch (util::LockDirectory(directory, ".lock", probe_only)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::ErrorWrite:
        return ReportInitError(tfm::FormatTranslated("Cannot write to directory '%s'; check permissions.", PathToString(directory)));
    case util::LockResult::ErrorLock:
        return ReportInitError(tfm::FormatTranslated("Cannot obtain a lock on directory %s. %s is probably already running.", PathToString(directory), PACKAGE_NAME));
    }
    Assert(!"an unknown lock result");
    return false;
}

bool LockNodeDirectories(const ArgsManager& args, bool probe_only)
{
    return LockDataDirectory(args.GetNetDataDir(), probe_only) && LockDataDirectory(args.GetBlocksDirPath(), probe_only);
}

bool AcquireDirectoryLocks(const ArgsManager& args)
{
    return LockNodeDirectories(args, /*probe_only=*/false);
}
