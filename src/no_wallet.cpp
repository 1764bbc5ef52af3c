// The wallet part of a program built without the wallet: no wallet support,
// and every wallet option name accepted (hidden) so that configuration files
// written for a node with a wallet still load.
#include <walletinitinterface.h>

#include <common/args.h>
#include <logging.h>

namespace {

class NoWalletInit : public WalletInitInterface
{
public:
    bool WalletSupported() const override { return false; }

    void RegisterWalletOptions(ArgsManager& args) const override
    {
        args.AddHiddenOptions({
            "-addresstype",
            "-avoidpartialspends",
            "-changetype",
            "-consolidatefeerate=<amt>",
            "-disablewallet",
            "-discardfee=<amt>",
            "-fallbackfee=<amt>",
            "-keypool=<n>",
            "-maxapsfee=<n>",
            "-maxtxfee=<amt>",
            "-mintxfee=<amt>",
            "-signer=<cmd>",
            "-spendzeroconfchange",
            "-txconfirmtarget=<n>",
            "-wallet=<path>",
            "-walletbroadcast",
            "-walletdir=<dir>",
            "-walletnotify=<cmd>",
            "-walletrbf",
            "-unsafesqlitesync",
            "-walletrejectlongchains",
            "-walletcrosschain",
        });
    }

    bool ParameterInteraction() const override { return true; }

    void Construct(node::NodeContext&) const override { LogInfo("Wallet disabled!\n"); }
};

const NoWalletInit g_no_wallet_init;

} // namespace

const WalletInitInterface& g_wallet_init_interface{g_no_wallet_init};
