#include <interfaces/init.h>

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/rpc.h>
#include <interfaces/wallet.h>

#include <stdexcept>

namespace interfaces {

Init::~Init() = default;

std::unique_ptr<Node> Init::makeNode() { return nullptr; }
std::unique_ptr<Chain> Init::makeChain() { return nullptr; }
std::unique_ptr<Mining> Init::makeMining() { return nullptr; }
std::unique_ptr<WalletLoader> Init::makeWalletLoader(Chain&) { return nullptr; }
std::unique_ptr<Echo> Init::makeEcho() { return nullptr; }
std::unique_ptr<Rpc> Init::makeRpc() { return nullptr; }
ipc::Ipc* Init::ipc() { return nullptr; }
bool Init::canListenIpc() { return false; }

std::unique_ptr<Mining> Init::makeMiningOld2()
{
    throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
}

} // namespace interfaces
