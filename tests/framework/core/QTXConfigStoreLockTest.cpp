// The turn of a configuration store: one holder at a time across processes, a bounded wait with
// its reason, a holder killed lets go, and the store's own folder cleared of what a killed store
// left there (and of nothing else).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "KoveTestSupport.h"
#include "QTXConfigArchive.h"
#include "QTXConfigStoreLock.h"

using namespace kovetest;

namespace
{
class QTXConfigStoreLockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("KOVE_SIM", tDevice.Dir().c_str(), 1);
        PlatReloadSimulation();
    }
    void TearDown() override
    {
        unsetenv("KOVE_SIM");
        PlatReloadSimulation();
    }

    // A process of the device that takes the lock and holds it until it is killed.
    pid_t StartHolder(const std::string& holder = std::string())
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0)
        {
            close(ready[0]);
            const CConfigurationStoreLock held(0, holder);
            const char answer = held.Held() ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 0;
        EXPECT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        EXPECT_EQ(answer, 'y');
        return pid;
    }

    CSimDevice tDevice;
};

TEST_F(QTXConfigStoreLockTest, OneHolderAtATimeAndAKilledHolderLetsGo)
{
    const pid_t holder = StartHolder();
    const auto before = std::chrono::steady_clock::now();
    {
        const CConfigurationStoreLock waited(100);
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
        EXPECT_FALSE(waited.Held());
        EXPECT_TRUE(waited.ArchivePath().empty());
        EXPECT_EQ(waited.Why(), "another store of the configuration (of the hub or of the "
                                "updater) held /tmp/ConfigurationStore.lock for more than 100 ms");
    }

    // Killed, the holder lets go: the next store has its turn.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // A holder that keeps the turn long names itself in the reason of a store refused meanwhile;
    // the next holder's turn says nothing of it.
    const pid_t reset = StartHolder("the hub's device-wide reset");
    EXPECT_EQ(CConfigurationStoreLock(10).Why(),
              "another store of the configuration (of the hub or of the updater) held "
              "/tmp/ConfigurationStore.lock for more than 10 ms; it is held by the hub's "
              "device-wide reset (process " +
                  std::to_string(reset) + ")");
    kill(reset, SIGKILL);
    waitpid(reset, nullptr, 0);
    const pid_t plain = StartHolder();
    EXPECT_EQ(CConfigurationStoreLock(10).Why(),
              "another store of the configuration (of the hub or of the updater) held "
              "/tmp/ConfigurationStore.lock for more than 10 ms");
    kill(plain, SIGKILL);
    waitpid(plain, nullptr, 0);
    const CConfigurationStoreLock turn(QTX_CONFIG_STORE_WAIT_MS);
    ASSERT_TRUE(turn.Held()) << turn.Why();
    // A second store of this process (another thread of the hub) waits for it as well.
    EXPECT_FALSE(CConfigurationStoreLock(0).Held());
}

TEST_F(QTXConfigStoreLockTest, TheTurnRemovesOnlyWhatAKilledStoreLeft)
{
    const std::string folder = tDevice.Path("/tmp/ConfigurationStore/");
    // A store killed while tar wrote, one killed after gzip, and names of other forms.
    const char* left[] = {"123/Config.tar", "124/Config.tar.gz"};
    const char* kept[] = {"125/Config.tar.gz.1", "x12/Config.tar", "Config.tar.gz", "notes.txt"};
    for (const char* name : left)
    {
        std::filesystem::create_directories(std::filesystem::path(folder + name).parent_path());
        std::ofstream(folder + name) << "left";
    }
    for (const char* name : kept)
    {
        std::filesystem::create_directories(std::filesystem::path(folder + name).parent_path());
        std::ofstream(folder + name) << "kept";
    }
    {
        const CConfigurationStoreLock turn;
        ASSERT_TRUE(turn.Held()) << turn.Why();
        EXPECT_EQ(turn.ArchivePath(), folder + std::to_string(getpid()) + "/Config.tar.gz");
        for (const char* name : {"123", "124"})
            EXPECT_FALSE(std::filesystem::exists(folder + name)) << name;
        for (const char* name : kept)
            EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
        std::ofstream(turn.ArchivePath()) << "packed";
    }
    // The holder's own folder goes when it lets go.
    EXPECT_FALSE(std::filesystem::exists(folder + std::to_string(getpid())));
}
// A store that has its turn while a directory set aside by a reset is left finds a reset whose hub
// ended (a reset that runs holds the turn): it is refused with the reason, until the hub settles
// it; the reset's own store is not.
TEST_F(QTXConfigStoreLockTest, AStoreIsRefusedWhileAKilledResetsFolderIsSetAside)
{
    const std::string aside =
        tDevice.Path("/Applications/tmp/Driver/Configuration.before-factory-default");
    EXPECT_EQ(ConfigurationResetPaths().sSetAside, aside);
    const int partition = PlatOpen("/dev/mtd_data", O_RDWR);
    ASSERT_GE(partition, 0);
    EXPECT_EQ(ConfigurationStoreRefusal(partition), "");
    std::filesystem::create_directories(aside);
    EXPECT_NE(ConfigurationStoreRefusal(partition).find(
                  "a device-wide reset whose hub ended left the configuration directory set "
                  "aside as Configuration.before-factory-default"),
              std::string::npos);
    EXPECT_EQ(ConfigurationStoreRefusal(partition, "", true), "");
    PlatClose(partition);
}
} // namespace
