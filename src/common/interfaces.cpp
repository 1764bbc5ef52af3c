// The small interface objects every program can hand out: the echo object and
// the two general-purpose registration handlers.
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <util/signal.h>

#include <utility>

namespace common {
namespace {

class CleanupHandler : public interfaces::Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup{std::move(cleanup)} {}
    ~CleanupHandler() override { CleanupHandler::disconnect(); }
    CleanupHandler(const CleanupHandler&) = delete;
    CleanupHandler& operator=(const CleanupHandler&) = delete;

    void disconnect() override
    {
        if (!m_cleanup) return;
        // Emptied before the call, so a clean-up that reaches this handler again runs only once.
        const std::function<void()> cleanup{std::exchange(m_cleanup, nullptr)};
        cleanup();
    }

private:
    std::function<void()> m_cleanup;
};

class SignalHandler : public interfaces::Handler
{
public:
    explicit SignalHandler(qtasignals::connection connection) : m_connection{std::move(connection)} {}
    ~SignalHandler() override { m_connection.disconnect(); }
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    void disconnect() override { m_connection.disconnect(); }

private:
    qtasignals::connection m_connection;
};

class EchoImpl : public interfaces::Echo
{
public:
    std::string echo(const std::string& echo) override { return echo; }
};

} // namespace
} // namespace common

namespace interfaces {

std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup)
{
    return std::make_unique<common::CleanupHandler>(std::move(cleanup));
}

std::unique_ptr<Handler> MakeSignalHandler(qtasignals::connection connection)
{
    return std::make_unique<common::SignalHandler>(std::move(connection));
}

std::unique_ptr<Echo> MakeEcho() { return std::make_unique<common::EchoImpl>(); }

} // namespace interfaces
