// The power cycle of a simulated device: its programs end at once, as the device's do when the
// power goes, and what the device keeps in RAM is gone. The programs of a device are the
// processes started with KOVE_SIM naming its directory; every program of the device passes that
// variable on to what it starts, so an updater run by the hub or a program run under an emulator
// is found the same way.
#include "KoveSimDevice.h"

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

// The device directory a process was started for: the value of KOVE_SIM in its environment. A
// relative value names a folder below the process's own working folder, where the platform
// layer resolves it (no program of the device changes its working folder).
bool RunsFor(pid_t pid, const std::set<std::string>& names)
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
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            if (names.count(value) != 0)
                return true;
            char* real = realpath(value.c_str(), nullptr);
            const bool same = real != nullptr && names.count(real) != 0;
            free(real);
            return same;
        }
        pos = end + 1;
    }
    return false;
}

// Every running process of the device, the caller and its ancestors aside.
std::vector<pid_t> DevicePrograms(const std::set<std::string>& names)
{
    std::set<pid_t> spared;
    for (pid_t p = getpid(); p > 1 && spared.insert(p).second; p = ParentOf(p))
    {
    }
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || spared.count(static_cast<pid_t>(pid)) != 0)
            continue;
        if (RunsFor(static_cast<pid_t>(pid), names) && Alive(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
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

int SimPowerCycle(const std::string& dir, std::string* err)
{
    auto fail = [&](const std::string& why) {
        if (err)
            *err = why;
        return -1;
    };
    std::set<std::string> names;
    std::string given = dir;
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    names.insert(given);
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr)
        return fail("no device in " + dir + ": " + strerror(errno));
    names.insert(real);
    const std::string root = real;
    free(real);

    // The power goes: every program ends where it stands. A program may start another one
    // while the others are killed, so the search repeats until it finds none; the RAM is
    // emptied only once every program has ended (a program killed is gone before the next
    // look, its zombie aside).
    for (int round = 0;; ++round)
    {
        const std::vector<pid_t> programs = DevicePrograms(names);
        if (programs.empty())
            break;
        if (round == 500)
            return fail("the programs of the device in " + root + " do not end");
        for (pid_t pid : programs)
            kill(pid, SIGKILL);
        Pause(10);
    }

    for (const char* ram : {"/tmp", "/Applications/tmp"})
        if (EmptyFolder(root + ram) != 0)
            return fail("cannot empty " + root + ram + ": " + strerror(errno));
    if (SimMakeStandardDirs(root) != 0)
        return fail("cannot make the device's folders in " + root + ": " + strerror(errno));
    return 0;
}
