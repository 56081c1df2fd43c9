#include "TestSupport.h"

#include "kit/models/KeychainTokenStore.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

using namespace orvella;
using namespace orvella::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Each case points the session bus somewhere no Secret Service answers; ctest runs every test in
// a process of its own, so the bus address is read fresh.
TEST(TokenStoreWithoutService, NoSecretServiceReadsAsNoTokenWithinASecond) {
    TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    const KeychainTokenStore store("com.orvella.test-token", "tests");

    const auto start = Clock::now();
    EXPECT_FALSE(store.token());
    store.save("hf_unsaved");
    EXPECT_FALSE(store.token());
    store.remove();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(TokenStoreWithoutService, AFrozenBusReadsAsNoTokenAfterTheTimeout) {
    // A socket that takes connections and never answers, like a hung bus.
    TempDir dir;
    const std::string path = (dir.path() / "frozen-bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

    const auto start = Clock::now();
    EXPECT_FALSE(KeychainTokenStore().token());
    EXPECT_LT(Clock::now() - start, KeychainTokenStore::timeout + std::chrono::seconds(2));
    ::close(listener);
}

}  // namespace
