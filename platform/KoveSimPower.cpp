// The power cycle of a simulated device: its programs end at once, as the device's do when the
// power goes, what the device keeps in RAM is gone, and the hardware reads its inputs anew as the
// power comes back. The programs of a device are the processes started with KOVE_SIM naming its
// directory; every program of the device passes that variable on to what it starts, so an
// updater run by the hub or a program run under an emulator is found the same way.
#include "KoveSimDevice.h"

#include "KovePlatMutex.h"
#include "KoveSimConfig.h"
#include "KoveSimState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string ReadProcFile(pid_t pid, const char* name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The parent of a process, or 0.
pid_t ParentOf(pid_t pid)
{
    const std::string stat = ReadProcFile(pid, "stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// True while a process has not ended (a zombie has ended: it only waits for its parent).
bool Alive(pid_t pid)
{
    const std::string stat = ReadProcFile(pid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Whether a process was started for the device whose folder is root (symbolic links resolved):
// the value of KOVE_SIM in its environment names it as the platform layer reads it. A relative
// value names a folder below the process's own working folder (no program of the device changes
// its working folder), and "." and ".." parts are taken lexically ("dev/../dev", "d/none/.."
// name "dev" and "d"); the folder that name leads to, through links, is the device's.
bool RunsFor(pid_t pid, const std::string& root)
{
    const std::string env = ReadProcFile(pid, "environ");
    size_t pos = 0;
    while (pos < env.size())
    {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(pos, 9, "KOVE_SIM=") == 0 && end - pos > 9)
        {
            std::string value = env.substr(pos + 9, end - pos - 9);
            if (value[0] != '/')
            {
                char cwd[4096];
                const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
                const ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
                if (n <= 0)
                    return false;
                value = std::string(cwd, static_cast<size_t>(n)) + "/" + value;
            }
            value = SimNormalizePath(value);
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            if (value == root)
                return true;
            char* real = realpath(value.c_str(), nullptr);
            const bool same = real != nullptr && root == real;
            free(real);
            return same;
        }
        pos = end + 1;
    }
    return false;
}

// The program file `tool`, or this process's where it is empty; false when it cannot be seen.
bool ToolProgram(const std::string& tool, struct stat* file, std::string* name)
{
    std::string path = tool;
    if (path.empty())
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return false;
        path.assign(self, static_cast<size_t>(n));
    }
    const size_t slash = path.rfind('/');
    *name = slash != std::string::npos ? path.substr(slash + 1) : path;
    return stat(path.c_str(), file) == 0;
}

// Whether a process runs the program file `program` (named `name`): an argument of its command
// line names that file, as its first one does, or the program's one where an emulator runs it
// ("/proc/PID/exe" would name the emulator).
bool Runs(pid_t pid, const struct stat& program, const std::string& name)
{
    const std::string line = ReadProcFile(pid, "cmdline");
    std::string cwd;
    for (size_t pos = 0; pos < line.size();)
    {
        size_t end = line.find('\0', pos);
        if (end == std::string::npos)
            end = line.size();
        std::string argument = line.substr(pos, end - pos);
        pos = end + 1;
        const size_t slash = argument.rfind('/');
        if (argument.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) !=
            0)
            continue;
        if (argument[0] != '/')
        {
            if (cwd.empty())
            {
                char buf[4096];
                const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
                const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
                if (n <= 0)
                    return false;
                cwd.assign(buf, static_cast<size_t>(n));
            }
            argument = cwd + "/" + argument;
        }
        struct stat st;
        if (stat(argument.c_str(), &st) == 0 && st.st_dev == program.st_dev &&
            st.st_ino == program.st_ino)
            return true;
    }
    return false;
}

// Every running process of the device, the caller and its ancestors aside, and so is every run
// of the tool (ToolProgram): it is the bench's hand on the device (a second power cycle, a button
// pressed), never one of the device's programs, even where KOVE_SIM is set in its environment.
std::vector<pid_t> DevicePrograms(const std::string& root, const std::string& tool)
{
    std::set<pid_t> spared;
    for (pid_t p = getpid(); p > 1 && spared.insert(p).second; p = ParentOf(p))
    {
    }
    struct stat toolFile;
    std::string toolName;
    const bool toolKnown = ToolProgram(tool, &toolFile, &toolName);
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        const long number = strtol(entry->d_name, &end, 10);
        const pid_t pid = static_cast<pid_t>(number);
        if (number <= 1 || *end != '\0' || spared.count(pid) != 0 || !RunsFor(pid, root) ||
            !Alive(pid) || (toolKnown && Runs(pid, toolFile, toolName)))
            continue;
        found.push_back(pid);
    }
    closedir(proc);
    return found;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW* ftw)
{
    if (ftw->level == 0)
        return 0; // the folder itself stays
    if (remove(path) == 0 || errno == ENOENT)
        return 0;
    // A folder that a file system is mounted over (a test's small RAM disk) stays mounted,
    // emptied: its content went before it. So do the folders that hold it; anything else that
    // could not be removed has ended the walk.
    return type == FTW_DP && (errno == EBUSY || errno == ENOTEMPTY) ? 0 : -1;
}

// Removes everything inside a folder (links are removed, never followed).
int EmptyFolder(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return remove(path.c_str());
    return nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

void Pause(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}
} // namespace

int SimPowerCycle(const std::string& dir, std::string* err, const std::string& tool)
{
    auto fail = [&](const std::string& why)
    {
        if (err)
            *err = why;
        return -1;
    };
    // Only a simulated device is powered: a folder that holds its description and the state its
    // first use made, that use ended. Anything else, the host's root above all, is refused
    // before anything is changed or killed.
    std::string why;
    const ESimFolder kind = SimJudgeFolder(dir, &why);
    if (kind != ESimFolder::Device)
        return fail("no simulated device in " + dir + ": " +
                    (kind == ESimFolder::Refused
                         ? why
                         : std::string("a device has its ") + g_szSimDescriptionFile +
                               " and the state in dev/ that its first use made"));
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr)
        return fail("no simulated device in " + dir + ": " + strerror(errno));
    const std::string root = real;
    free(real);
    struct stat st;

    // The RAM folders are emptied below these folders of the device; one that is a link would
    // have the power cycle empty what it leads to, outside the device.
    for (const char* folder : {"/Applications", "/dev"})
        if (lstat((root + folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return fail("the device in " + root + " has no folder " + folder +
                        " of its own (a link or a file stands there): its RAM cannot be emptied");

    // One power cycle of a device at a time: a second one waits, then powers it off and on
    // again.
    CPlatLockFile lock;
    if (!lock.Open((root + "/dev/.powercycle").c_str(), O_RDWR | O_CREAT, 0644) || !lock.Lock())
        return fail("cannot lock the device in " + root + ": " + strerror(errno));

    // The power goes: every program ends where it stands. A program may start another one
    // while the others are killed, so the search repeats until it finds none; the RAM is
    // emptied only once every program has ended (a program killed is gone before the next
    // look, its zombie aside).
    for (int round = 0;; ++round)
    {
        const std::vector<pid_t> programs = DevicePrograms(root, tool);
        if (programs.empty())
            break;
        if (round == 500)
            return fail("the programs of the device in " + root + " do not end");
        for (pid_t pid : programs)
            kill(pid, SIGKILL);
        Pause(10);
    }

    // What lives in RAM is lost: the device's RAM disks and its POSIX shared memories.
    for (const char* ram : {"/tmp", "/Applications/tmp", "/dev/shm"})
        if (EmptyFolder(root + ram) != 0)
            return fail("cannot empty " + root + ram + ": " + strerror(errno));
    if (SimMakeStandardDirs(root) != 0)
        return fail("cannot make the device's folders in " + root + ": " + strerror(errno));

    // The power comes back: the hardware reads its inputs for this start.
    std::shared_ptr<CSimState> state = CSimState::Open(root);
    if (!state || state->PowerOn() != 0)
        return fail("cannot power the device in " + root + " on: " + strerror(errno));
    return 0;
}
