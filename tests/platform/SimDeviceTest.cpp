// The simulated device directory and its file-backed nodes.
#include "SimTestSupport.h"

#include "KoveSimDescription.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;

namespace
{
// Adds nothing to CSimFixture. The TEST_F cases below take their device folder from Dir() and run
// the tool through the fixture's Kovesim, which returns the tool's output and, given a pointer,
// fills in its exit status.
class SimDevice : public CSimFixture
{
};

// Waits for a forked child; true when it exited with 0.
bool ChildSucceeded(pid_t pid)
{
    // A child killed by a signal fails the WIFEXITED check, so it counts as a failure just as a
    // non-zero exit does.
    int status = 0;
    // Retries when a signal interrupts the wait. Any other waitpid error returns false without
    // reading status.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

TEST(SimDeviceFirstUse, EmptyDirectoryBecomesTheDefaultDeviceOnceForAllStarters)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path() + "/new";
    // Several processes start on the same missing directory at once; each
    // writes its own bus word and must find the one device.
    const int kStarters = 4;
    std::vector<pid_t> pids;
    // No device is opened in this process before the forks, so every child finds the folder
    // missing when it starts.
    for (int i = 0; i < kStarters; ++i)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            UseDevice(dir);
            int fd = PlatOpen("/dev/ryxfpga", O_RDWR);
            // Child i writes the word 0x100+i at 0x1000+4*i; for example, child 2 puts 0x102 at
            // 0x1008. Distinct addresses let the read-back below see whether all children reached
            // one and the same bus.
            SRaw raw(0x1000 + 4 * static_cast<uint32_t>(i), 4, 0);
            raw.SetWord(0, 0x100u + static_cast<uint32_t>(i));
            // The child counts as done only when the open worked, the ioctl returned 0 and the
            // block's own status word is 0.
            bool ok = fd >= 0 && PlatIoctl(fd, Request(0x49), raw.Data()) == 0 && raw.Status() == 0;
            // _exit skips the atexit handlers and stdio flushing the child inherited from the test
            // process, and its code is what ChildSucceeded reads.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(ChildSucceeded(pid));

    UseDevice(dir);
    int fd = PlatOpen("/dev/ryxfpga", O_RDWR);
    ASSERT_GE(fd, 0);
    SRaw raw(0, 4);
    // Address 0 holds the identity word, the same value the description's uIdWord carries below.
    ASSERT_EQ(0, PlatIoctl(fd, Request(0x48), raw.Data()));
    EXPECT_EQ(0u, raw.Status());
    EXPECT_EQ(0x0038564Bu, raw.Word(0)); // "KV8"
    // The 16 bytes from 0x1000 are the four children's words, and Word(i) is the one child i
    // wrote.
    SRaw words(0x1000, 4 * kStarters);
    ASSERT_EQ(0, PlatIoctl(fd, Request(0x48), words.Data()));
    for (int i = 0; i < kStarters; ++i)
        EXPECT_EQ(0x100u + static_cast<uint32_t>(i), words.Word(static_cast<size_t>(i)));
    PlatClose(fd);

    SSimDescription desc;
    ASSERT_TRUE(SimParseDescription(kovetest::ReadFile(dir + "/device.conf"), &desc, nullptr));
    EXPECT_EQ(0x0038564Bu, desc.uIdWord);
    EXPECT_EQ(12345u, desc.uSerial);
    EXPECT_EQ("10.000001", desc.sOrder);
    // The default slot mask has bits 1 and 2 set, which is 0x6.
    EXPECT_EQ((1u << 1) | (1u << 2), desc.uSlotMask);
    // The identity the base library reads from the production partition.
    std::string production = kovetest::ReadFile(dir + "/dev/mtd_production");
    // This is checked first so that the offsets 16 and 64 read below lie inside the string.
    ASSERT_GE(production.size(), 1024u);
    EXPECT_STREQ("12345", production.c_str() + 16);
    EXPECT_STREQ("10.000001", production.c_str() + 64);
    // Leaves the temporary folder before tmp goes out of scope, so later code in this process does
    // not use it.
    UseRealDevice();
}

TEST_F(SimDevice, NodesTheSimulationLacksAreMissing)
{
    // The list includes a name that would climb from the partition prefix to the device's
    // fpga.state file, a bare prefix with no partition name, and /dev/null, which is not handed to
    // the host's node.
    for (const char* path : {"/dev/interproc1", "/dev/ryxfpga0", "/dev/mtd_missing",
                             "/dev/mtd_../fpga.state", "/dev/mtd_", "/dev/null"})
    {
        // Cleared so that only this call's error can satisfy the ENOENT check.
        errno = 0;
        EXPECT_EQ(-1, PlatOpen(path, O_RDWR)) << path;
        EXPECT_EQ(ENOENT, errno) << path;
    }
}

TEST_F(SimDevice, SimulatedDescriptorsAreRealAndDistinct)
{
    int a = PlatOpen("/dev/ryxfpga", O_RDWR);
    int b = PlatOpen("/dev/ryxfpga", O_RDWR);
    int c = PlatOpen("/dev/cdi", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // The simulated descriptor carries close-on-exec, so programs started with exec do not inherit
    // it.
    EXPECT_EQ(FD_CLOEXEC, fcntl(a, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0x0038564Bu, ReadWord(c, 0));
    EXPECT_EQ(0, PlatClose(a));
    // fcntl failing shows that PlatClose closed the host descriptor itself.
    EXPECT_EQ(-1, fcntl(a, F_GETFD));
    // A closed descriptor no longer reaches the simulated driver.
    SRaw raw(0, 4);
    errno = 0;
    EXPECT_EQ(-1, PlatIoctl(a, Request(0x48), raw.Data()));
    // (qemu-user refuses a request it does not know before it looks at the descriptor.)
    EXPECT_EQ(kovetest::RunsUnderEmulator() ? ENOSYS : EBADF, errno);
    // Closing a leaves b, opened on the same node, working.
    EXPECT_EQ(0x0038564Bu, ReadWord(b, 0));
    PlatClose(b);
    PlatClose(c);
}

TEST_F(SimDevice, FlashPartitionIsTheFileBehindIt)
{
    const std::string file = Dir() + "/dev/mtd_data";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(8, write(fd, "ABCDEFGH", 8));
        close(fd);
    }
    // O_TRUNC and O_CREAT do not apply to a partition.
    int fd = PlatOpen("/dev/mtd_data", O_RDWR | O_TRUNC | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(2, PlatLseek(fd, 2, SEEK_SET));
    EXPECT_EQ(3, PlatRead(fd, buf, 3));
    // buf starts zeroed and only 3 bytes are read, so its last byte ends the string.
    EXPECT_STREQ("CDE", buf);
    EXPECT_EQ(0, PlatLseek(fd, 0, SEEK_SET));
    EXPECT_EQ(2, PlatWrite(fd, "xy", 2));
    // An ioctl request on this partition descriptor fails with -1.
    EXPECT_EQ(-1, PlatIoctl(fd, 0x4D01, nullptr));
    PlatClose(fd);
    // The write at offset 0 replaced AB in place. The other six bytes survive because O_TRUNC was
    // ignored.
    EXPECT_EQ("xyCDEFGH", kovetest::ReadFile(file));
}

TEST_F(SimDevice, PhysicalMemoryIsSharedThroughTheFile)
{
    const off_t kAddress = 0x40000000;
    int fd1 = PlatOpen("/dev/mem", O_RDWR | O_SYNC);
    int fd2 = PlatOpen("/dev/mem", O_RDONLY | O_SYNC);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    // Both mappings start at physical address 0x40000000. Word [1] is byte 4 there, the same word
    // read back from the file at the end.
    void* w = PlatMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd1, kAddress);
    void* r = PlatMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd2, kAddress);
    ASSERT_NE(MAP_FAILED, w);
    ASSERT_NE(MAP_FAILED, r);
    static_cast<volatile uint32_t*>(w)[1] = 0x12345678;
    EXPECT_EQ(0x12345678u, static_cast<volatile uint32_t*>(r)[1]);
    PlatMunmap(w, 4096);
    PlatMunmap(r, 4096);

    // Nothing maps past the 32-bit physical space.
    errno = 0;
    // 0xFFFFF000 plus 8192 ends at 0x100001000, 4096 bytes past 2^32, so the whole map is refused
    // with EINVAL.
    EXPECT_EQ(MAP_FAILED, PlatMmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd2, 0xFFFFF000));
    EXPECT_EQ(EINVAL, errno);
    PlatClose(fd1);
    PlatClose(fd2);

    // kovesim create starts the memory afresh.
    int status = -1;
    Kovesim({"create", Dir()}, &status);
    EXPECT_EQ(0, status);
    // The file is read without the platform layer, because a physical address is its file offset,
    // so kAddress+4 is the word written above. word starts at 1, so only the read can make it 0.
    int fd = open((Dir() + "/dev/mem").c_str(), O_RDONLY);
    uint32_t word = 1;
    EXPECT_EQ(4, pread(fd, &word, 4, kAddress + 4));
    EXPECT_EQ(0u, word);
    close(fd);
}

TEST_F(SimDevice, SharedMemoryObjectsBelongToTheDevice)
{
    // O_EXCL makes a leftover object of that name fail the test instead of being reused.
    int fd = PlatShmOpen("/KoveSimShmTest", O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 4096));
    void* w = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, w);
    static_cast<volatile uint32_t*>(w)[0] = 0xCAFE;
    munmap(w, 4096);
    close(fd);

    // The object lives in the device directory, not in the host's shared memory.
    int file = open((Dir() + "/dev/shm/KoveSimShmTest").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    uint32_t word = 0;
    EXPECT_EQ(4, pread(file, &word, 4, 0));
    EXPECT_EQ(0xCAFEu, word);
    close(file);
    EXPECT_EQ(-1, access("/dev/shm/KoveSimShmTest", F_OK));

    // Unlink takes the name without its leading slash. Afterwards, an open without O_CREAT fails.
    EXPECT_EQ(0, PlatShmUnlink("KoveSimShmTest"));
    EXPECT_EQ(-1, PlatShmOpen("/KoveSimShmTest", O_RDWR, 0));

    // A name can never lead out of the folder.
    const char* const bads[] = {"", "/", "a/b", "/../x", "..", nullptr};
    // Covers an empty name, the root alone, an inner slash, a climb, dot-dot and a null pointer.
    // Only a non-zero errno is required, not a particular one.
    for (const char* bad : bads)
    {
        errno = 0;
        EXPECT_EQ(-1, PlatShmOpen(bad, O_RDWR | O_CREAT, 0644)) << (bad ? bad : "null");
        EXPECT_NE(0, errno);
    }
}

TEST(SimDeviceFirstUse, MalformedDescriptionKeepsTheNodesClosed)
{
    kovetest::CTempDir tmp;
    {
        int fd = open((tmp.Path() + "/device.conf").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // family is valid but slot 99 is not, and the test expects that to keep the node closed.
        const char text[] = "family=KV8\nslots=1,99\n";
        ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), write(fd, text, sizeof text - 1));
        close(fd);
    }
    UseDevice(tmp.Path());
    errno = 0;
    EXPECT_EQ(-1, PlatOpen("/dev/ryxfpga", O_RDWR));
    EXPECT_EQ(EINVAL, errno);
    UseRealDevice();
}

TEST_F(SimDevice, FlashPartitionsStartErasedStayInsideAndCanBeMadeToFail)
{
    for (const char* name : {"data", "update", "boot", "bootimg"})
    {
        const std::string image = kovetest::ReadFile(Dir() + "/dev/mtd_" + name);
        EXPECT_FALSE(image.empty()) << name;
        // Erased flash reads as 0xFF throughout. find_first_not_of gives npos only when every byte
        // is 0xFF.
        EXPECT_EQ(std::string::npos, image.find_first_not_of('\xFF')) << name;
    }
    const std::string file = Dir() + "/dev/mtd_data";
    const off_t size = static_cast<off_t>(kovetest::ReadFile(file).size());
    int fd = PlatOpen("/dev/mtd_data", O_RDWR);
    ASSERT_GE(fd, 0);
    // A write that reaches past the end stops there; one at the end has no room.
    ASSERT_EQ(size - 2, PlatLseek(fd, size - 2, SEEK_SET));
    // From size-2, only two of the four bytes fit, and the file keeps its length, as the size
    // check after the ENOSPC write confirms.
    EXPECT_EQ(2, PlatWrite(fd, "abcd", 4));
    errno = 0;
    EXPECT_EQ(-1, PlatWrite(fd, "e", 1));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(size, static_cast<off_t>(kovetest::ReadFile(file).size()));

    int status = -1;
    // After this, writes to the data partition fail with EIO and leave its bytes as they were, so
    // the head still reads as erased.
    Kovesim({"flash", Dir(), "data", "fail"}, &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, PlatLseek(fd, 0, SEEK_SET));
    errno = 0;
    EXPECT_EQ(-1, PlatWrite(fd, "KCFG", 4));
    EXPECT_EQ(EIO, errno);
    char head[4] = {};
    EXPECT_EQ(4, PlatRead(fd, head, 4));
    EXPECT_EQ(std::string(4, '\xFF'), std::string(head, 4));
    Kovesim({"flash", Dir(), "data", "ok"}, &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(0, PlatLseek(fd, 0, SEEK_SET));
    EXPECT_EQ(4, PlatWrite(fd, "KCFG", 4));
    PlatClose(fd);
    EXPECT_EQ("KCFG", kovetest::ReadFile(file).substr(0, 4));

    // A partition file without write permission is a read-only partition, also for root.
    ASSERT_EQ(0, chmod(file.c_str(), 0444));
    // Mode 0444 refuses every open that asks to write, with EACCES even when the test runs as
    // root, while O_RDONLY still opens.
    for (int flags : {O_RDWR, O_WRONLY})
    {
        errno = 0;
        EXPECT_EQ(-1, PlatOpen("/dev/mtd_data", flags)) << flags;
        EXPECT_EQ(EACCES, errno) << flags;
    }
    fd = PlatOpen("/dev/mtd_data", O_RDONLY);
    EXPECT_GE(fd, 0);
    PlatClose(fd);
    // Restores the mode for whatever uses the file after this test.
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
}

TEST_F(SimDevice, GpioLinesShowSwitchesButtonAndHeldLines)
{
    // The ioctl gives 0 for an active line; value of lines first..first+count-1.
    auto lines = [](int fd, int first, int count)
    {
        // Bit i of the result is line first+i, set when the ioctl returns 0, the active state. The
        // line number travels as the pointer argument.
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            if (PlatIoctl(fd, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(first + i))) == 0)
                value |= 1u << i;
        return value;
    };
    int status = -1;
    Kovesim({"hex", Dir(), "9,6,0,0"}, &status);
    ASSERT_EQ(0, status);
    Kovesim({"button", Dir(), "on"}, &status);
    ASSERT_EQ(0, status);
    int fd = PlatOpen("/dev/gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(6u, lines(fd, 80, 4));
    // KV8 wires switch 1 in its own order: 9 shows as 6 on lines 84-87.
    EXPECT_EQ(6u, lines(fd, 84, 4));
    EXPECT_EQ(1u, lines(fd, 88, 1));
    EXPECT_EQ(0u, lines(fd, 38, 1));
    EXPECT_EQ(-1, PlatIoctl(fd, 1, nullptr));

    Kovesim({"switch", Dir(), "84", "on"}, &status);
    ASSERT_EQ(0, status);
    Kovesim({"switch", Dir(), "85", "off"}, &status);
    ASSERT_EQ(0, status);
    Kovesim({"switch", Dir(), "88", "off"}, &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(5u, lines(fd, 84, 4));
    EXPECT_EQ(0u, lines(fd, 88, 1));
    Kovesim({"switch", Dir(), "88", "auto"}, &status);
    ASSERT_EQ(0, status);
    // auto lets go of the line, so it follows the button again.
    EXPECT_EQ(1u, lines(fd, 88, 1));
    for (const char* bad : {"79", "89", "x"})
    {
        Kovesim({"switch", Dir(), bad, "on"}, &status);
        EXPECT_EQ(2, status) << bad;
    }
    Kovesim({"flash", Dir(), "nosuch", "fail"}, &status);
    // An unknown partition name gives status 1, not 2.
    EXPECT_EQ(1, status);
    PlatClose(fd);
}

TEST_F(SimDevice, TemperatureSensorReportsWhatKovesimSets)
{
    auto sensor = [](int fd)
    {
        // The word starts as a value no reading gives, so the checks show that the ioctl wrote it.
        uint32_t word = 0xDEADBEEF;
        EXPECT_EQ(0, PlatIoctl(fd, 0, &word));
        return word;
    };
    int fd = PlatOpen("/dev/LM75", O_RDWR);
    ASSERT_GE(fd, 0);
    // Readings are degrees times 256: 40*256 is 0x2800.
    EXPECT_EQ(0x2800u, sensor(fd)); // 40.0 degrees until set
    int status = -1;
    // The same descriptor sees every change; below zero the low 16 bits are negative.
    for (const auto& c : {std::make_pair("-0.5", 0xFF80u), std::make_pair("26.5", 0x1A80u)})
    {
        // -0.5 gives -128, kept to 16 bits as 0xFF80. 26.5*256 is 6784, which is 0x1A80.
        Kovesim({"temp", Dir(), "0", c.first}, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(c.second, sensor(fd)) << c.first;
    }
    // Without a value, the tool prints the reading with two decimals.
    EXPECT_EQ("26.50\n", Kovesim({"temp", Dir(), "0"}));
    // 128*256 is 0x8000, past the largest positive 16-bit reading.
    Kovesim({"temp", Dir(), "0", "128"}, &status);
    EXPECT_EQ(2, status); // beyond what the sensor shows
    Kovesim({"temp", Dir(), "3", "20"}, &status);
    EXPECT_EQ(1, status); // no module in slot 3
    errno = 0;
    EXPECT_EQ(-1, PlatIoctl(fd, 1, nullptr));
    EXPECT_EQ(EINVAL, errno);
    PlatClose(fd);
}
