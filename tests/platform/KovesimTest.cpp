// The simulated-device tool and the description file it writes.
#include "SimTestSupport.h"

#include "KoveSimDescription.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <signal.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;

namespace
{
int Kovesim(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> argv{kovetest::BinPath("kovesim")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kovetest::RunCommand(argv, out);
}

SSimDescription ReadDescription(const std::string& dir)
{
    SSimDescription desc;
    std::string err;
    EXPECT_TRUE(SimParseDescription(kovetest::ReadFile(dir + "/device.conf"), &desc, &err)) << err;
    return desc;
}
} // namespace

TEST(Kovesim, CreateWritesTheDescriptionAndResetsTheDevice)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path();
    ASSERT_EQ(0, Kovesim({"create", dir, "--family", "wag", "--hex", "1,2,3,0x14", "--serial",
                          "777", "--order", "52.374030", "--slots", "1,5", "--factory-button", "on",
                          "--name", "qorKOVE-Z-TM"}));
    SSimDescription d = ReadDescription(dir);
    EXPECT_EQ(0x00474157u, d.uIdWord);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 20}),
              (std::vector<int>{d.aHex[0], d.aHex[1], d.aHex[2], d.aHex[3]}));
    EXPECT_EQ(777u, d.uSerial);
    EXPECT_EQ("52.374030", d.sOrder);
    EXPECT_EQ((1u << 1) | (1u << 5), d.uSlotMask);
    EXPECT_TRUE(d.bFactoryButton);
    EXPECT_EQ("qorKOVE-Z-TM", d.sName);

    std::string out;
    ASSERT_EQ(0, Kovesim({"peek", dir, "0"}, &out));
    EXPECT_EQ("0x00474157\n", out);
    ASSERT_EQ(0, Kovesim({"poke", dir, "0x100", "0xCAFE"}));
    out.clear();
    ASSERT_EQ(0, Kovesim({"peek", dir, "256"}, &out));
    EXPECT_EQ("0x0000CAFE\n", out);

    // create again: defaults for what is not given, and a fresh bus.
    ASSERT_EQ(0, Kovesim({"create", dir, "--family", "0x00880000"}));
    d = ReadDescription(dir);
    EXPECT_EQ(0x00880000u, d.uIdWord);
    EXPECT_EQ(12345u, d.uSerial);
    out.clear();
    ASSERT_EQ(0, Kovesim({"peek", dir, "0x100"}, &out));
    EXPECT_EQ("0x00000000\n", out);
}

TEST(Kovesim, InputsAndRefusals)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path() + "/fresh"; // first use by the tool itself
    std::string out;
    ASSERT_EQ(0, Kovesim({"hex", dir, "9,4,0,0"}));
    ASSERT_EQ(0, Kovesim({"button", dir, "on"}));
    SSimDescription d = ReadDescription(dir);
    EXPECT_EQ(9, d.aHex[0]);
    EXPECT_EQ(4, d.aHex[1]);
    EXPECT_TRUE(d.bFactoryButton);
    ASSERT_EQ(0, Kovesim({"leds", dir}, &out));
    EXPECT_EQ("leds=0x00000000 test=off shown=\n", out);

    ASSERT_EQ(0, Kovesim({"refuse", dir, "0x40"}));
    EXPECT_EQ(1, Kovesim({"peek", dir, "0x40"}));
    EXPECT_EQ(1, Kovesim({"poke", dir, "0x40", "1"}));
    ASSERT_EQ(0, Kovesim({"refuse", dir, "0x40", "off"}));
    EXPECT_EQ(0, Kovesim({"poke", dir, "0x40", "1"}));
}

TEST(Kovesim, BadArgumentsGiveStatus2)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"create"},
        {"create", ""},
        {"frobnicate", dir},
        {"create", dir, "--family"},
        {"create", dir, "--family", "KOVE"},
        {"create", dir, "--hex", "1,2,3"},
        {"create", dir, "--hex", "16,0,0,0"},
        {"create", dir, "--serial", "-1"},
        {"create", dir, "--order", "1.2"},
        {"create", dir, "--slots", "1,16"},
        {"create", dir, "--factory-button", "yes"},
        {"create", dir, "--name", std::string(32, 'n')},
        {"create", dir, "--colour", "red"},
        {"hex", dir},
        {"hex", dir, "a,b,c,d"},
        {"button", dir, "pressed"},
        {"leds", dir, "extra"},
        {"peek", dir},
        {"peek", dir, "0x1002"},
        {"peek", dir, "0x100000000"},
        {"poke", dir, "4"},
        {"refuse", dir, "4", "on"},
    };
    for (const auto& args : cases)
    {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(2, Kovesim(args)) << joined;
    }
    std::string help;
    EXPECT_EQ(0, Kovesim({"--help"}, &help));
    EXPECT_NE(std::string::npos, help.find("device.conf"));
}

TEST(Kovesim, MalformedDescriptionIsAFailure)
{
    kovetest::CTempDir tmp;
    int fd = open((tmp.Path() + "/device.conf").c_str(), O_WRONLY | O_CREAT, 0644);
    const char text[] = "family=KV8\ncolour=red\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), write(fd, text, sizeof text - 1));
    close(fd);
    EXPECT_EQ(1, Kovesim({"peek", tmp.Path(), "0"}));
    EXPECT_EQ(1, Kovesim({"hex", tmp.Path(), "1,1,1,1"}));
    EXPECT_EQ(0, Kovesim({"create", tmp.Path()})); // create writes a new one
    EXPECT_EQ(0, Kovesim({"peek", tmp.Path(), "0"}));
}

TEST(SimDescription, RoundTripAndRefusals)
{
    SSimDescription d;
    d.uIdWord = 0x12345678;
    d.aHex[3] = 255;
    d.uSlotMask = 0;
    d.sName = "A name";
    SSimDescription back;
    ASSERT_TRUE(SimParseDescription(SimFormatDescription(d), &back, nullptr));
    EXPECT_EQ(SimFormatDescription(d), SimFormatDescription(back));

    const struct
    {
        const char* text;
        const char* where;
    } bad[] = {
        {"family=KV8\n# comment\nfamily=WAG\n", "line 3"}, // repeated key
        {"colour=red\n", "line 1"},                        // unknown key
        {"\nfamily\n", "line 2"},                          // no value
        {"serial=12a\n", "line 1"},
        {"order=10.0000001\n", "line 1"},
        {"name=tab\there\n", "line 1"},
        {"hex=1,2,3,4,5\n", "line 1"},
        {"factory-button=1\n", "line 1"},
    };
    for (const auto& b : bad)
    {
        std::string err;
        EXPECT_FALSE(SimParseDescription(b.text, &back, &err)) << b.text;
        EXPECT_NE(std::string::npos, err.find(b.where)) << b.text << " -> " << err;
    }
    // Comments, blank lines, blanks around '=' and Windows line ends are fine.
    ASSERT_TRUE(SimParseDescription("# x\n\n  serial = 42 \r\n", &back, nullptr));
    EXPECT_EQ(42u, back.uSerial);
    EXPECT_EQ(0x0038564Bu, back.uIdWord);
}

namespace
{
// A shell started for a device that starts a program of its own and waits: the kind of process
// tree a hub that runs the updater makes.
// KOVE_SIM may name the device relative to the working folder the program starts in.
pid_t StartProgramsFor(const std::string& dir, const std::string& cwd = "")
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        setenv("KOVE_SIM", dir.c_str(), 1);
        execl("/bin/sh", "sh", "-c", "sleep 60 & sleep 60; wait", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

} // namespace

// A power cycle ends the device's programs, the ones they started included, and loses what
// lives in RAM on the device; flash, the rest of the directory and another device's programs
// stay. A program is the device's however its KOVE_SIM names the device's folder, as the
// platform layer reads the name: relative to its working folder, through a link, with "." and
// ".." parts that lead through folders that do not exist.
TEST(Kovesim, PowerCycleEndsTheProgramsAndLosesTheRam)
{
    kovetest::CTempDir tmp, other;
    const std::string dir = tmp.Path();
    ASSERT_EQ(0, Kovesim({"create", dir}));
    ASSERT_EQ(0, Kovesim({"create", other.Path()}));
    const std::string flash = kovetest::ReadFile(dir + "/dev/mtd_data");
    Put(dir + "/Applications/tmp/Driver/Configuration/Config_62002_FiberOptic.xml", "<Module/>");
    Put(dir + "/Applications/tmp/Driver/Slot62001/Tmp_Slot62001_No1.xml", "x");
    Put(dir + "/tmp/ConfigurationRestored", "");
    Put(dir + "/tmp/Update/part.bin", "x");
    Put(dir + "/dev/shm/QTXSystem_HeldSharedMemories", "x");
    Put(dir + "/dev/shm/MEM_DevMsg_SharedMemoryList", "x");
    Put(dir + "/Applications/Halvane.exec", "kept");
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string base = dir.substr(dir.rfind('/') + 1);
    std::filesystem::create_symlink(dir, other.Path() + "/device");
    const std::vector<pid_t> mine = {
        StartProgramsFor(dir),
        // The same device named relative to another working folder, and through a link to it.
        StartProgramsFor(base + "/", parent),
        StartProgramsFor("device//", other.Path()),
        // Through ".." parts, which the platform layer takes lexically: a folder that does not
        // exist, and one of another device.
        StartProgramsFor(dir + "/none/.."),
        StartProgramsFor("none/../" + base + "/.", parent),
        StartProgramsFor(other.Path() + "/../" + base),
    };
    const pid_t theirs = StartProgramsFor(other.Path());
    std::vector<pid_t> all = mine;
    all.push_back(theirs);
    // The shells have started their sleeps.
    for (const pid_t shell : all)
        ASSERT_TRUE(kovetest::WaitFor(
            [&]
            {
                const std::string id = std::to_string(shell);
                return !kovetest::ReadFile("/proc/" + id + "/task/" + id + "/children").empty();
            }));

    std::string out;
    ASSERT_EQ(0, Kovesim({"powercycle", dir}, &out)) << out;

    for (size_t i = 0; i < mine.size(); ++i)
    {
        const int status = EndOf(mine[i]);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "program " << i << " of the device was not killed";
    }
    int status = 0;
    EXPECT_EQ(0, waitpid(theirs, &status, WNOHANG)) << "another device's program ended";
    // The other device's programs end with its own power cycle, the sleep its shell started
    // included (it would hold the test's output open for a minute).
    ASSERT_EQ(0, Kovesim({"powercycle", other.Path()}));
    EXPECT_NE(-1, EndOf(theirs));

    for (const char* gone : {"/Applications/tmp/Driver/Configuration/Config_62002_FiberOptic.xml",
                             "/Applications/tmp/Driver/Slot62001", "/tmp/ConfigurationRestored",
                             "/tmp/Update/part.bin", "/dev/shm/QTXSystem_HeldSharedMemories",
                             "/dev/shm/MEM_DevMsg_SharedMemoryList"})
        EXPECT_FALSE(std::filesystem::exists(dir + gone)) << gone;
    for (const char* folder : {"/Applications/tmp/Driver/Configuration",
                               "/Applications/tmp/Driver/log", "/tmp/Update", "/tmp/Driver/log"})
        EXPECT_TRUE(std::filesystem::is_directory(dir + folder)) << folder;
    EXPECT_EQ(kovetest::ReadFile(dir + "/Applications/Halvane.exec"), "kept");
    EXPECT_EQ(kovetest::ReadFile(dir + "/dev/mtd_data"), flash);
    EXPECT_TRUE(std::filesystem::exists(dir + "/device.conf"));
}

// Only a simulated device is power-cycled: a device set up (its description and the state its
// first use made), also through a link to it. Anything else is refused with status 1 and left as
// it was, the files in its "tmp" folders included: a folder that is no device (the host's root
// would be one), one that has only a description and was never used, a file, a missing path.
TEST(Kovesim, PowerCycleRefusesWhatIsNoDevice)
{
    kovetest::CTempDir tmp;
    const std::string root = tmp.Path();
    // The files a host keeps in its "tmp" folders.
    auto withFiles = [](const std::string& dir)
    {
        Put(dir + "/tmp/notes.txt", "notes");
        Put(dir + "/Applications/tmp/work/draft.txt", "draft");
    };
    const struct
    {
        const char* name;
        std::function<std::string()> make; // the path to give
        int status;
    } cases[] = {
        {"device",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/device"}));
             withFiles(root + "/device");
             return root + "/device";
         },
         0},
        {"link to a device",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/linked"}));
             withFiles(root + "/linked");
             std::filesystem::create_symlink(root + "/linked", root + "/link");
             return root + "/link/";
         },
         0},
        {"folder",
         [&]
         {
             withFiles(root + "/folder");
             return root + "/folder";
         },
         1},
        {"folder with a dev folder",
         [&]
         {
             withFiles(root + "/host");
             Put(root + "/host/dev/shm/segment", "shared");
             return root + "/host";
         },
         1},
        {"description only",
         [&]
         {
             withFiles(root + "/described");
             Put(root + "/described/device.conf", "family=WAG\n");
             return root + "/described";
         },
         1},
        {"file",
         [&]
         {
             Put(root + "/file", "text");
             return root + "/file";
         },
         1},
        {"missing path", [&] { return root + "/missing/device"; }, 1},
        // A RAM folder reached through a link would empty what the link leads to.
        {"device whose Applications folder is a link out of it",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/linkedapps"}));
             std::filesystem::rename(root + "/linkedapps/Applications", root + "/outside");
             Put(root + "/outside/tmp/work/draft.txt", "draft");
             std::filesystem::create_symlink(root + "/outside", root + "/linkedapps/Applications");
             return root + "/linkedapps";
         },
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const std::string real = std::filesystem::weakly_canonical(path).string();
        const std::map<std::string, std::string> before =
            c.status != 0 ? Tree(real) : std::map<std::string, std::string>{};
        std::string out;
        EXPECT_EQ(c.status, Kovesim({"powercycle", path}, &out)) << out;
        if (c.status != 0)
        {
            EXPECT_EQ(Tree(real), before);
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(real + "/tmp/notes.txt"));
        EXPECT_FALSE(std::filesystem::exists(real + "/Applications/tmp/work"));
        EXPECT_TRUE(std::filesystem::is_directory(real + "/tmp/Update"));
        // A device with nothing running and nothing in RAM takes a power cycle too.
        EXPECT_EQ(0, Kovesim({"powercycle", path}));
    }
    EXPECT_EQ(kovetest::ReadFile(root + "/outside/tmp/work/draft.txt"), "draft");
}

// Two power cycles of one device at once both succeed, and the RAM is empty after them: neither
// fails on a folder that the other removed, and neither takes the other for a program of the
// device where KOVE_SIM names it in their environment too (run from a shell of the device).
TEST(Kovesim, TwoPowerCyclesAtOnce)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path();
    ASSERT_EQ(0, Kovesim({"create", dir}));
    const std::string named = "KOVE_SIM=" + dir;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        for (int folder = 0; folder < 40; ++folder)
            for (const char* ram : {"/tmp/", "/Applications/tmp/Driver/", "/dev/shm/"})
                for (int file = 0; file < 3; ++file)
                    Put(dir + ram + "f" + std::to_string(folder) + (ram[1] == 'd' ? "_" : "/") +
                            std::to_string(file),
                        "x");
        std::vector<pid_t> runs;
        for (int i = 0; i < 2; ++i)
        {
            const pid_t pid = fork();
            if (pid == 0)
            {
                const std::vector<std::string> launch =
                    kovetest::LaunchArgv({kovetest::BinPath("kovesim"), "powercycle", dir});
                std::vector<char*> argv;
                for (const std::string& word : launch)
                    argv.push_back(const_cast<char*>(word.c_str()));
                argv.push_back(nullptr);
                if (round % 2 == 1)
                    putenv(const_cast<char*>(named.c_str()));
                else
                    unsetenv("KOVE_SIM");
                execv(argv[0], argv.data());
                _exit(127);
            }
            runs.push_back(pid);
        }
        for (const pid_t run : runs)
        {
            const int status = EndOf(run);
            EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status;
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/tmp/f0"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/dev/shm/f0_0"));
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/Applications/tmp/Driver/Configuration"));
    }
}

// The factory button is read as the device powers on: a boot after a power cycle asks for
// factory defaults (the hub's start-up run writes the factory-default marker over the start of
// the data partition) while the button is held at that power cycle, and only then, however the
// device was created. The button's line held by hand ("kovesim switch DIR 88") is the button:
// it wins over "kovesim button" while it is held, and lets go with "auto".
TEST(Kovesim, PowerCycleReadsTheFactoryButtonForTheBoot)
{
    kovetest::CTempDir tmp;
    const std::string dir = tmp.Path();
    const std::string partition = dir + "/dev/mtd_data";
    const std::string marker = std::string(16, '\xFF') + std::string("Factory-Default", 16);
    const std::string erased(32, '\xFF');
    // The hub's start-up run, in a network namespace of its own (it opens the device's ports).
    auto boot = [&](std::string* out)
    {
        return kovetest::RunCommand({kovetest::BinPath("kove_netns_run"),
                                     kovetest::BinPath("systemdriver"), "-Startup=/tmp/DeviceName"},
                                    out, {"KOVE_SIM=" + dir});
    };
    const struct
    {
        const char* step; // "create on|off"; "on|off": the button held or released; "line
                          // on|off|auto": its line held active, held inactive, let go
        bool factory;     // whether the next boot asks for factory defaults
    } steps[] = {
        {"create on", true}, {"off", false},       {"off", false},        {"on", true},
        {"on", true},        {"off", false},       {"create off", false}, {"on", true},
        {"line off", false}, {"line auto", true},  {"off", false},        {"line on", true},
        {"line on", true},   {"line auto", false}, {"line on", true},     {"create off", false},
    };
    // Where sweeps take a sample, the button is set at every step, but the device is power
    // cycled and booted only at the first step of each kind and at the last: a power cycle reads
    // the button as it is then, whatever came before.
    std::set<std::string> kinds;
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        const auto& s = steps[i];
        SCOPED_TRACE(s.step);
        const std::string step = s.step;
        if (step.rfind("create ", 0) == 0)
            ASSERT_EQ(0, Kovesim({"create", dir, "--factory-button", step.substr(7)}));
        else if (step.rfind("line ", 0) == 0)
            ASSERT_EQ(0, Kovesim({"switch", dir, "88", step.substr(5)}));
        else
            ASSERT_EQ(0, Kovesim({"button", dir, step}));
        if (!kinds.insert(step).second && !kovetest::InSweepSample(i, std::size(steps), 0))
            continue;
        // Nothing is stored: the partition starts erased.
        {
            std::fstream file(partition, std::ios::in | std::ios::out | std::ios::binary);
            file.write(erased.data(), 32);
        }
        ASSERT_EQ(0, Kovesim({"powercycle", dir}));
        std::string out;
        const int status = boot(&out);
        if (status == 77)
            GTEST_SKIP() << out;
        ASSERT_EQ(0, status) << out;
        EXPECT_EQ(kovetest::ReadFile(partition).substr(0, 32), s.factory ? marker : erased);
        EXPECT_EQ(out.find("Set Factory Default") != std::string::npos, s.factory) << out;
    }
}

// A test's device power-cycles as the program does, although the test runs kovesim's commands in
// its own process: a program of the device ends whatever file it runs, the test program's own
// included (here the test program started anew, waiting on a pipe to write its report).
TEST(Kovesim, TestsPowerCycleEndsTheProgramsAsKovesimDoes)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string program = std::filesystem::path(self).filename();
    ASSERT_TRUE(std::filesystem::exists(kovetest::BinPath(program))) << program;
    for (const bool inTest : {false, true})
    {
        SCOPED_TRACE(inTest ? "CSimDevice::PowerCycle" : "kovesim powercycle");
        kovetest::CSimDevice device;
        const std::string pipe = device.Dir() + "/report.pipe";
        ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
        kovetest::CTestProcess waiting(device, program,
                                       {"--gtest_filter=-*", "--gtest_output=xml:" + pipe});
        const std::string id = std::to_string(waiting.Pid());
        // It has run its (no) tests and waits for a reader of its report.
        ASSERT_TRUE(kovetest::WaitFor(
            [&]
            {
                return kovetest::ReadFile("/proc/" + id + "/wchan") == "wait_for_partner";
            }))
            << waiting.Output();
        if (inTest)
            device.PowerCycle();
        else
            ASSERT_EQ(0, Kovesim({"powercycle", device.Dir()}));
        const int status = waiting.WaitExit(std::chrono::seconds(10));
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the program of the device was not killed (status " << status << ")";
    }
}

// A test's device lets go of the device's state at its end, however the folder of temporary
// files is named ("/tmp/", through a link): a test program makes and power-cycles devices by the
// hundred, and every state kept open holds descriptors and a mapping of a removed file.
TEST(Kovesim, TestsDeviceKeepsNothingOfItsStateAfterItsEnd)
{
    kovetest::CTempDir links;
    const std::string linked = links.Path() + "/tmp";
    std::filesystem::create_directory_symlink("/tmp", linked);
    const char* before = getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    for (const std::string& tmp : {std::string("/tmp/"), linked})
    {
        SCOPED_TRACE("TMPDIR=" + tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        std::string state;
        {
            kovetest::CSimDevice device;
            state = std::filesystem::canonical(device.Dir()).string() + "/dev/fpga.state";
            device.PowerCycle();
            device.Tool("peek", {"0"});
        }
        int kept = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        {
            std::error_code ec;
            kept += std::filesystem::read_symlink(fd.path(), ec).string().rfind(state, 0) == 0;
        }
        EXPECT_EQ(0, kept) << "descriptors of " << state;
    }
    if (before != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
