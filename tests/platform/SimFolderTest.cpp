// What becomes a simulated device: a missing or empty folder (or one that holds only its
// description) becomes one at its first use; a folder that holds anything else, and the root of
// the file system, are refused by kovesim, by the platform layer and so by every program, and
// nothing is written into them. A first use cut short anywhere is finished by the next one.
#include "SimTestSupport.h"

#include "KoveSimDescription.h"
#include "KoveSimDevice.h"

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;

namespace
{
// A program of the build started with its output and errors going into a pipe, in a process
// group of its own.
struct SRun
{
    pid_t pid = -1;
    int fd = -1;
};

SRun Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> launch = kovetest::LaunchArgv(args);
    std::vector<char*> argv;
    for (std::string& word : launch)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int pipefd[2];
    SRun run;
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return run;
    run.pid = fork();
    if (run.pid == 0)
    {
        setpgid(0, 0);
        dup2(pipefd[1], STDOUT_FILENO);
        dup2(pipefd[1], STDERR_FILENO);
        unsetenv("KOVE_SIM");
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    run.fd = pipefd[0];
    return run;
}

// The exit status of a started program and what it wrote, or -1 where it was killed or still
// ran after a long while (a program that should have ended at once: then it is killed); its
// wait status in waitStatus.
int Finish(SRun run, std::string* out = nullptr, int* waitStatus = nullptr)
{
    if (run.pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + kovetest::kHangBound;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{run.fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(run.fd, buf, sizeof buf);
        if (n > 0 && out)
            out->append(buf, static_cast<size_t>(n));
        ended = n == 0 || (n < 0 && errno != EINTR);
    }
    close(run.fd);
    if (!ended)
        kill(-run.pid, SIGKILL);
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (waitStatus)
        *waitStatus = status;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr,
               const std::vector<std::string>& env = {})
{
    return Finish(Start(args, env), out);
}

int Kovesim(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> argv{kovetest::BinPath("kovesim")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
}

ESimFolder Judge(const std::string& dir)
{
    std::string why;
    return SimJudgeFolder(dir, &why);
}

const char* KindName(ESimFolder kind)
{
    switch (kind)
    {
    case ESimFolder::Missing:
        return "missing";
    case ESimFolder::Empty:
        return "empty";
    case ESimFolder::Unfinished:
        return "unfinished";
    case ESimFolder::Device:
        return "device";
    case ESimFolder::Refused:
        return "refused";
    }
    return "?";
}

// The folders a user or a host keeps: they are no device, a description among the files or not.
void HostFiles(const std::string& dir)
{
    Put(dir + "/notes.txt", "notes");
    Put(dir + "/tmp/keep.txt", "kept");
    Put(dir + "/dev/shm/segment", "shared");
}

void HostFilesAndADescription(const std::string& dir)
{
    HostFiles(dir);
    Put(dir + "/device.conf", "family=WAG\n");
}

// What sets a folder up for a case: the folder made as the case has it (nothing for a missing
// one).
struct SFolderKind
{
    const char* name;
    std::function<void(const std::string&)> make;
};

const SFolderKind kRefusedFolders[] = {
    {"a host's files", HostFiles},
    {"a host's files and a description", HostFilesAndADescription},
    {"one hidden file", [](const std::string& dir) { Put(dir + "/.profile", "x"); }},
};

const SFolderKind kNewFolders[] = {
    {"missing", [](const std::string&) {}},
    {"empty", [](const std::string& dir) { std::filesystem::create_directories(dir); }},
    {"only a description",
     [](const std::string& dir) { Put(dir + "/device.conf", "family=WAG\n"); }},
};
} // namespace

// The decision, on every kind of folder, the root among them: judging writes nothing.
TEST(SimFolder, WhatAFolderIsToTheSimulation)
{
    kovetest::CTempDir tmp;
    const std::string root = tmp.Path();
    const struct
    {
        const char* name;
        std::function<std::string()> make; // the path to judge
        ESimFolder kind;
        const char* says; // part of the reason of a refusal
    } cases[] = {
        {"missing", [&] { return root + "/missing/device"; }, ESimFolder::Missing, ""},
        {"missing through ..", [&] { return root + "/none/../device"; }, ESimFolder::Refused,
         "\"..\""},
        {"empty",
         [&]
         {
             std::filesystem::create_directories(root + "/empty");
             return root + "/empty";
         },
         ESimFolder::Empty, ""},
        {"only a description",
         [&]
         {
             Put(root + "/described/device.conf", "family=WAG\n");
             return root + "/described";
         },
         ESimFolder::Empty, ""},
        {"a host's files",
         [&]
         {
             HostFiles(root + "/host");
             return root + "/host";
         },
         ESimFolder::Refused, "no simulated device"},
        {"a host's files and a description",
         [&]
         {
             HostFilesAndADescription(root + "/hostdescribed");
             return root + "/hostdescribed";
         },
         ESimFolder::Refused, "no simulated device"},
        {"a description that is a folder",
         [&]
         {
             std::filesystem::create_directories(root + "/descfolder/device.conf");
             return root + "/descfolder";
         },
         ESimFolder::Refused, "no simulated device"},
        {"one hidden file",
         [&]
         {
             Put(root + "/hidden/.profile", "x");
             return root + "/hidden";
         },
         ESimFolder::Refused, "no simulated device"},
        {"a device",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/device"}));
             HostFiles(root + "/device");
             return root + "/device";
         },
         ESimFolder::Device, ""},
        {"a link to a device",
         [&]
         {
             std::filesystem::create_symlink(root + "/device", root + "/link");
             return root + "/link/";
         },
         ESimFolder::Device, ""},
        {"a device made by an earlier version (no mark of its making)",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/older"}));
             std::filesystem::remove_all(root + "/older/.kovesim");
             return root + "/older";
         },
         ESimFolder::Device, ""},
        {"a first use that has only marked its folder",
         [&]
         {
             std::filesystem::create_directories(root + "/begun/.kovesim");
             Put(root + "/begun/dev/.lock", "");
             return root + "/begun";
         },
         ESimFolder::Unfinished, ""},
        {"a first use cut after the state was made",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/cut"}));
             Put(root + "/cut/.kovesim/unfinished", "");
             return root + "/cut";
         },
         ESimFolder::Unfinished, ""},
        {"a device whose description was removed",
         [&]
         {
             EXPECT_EQ(0, Kovesim({"create", root + "/undescribed"}));
             std::filesystem::remove(root + "/undescribed/device.conf");
             return root + "/undescribed";
         },
         ESimFolder::Unfinished, ""},
        {"a file",
         [&]
         {
             Put(root + "/file", "text");
             return root + "/file";
         },
         ESimFolder::Refused, "not a folder"},
        {"a link that leads nowhere",
         [&]
         {
             std::filesystem::create_symlink(root + "/nowhere", root + "/dangling");
             return root + "/dangling";
         },
         ESimFolder::Refused, "leads nowhere"},
        // The root, however it is named: judged only, never written to.
        {"the root", [] { return std::string("/"); }, ESimFolder::Refused, "root"},
        {"the root named twice", [] { return std::string("//"); }, ESimFolder::Refused, "root"},
        {"the root through ..", [&] { return root + "/../../../../../../../../.."; },
         ESimFolder::Refused, "root"},
        {"a link to the root",
         [&]
         {
             std::filesystem::create_symlink("/", root + "/rootlink");
             return root + "/rootlink";
         },
         ESimFolder::Refused, "root"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const bool rooted = std::string(c.says) == "root";
        const std::map<std::string, std::string> before =
            rooted ? std::map<std::string, std::string>{} : Tree(root);
        std::string why;
        EXPECT_STREQ(KindName(c.kind), KindName(SimJudgeFolder(path, &why)));
        if (c.kind == ESimFolder::Refused)
        {
            EXPECT_NE(std::string::npos, why.find(c.says)) << why;
        }
        if (!rooted)
        {
            EXPECT_EQ(Tree(root), before);
        }
    }
}

// Every command of kovesim refuses a folder that holds anything but a device, with status 1 and
// a sentence that says so, and leaves it as it was; each one makes a device of a missing or an
// empty folder, and of one that holds only a description (that device), as before. A power cycle
// takes only a device.
TEST(SimFolder, EveryKovesimCommandRefusesWhatIsNoDevice)
{
    const std::vector<std::vector<std::string>> commands = {
        {"create"},
        {"hex", "1,0,0,0"},
        {"button", "on"},
        {"switch", "88", "on"},
        {"powercycle"},
        {"flash", "data", "fail"},
        {"flash", "data", "ok"},
        {"flash", "data", "cut", "10"},
        {"leds"},
        {"peek", "0"},
        {"poke", "0x100", "1"},
        {"refuse", "0x40"},
        {"pndrv"},
        {"pndrv", "present=on"},
        {"mii", "eth0", "2", "10"},
        {"temp", "0"},
        {"temp", "1", "30"},
        {"ram", "1", "0"},
    };
    // Where sweeps take a sample, every command still meets a refused and a new folder: one kind
    // of each, the next kinds for the next command, so that every kind is met.
    const size_t refusedKinds = std::size(kRefusedFolders);
    const size_t newKinds = std::size(kNewFolders);
    auto meets = [&](size_t command, size_t kind, size_t kinds)
    { return kovetest::RunsWholeSweeps() || command % kinds == kind; };
    for (size_t c = 0; c < commands.size(); ++c)
    {
        const std::vector<std::string>& command = commands[c];
        std::string joined;
        for (const std::string& word : command)
            joined += word + " ";
        SCOPED_TRACE(joined);
        const bool powercycle = command[0] == "powercycle";
        for (size_t k = 0; k < refusedKinds; ++k)
        {
            if (!meets(c, k, refusedKinds))
                continue;
            const SFolderKind& kind = kRefusedFolders[k];
            SCOPED_TRACE(kind.name);
            kovetest::CTempDir tmp;
            const std::string dir = tmp.Path() + "/folder";
            kind.make(dir);
            const std::map<std::string, std::string> before = Tree(tmp.Path());
            std::vector<std::string> args = command;
            args.insert(args.begin() + 1, dir);
            std::string out;
            EXPECT_EQ(1, Kovesim(args, &out)) << out;
            EXPECT_NE(std::string::npos, out.find(dir + " holds files and is no simulated device"))
                << out;
            EXPECT_EQ(Tree(tmp.Path()), before);
        }
        for (size_t k = 0; k < newKinds; ++k)
        {
            if (!meets(c, k, newKinds))
                continue;
            const SFolderKind& kind = kNewFolders[k];
            SCOPED_TRACE(kind.name);
            kovetest::CTempDir tmp;
            const std::string dir = tmp.Path() + "/folder";
            kind.make(dir);
            const std::map<std::string, std::string> before = Tree(tmp.Path());
            std::vector<std::string> args = command;
            args.insert(args.begin() + 1, dir);
            std::string out;
            EXPECT_EQ(powercycle ? 1 : 0, Kovesim(args, &out)) << out;
            if (powercycle)
            {
                EXPECT_EQ(Tree(tmp.Path()), before);
                continue;
            }
            EXPECT_STREQ("device", KindName(Judge(dir)));
            // A description given before the first use is the device's, until create writes
            // its own.
            const bool described = std::string(kind.name) == "only a description";
            out.clear();
            EXPECT_EQ(0, Kovesim({"peek", dir, "0"}, &out));
            EXPECT_EQ(described && command[0] != "create" ? "0x00474157\n" : "0x0038564B\n", out);
        }
    }
}

// Every program refuses, through the platform layer, a folder KOVE_SIM names that holds
// anything but a device: it ends at once with a status other than 0 and a sentence that says
// why, and writes nothing into it (the drivers run in a network namespace of their own, should
// one serve). A missing or an empty folder becomes a device, as before.
TEST(SimFolder, EveryProgramRefusesWhatIsNoDevice)
{
    const std::string netns = kovetest::BinPath("kove_netns_run");
    const std::vector<std::vector<std::string>> programs = {
        {netns, kovetest::BinPath("systemdriver"), "-Startup=/tmp/DeviceName"},
        {netns, kovetest::BinPath("systemdriver")},
        {netns, kovetest::BinPath("dufdriver")},
        {netns, kovetest::BinPath("fodriver")},
        {netns, kovetest::BinPath("pndriver")},
        {kovetest::BinPath("qtx")},
        {kovetest::BinPath("qtx"), "Write", "0x100", "1"},
        {kovetest::BinPath("update"), "/tmp/Update/update.zip"},
    };
    // Where sweeps take a sample, every program meets one kind of refused folder, the next kind
    // for the next program.
    const size_t refusedKinds = std::size(kRefusedFolders);
    for (size_t p = 0; p < programs.size(); ++p)
    {
        const std::vector<std::string>& program = programs[p];
        const std::string name = program[program[0] == netns ? 1 : 0];
        SCOPED_TRACE(name.substr(name.rfind('/') + 1) +
                     (program.size() > 2 ? " " + program[2] : ""));
        for (size_t k = 0; k < refusedKinds; ++k)
        {
            if (!kovetest::RunsWholeSweeps() && p % refusedKinds != k)
                continue;
            const SFolderKind& kind = kRefusedFolders[k];
            SCOPED_TRACE(kind.name);
            kovetest::CTempDir tmp;
            const std::string dir = tmp.Path() + "/folder";
            kind.make(dir);
            const std::map<std::string, std::string> before = Tree(tmp.Path());
            // Named as given, and through ".." parts, which the layer takes as written.
            for (const std::string& named : std::vector<std::string>{dir, dir + "/none/.."})
            {
                std::string out;
                const int status = RunProgram(program, &out, {"KOVE_SIM=" + named});
                if (status == 77)
                    GTEST_SKIP() << out;
                ASSERT_NE(-1, status) << "the program did not end: " << out;
                EXPECT_NE(0, status) << out;
                EXPECT_NE(std::string::npos,
                          out.find(dir + " holds files and is no simulated device"))
                    << out;
                EXPECT_EQ(Tree(tmp.Path()), before);
            }
        }
    }
    // The programs that end by themselves make a device of a missing or an empty folder.
    for (const SFolderKind& kind : kNewFolders)
    {
        SCOPED_TRACE(kind.name);
        for (const auto& program : {programs[0], programs[5]})
        {
            kovetest::CTempDir tmp;
            const std::string dir = tmp.Path() + "/folder";
            kind.make(dir);
            std::string out;
            const int status = RunProgram(program, &out, {"KOVE_SIM=" + dir});
            if (status == 77)
                GTEST_SKIP() << out;
            // qtx without arguments shows its usage (status 1); the hub's start-up run ends with 0.
            EXPECT_EQ(program == programs[0] ? 0 : 1, status) << out;
            EXPECT_STREQ("device", KindName(Judge(dir)));
        }
    }
}

// The root of the file system is never a device, an empty one included: inside a root of its own
// (chroot into an empty folder), every way in is refused, and the folder stays empty.
TEST(SimFolder, TheRootIsNeverADevice)
{
    kovetest::CTempDir tmp;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(pipefd[0]);
        auto say = [&](const std::string& line)
        {
            const std::string text = line + "\n";
            (void)!write(pipefd[1], text.data(), text.size());
        };
        if ((geteuid() != 0 && unshare(CLONE_NEWUSER) != 0) || chroot(tmp.Path().c_str()) != 0 ||
            chdir("/") != 0)
        {
            say(std::string("skip: no root of its own: ") + strerror(errno));
            _exit(77);
        }
        std::string why;
        SSimDescription desc;
        const uint8_t hex[4] = {1, 0, 0, 0};
        auto refused = [&](const char* what, int result)
        {
            if (result == 0)
                say(std::string(what) + " was not refused");
        };
        // "/tmp/.." names the root as the layer reads KOVE_SIM (as written); the kernel finds no
        // "/tmp" here.
        for (const std::string root : {"/", "//", "/.", "/tmp/.."})
        {
            if (SimJudgeFolder(root, &why) != ESimFolder::Refused ||
                (root != "/tmp/.." && why.find("root") == std::string::npos))
                say("the root " + root + " was judged otherwise: " + why);
            refused("SimEnsureDevice", SimEnsureDevice(root, &why));
            refused("SimCreateDevice", SimCreateDevice(root, desc, &why));
            refused("SimPowerCycle", SimPowerCycle(root, &why));
            refused("SimSetHexSwitches", SimSetHexSwitches(root, hex, &why));
            refused("SimSetFactoryButton", SimSetFactoryButton(root, true, &why));
            refused("SimSetGpioLine", SimSetGpioLine(root, 88, true, true, &why));
            refused("SimSetFlashWriteFault", SimSetFlashWriteFault(root, "data", true, &why));
            // The platform layer of a program with KOVE_SIM naming the root.
            UseDevice(root);
            char message[512] = "";
            if (PlatCheckDevice(message, sizeof message) == 0 ||
                std::string(message).find("root") == std::string::npos)
                say("KOVE_SIM=" + root + " was not refused: " + message);
            char path[256];
            refused("PlatPath", PlatPath("/tmp/x", path, sizeof path));
            refused("PlatOpen", PlatOpen("/dev/ryxfpga", O_RDWR) >= 0 ? 0 : -1);
            refused("PlatOpen of a flash partition",
                    PlatOpen("/dev/mtd_data", O_RDWR) >= 0 ? 0 : -1);
            refused("PlatShmOpen", PlatShmOpen("segment", O_RDWR | O_CREAT, 0644) >= 0 ? 0 : -1);
            refused("PlatSystem", PlatSystem("true"));
            const char* const argv[] = {"ifconfig", "eth0", "up", nullptr};
            refused("PlatRunArgv", PlatRunArgv(argv, 1));
            if (PlatPath(std::string("/Applications/tmp/Driver/")).rfind("/dev/null/", 0) != 0)
                say("PlatPath gave a usable path");
            UseRealDevice();
        }
        _exit(0);
    }
    close(pipefd[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            said.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    const int status = EndOf(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("", said);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

namespace
{
// Whether a name is one of the temporary files that the making of a device writes beside a final
// name ("mtd_data.Ab12Cd"): a first use killed in the middle of such a write leaves it.
bool IsTemporary(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot != 7 ||
        path.find('/', dot) != std::string::npos)
        return false;
    for (size_t i = dot + 1; i < path.size(); ++i)
        if (!isalnum(static_cast<unsigned char>(path[i])))
            return false;
    return true;
}

// A device as it can be compared: every path but the temporary files, with the content of small
// files and the size of large ones.
std::map<std::string, std::string> DeviceTree(const std::string& dir)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : Tree(dir))
    {
        if (IsTemporary(entry.first))
            continue;
        std::string content = entry.second;
        if (content.compare(0, 5, "size ") == 0)
            content = content.substr(0, content.find(','));
        tree[entry.first] = content;
    }
    return tree;
}
} // namespace

// A first use killed anywhere in its making (kill -9 before the n-th call of each system call
// that changes files, every n) leaves a folder that is never refused, and the next use finishes
// it into a whole device, the same as one made in one go. So does "kovesim create".
TEST(SimFolder, AFirstUseKilledAnywhereIsFinishedByTheNext)
{
    if (kovetest::RunsUnderEmulator())
        GTEST_SKIP() << "strace would follow the emulator's calls";
    if (RunProgram({"strace", "-o", "/dev/null", "true"}) != 0)
        GTEST_SKIP() << "no strace that can follow a program";
    // Every change a making makes to what a reader sees: a folder, a link, a file renamed into
    // place or removed, a file written, cut or grown in place. (A kill inside the writing of a
    // temporary file leaves that file beside its name, which no reader takes.)
    const char* const changes[] = {"mkdir",     "rename",    "symlink", "unlink",
                                   "ftruncate", "fallocate", "write"};
    // A first use whole; "kovesim create", which takes the same steps, every other point.
    const struct
    {
        std::vector<std::string> use;
        size_t step;
    } firstUses[] = {{{"leds"}, 1}, {{"create", "--family", "wag"}, 2}};
    // Where sweeps take a sample: an eighth of the points of each call, the first among them (and
    // each call's sweep still runs to the use that ends whole).
    const size_t sample = kovetest::RunsWholeSweeps() ? 1 : 8;
    int kills = 0;
    for (const auto& first : firstUses)
    {
        const std::vector<std::string>& use = first.use;
        const size_t step = first.step * sample;
        SCOPED_TRACE(use[0]);
        auto args = [&](const std::string& dir)
        {
            std::vector<std::string> words{kovetest::BinPath("kovesim"), use[0], dir};
            words.insert(words.end(), use.begin() + 1, use.end());
            return words;
        };
        kovetest::CTempDir made;
        ASSERT_EQ(0, RunProgram(args(made.Path() + "/device")));
        const std::map<std::string, std::string> whole = DeviceTree(made.Path() + "/device");
        for (const char* call : changes)
        {
            SCOPED_TRACE(call);
            for (size_t n = 1;; n += step)
            {
                SCOPED_TRACE(n);
                kovetest::CTempDir tmp;
                const std::string dir = tmp.Path() + "/device";
                std::vector<std::string> traced{"strace",
                                                "-f",
                                                "-qq",
                                                "-o",
                                                "/dev/null",
                                                "-e",
                                                "inject=" + std::string(call) +
                                                    ":signal=KILL:when=" + std::to_string(n)};
                // LeakSanitizer cannot run under ptrace: a sanitized use that runs whole would
                // end in its fatal error instead of its status.
                if (const char* asan = getenv("ASAN_OPTIONS"))
                    traced.insert(traced.end(),
                                  {"-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
                const std::vector<std::string> program = args(dir);
                traced.insert(traced.end(), program.begin(), program.end());
                std::string out;
                int waitStatus = 0;
                const int status = Finish(Start(traced), &out, &waitStatus);
                if (status == 0)
                    break; // the use makes fewer such calls: it ran whole
                ASSERT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL)
                    << "status " << waitStatus << ": " << out;
                ++kills;
                std::string why;
                EXPECT_NE(ESimFolder::Refused, SimJudgeFolder(dir, &why)) << why;
                out.clear();
                ASSERT_EQ(0, RunProgram(args(dir), &out)) << out;
                EXPECT_STREQ("device", KindName(Judge(dir)));
                EXPECT_EQ(DeviceTree(dir), whole);
            }
        }
    }
    EXPECT_GT(kills, 10);
}

// Programs started together on one new folder (ctest starts the hub and a driver at once) all take
// it: none is refused, none makes the device again under another's feet (each one's bus word
// stays), and the folder ends as one whole device.
TEST(SimFolder, ProgramsStartedTogetherOnANewFolderAllTakeIt)
{
    const std::string kovesim = kovetest::BinPath("kovesim");
    const size_t kinds = std::size(kNewFolders);
    const size_t rounds = 4;
    for (size_t k = 0; k < kinds; ++k)
        for (size_t round = 0; round < rounds; ++round)
        {
            // Where sweeps take a sample: the first round of every kind, and the last round.
            if (!kovetest::InSweepSample(k * rounds + round, kinds * rounds, rounds))
                continue;
            const SFolderKind& kind = kNewFolders[k];
            SCOPED_TRACE(std::string(kind.name) + ", round " + std::to_string(round));
            kovetest::CTempDir tmp;
            const std::string dir = tmp.Path() + "/folder";
            kind.make(dir);
            const std::vector<std::string> sim{"KOVE_SIM=" + dir};
            std::vector<SRun> runs = {
                Start({kovetest::BinPath("kove_netns_run"), kovetest::BinPath("systemdriver"),
                       "-Startup=/tmp/DeviceName"},
                      sim),
                Start({kovesim, "poke", dir, "0x7F000", "0x11"}),
                Start({kovetest::BinPath("qtx"), "Write", "0x7F004", "0x22"}, sim),
                Start({kovesim, "leds", dir}),
                Start({kovesim, "poke", dir, "0x7F008", "0x33"}),
                Start({kovetest::BinPath("qtx"), "Write", "0x7F00C", "0x44"}, sim),
            };
            for (size_t i = 0; i < runs.size(); ++i)
            {
                std::string out;
                const int status = Finish(runs[i], &out);
                if (i == 0 && status == 77)
                    GTEST_SKIP() << out;
                EXPECT_EQ(0, status) << "program " << i << ": " << out;
            }
            EXPECT_STREQ("device", KindName(Judge(dir)));
            for (const auto& word : {std::make_pair("0x7F000", "0x00000011\n"),
                                     std::make_pair("0x7F004", "0x00000022\n"),
                                     std::make_pair("0x7F008", "0x00000033\n"),
                                     std::make_pair("0x7F00C", "0x00000044\n")})
            {
                std::string out;
                EXPECT_EQ(0, Kovesim({"peek", dir, word.first}, &out));
                EXPECT_EQ(word.second, out) << word.first;
            }
        }
}
