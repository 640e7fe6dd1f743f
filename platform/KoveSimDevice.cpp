#include "KoveSimDevice.h"
#include "KoveSimPn.h"

#include "KovePlatMutex.h"
#include "KoveSimCommands.h"
#include "KoveSimState.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Holds dev/.lock of a device directory (released when the process dies, too).
class CDirLock
{
public:
    explicit CDirLock(const std::string& dir)
    {
        if (m_tFile.Open((dir + "/dev/.lock").c_str(), O_RDWR | O_CREAT, 0644) && !m_tFile.Lock())
            m_tFile.Close();
    }
    bool Locked() const { return m_tFile.IsOpen(); }

private:
    CPlatLockFile m_tFile;
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int ReadWholeFile(const std::string& path, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    out->clear();
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > (1u << 20))
        {
            close(fd);
            errno = EFBIG;
            return -1;
        }
    }
    close(fd);
    return 0;
}

int CreateMem(const std::string& dir)
{
    std::string path = dir + "/dev/mem";
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fchmod(fd, 0644) != 0 || ftruncate(fd, static_cast<off_t>(kSimMemBytes)) != 0)
        err = errno;
    close(fd);
    if (err == 0 && rename(tmpl.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
    {
        unlink(tmpl.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// Clears the physical memory without changing its size, so that processes
// that have it mapped keep valid mappings (they see zeros).
int ResetMem(const std::string& dir)
{
    std::string path = dir + "/dev/mem";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return CreateMem(dir);
    struct stat st;
    int r = 0;
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == kSimMemBytes)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(kSimMemBytes));
    else
        r = ftruncate(fd, static_cast<off_t>(kSimMemBytes));
    close(fd);
    return r;
}

int WriteProduction(const std::string& dir, const SSimDescription& desc)
{
    return SimWriteFileAtomic(dir + "/dev/mtd_production", SimProductionImage(desc));
}

// Partitions that are missing are made erased; existing ones keep their contents.
int MakePartitions(const std::string& dir)
{
    for (const SSimPartition& partition : g_atSimPartitions)
    {
        const std::string path = dir + "/dev/mtd_" + partition.szName;
        if (!Exists(path) &&
            SimWriteFileAtomic(path, std::string(partition.uBytes, static_cast<char>(0xFF))) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int SimMakeStandardDirs(const std::string& dir)
{
    // The folders a device has from its installation on: the drivers' root with its
    // configuration and log folders, and the update work folder.
    for (const char* sub :
         {"/Applications/tmp/Driver/Configuration", "/Applications/tmp/Driver/log", "/tmp/Update"})
        if (SimMakeDirs(dir + sub) != 0)
            return -1;
    // Update archives name the drivers' files as "/tmp/Driver/...": the device links that
    // path to the drivers' root.
    const std::string link = dir + "/tmp/Driver";
    struct stat st;
    if (lstat(link.c_str(), &st) != 0 && symlink("../Applications/tmp/Driver", link.c_str()) != 0)
        return -1;
    return 0;
}

namespace
{
int Check(int r, int* firstErr)
{
    if (r != 0 && *firstErr == 0)
        *firstErr = errno ? errno : EIO;
    return r;
}
} // namespace

// The data partition holds the largest configuration record and no more; the two update
// partitions the updater's result record, the compatibility list and the update archive (cut
// in two when it does not fit the first); the boot partitions end with the version stamp of
// their image; "fpga" holds the FPGA image an update may bring.
const SSimPartition g_atSimPartitions[6] = {{"data", 0x50000},     {"update", 0x200000},
                                            {"update2", 0x200000}, {"boot", 0x40000},
                                            {"bootimg", 0x40000},  {"fpga", 0x100000}};

std::string SimFlashFaultPath(const std::string& dir, const std::string& name)
{
    return dir + "/dev/fail-write.mtd_" + name;
}

std::string SimFlashCutPath(const std::string& dir, const std::string& name)
{
    return dir + "/dev/cut-write.mtd_" + name;
}

std::string SimFlashHoldPath(const std::string& dir, const std::string& name)
{
    return dir + "/dev/hold-write.mtd_" + name;
}

std::string SimFlashHeldPath(const std::string& dir, const std::string& name)
{
    return dir + "/dev/held-write.mtd_" + name;
}

namespace
{
// Makes the marker file of a partition (with its text) or removes it.
int SetFlashMarker(const std::string& dir, const std::string& name, const std::string& path,
                   bool set, const std::string& text, std::string* err)
{
    bool known = false;
    for (const SSimPartition& partition : g_atSimPartitions)
        known = known || name == partition.szName;
    if (!known && name != "production")
    {
        if (err)
            *err = "no flash partition '" + name + "'";
        errno = EINVAL;
        return -1;
    }
    if (SimEnsureDevice(dir, err) != 0)
        return -1;
    const int r = set ? SimWriteFileAtomic(path, text) : unlink(path.c_str());
    if (r != 0 && !(errno == ENOENT && !set))
    {
        if (err)
            *err = "cannot change " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}
} // namespace

int SimSetFlashWriteFault(const std::string& dir, const std::string& name, bool fail,
                          std::string* err)
{
    return SetFlashMarker(dir, name, SimFlashFaultPath(dir, name), fail, "", err);
}

int SimSetFlashWriteCut(const std::string& dir, const std::string& name, int64_t bytes,
                        std::string* err)
{
    return SetFlashMarker(dir, name, SimFlashCutPath(dir, name), bytes >= 0,
                          std::to_string(bytes) + "\n", err);
}

int SimSetFlashWriteHold(const std::string& dir, const std::string& name, int64_t bytes,
                         std::string* err)
{
    return SetFlashMarker(dir, name, SimFlashHoldPath(dir, name), bytes >= 0,
                          std::to_string(bytes) + "\n", err);
}

int SimMakeDirs(const std::string& path)
{
    if (path.empty())
    {
        errno = ENOENT;
        return -1;
    }
    size_t pos = 0;
    while (pos != std::string::npos)
    {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
    {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int SimWriteFileAtomic(const std::string& path, const std::string& data, mode_t mode)
{
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fchmod(fd, mode) != 0)
        err = errno;
    size_t done = 0;
    while (err == 0 && done < data.size())
    {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    close(fd);
    if (err == 0 && rename(tmpl.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
    {
        unlink(tmpl.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

std::string SimProductionImage(const SSimDescription& desc)
{
    std::string image(kSimProductionBytes, static_cast<char>(0xFF));
    std::fill(image.begin(), image.begin() + 512, '\0');
    std::string serial = std::to_string(desc.uSerial);
    image.replace(16, serial.size(), serial);           // 16 bytes at 16
    image.replace(32, desc.sName.size(), desc.sName);   // 32 bytes at 32 (at most 31 used)
    image.replace(64, desc.sOrder.size(), desc.sOrder); // 32 bytes at 64
    return image;
}

int SimReadDescription(const std::string& dir, SSimDescription* desc, std::string* err)
{
    std::string path = dir + "/" + g_szSimDescriptionFile;
    std::string text;
    if (ReadWholeFile(path, &text) != 0)
    {
        if (err)
            *err = "cannot read " + path + ": " + strerror(errno);
        return -1;
    }
    std::string why;
    if (!SimParseDescription(text, desc, &why))
    {
        if (err)
            *err = path + ": " + why;
        errno = EINVAL;
        return -1;
    }
    return 0;
}

namespace
{
// The folder that marks a device or one in the making, and the mark of a making that is not done.
const char kMarkFolder[] = "/.kovesim";
const char kUnfinishedMark[] = "/.kovesim/unfinished";

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a folder holds nothing, or only a description: 1, 0, or -1 with errno.
int HoldsAtMostADescription(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return -1;
    int only = 1;
    errno = 0;
    while (const dirent* entry = readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            (name == g_szSimDescriptionFile && IsRegularFile(folder + "/" + name)))
            continue;
        only = 0;
        break;
    }
    const int error = errno;
    closedir(listing);
    if (only == 1 && error != 0)
    {
        errno = error;
        return -1;
    }
    return only;
}

// Whether a path names a folder through ".." parts.
bool HasParentParts(const std::string& path)
{
    return path == ".." || path.compare(0, 3, "../") == 0 ||
           path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}
} // namespace

ESimFolder SimJudgeFolder(const std::string& dir, std::string* why)
{
    auto refuse = [&](int error, const std::string& sentence)
    {
        if (why)
            *why = sentence;
        errno = error;
        return ESimFolder::Refused;
    };
    const std::string unwritten = " (nothing was written into it)";
    if (dir.empty())
        return refuse(ENOENT, "no folder is named for the simulated device");
    char* resolved = realpath(dir.c_str(), nullptr);
    // A first use that runs beside this one may make the folder between the two looks: what
    // is there then is judged as it is.
    for (int look = 0; resolved == nullptr && errno == ENOENT && look < 3; ++look)
    {
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        {
            errno = ENOENT;
            break;
        }
        resolved = realpath(dir.c_str(), nullptr);
    }
    if (resolved == nullptr)
    {
        const int error = errno;
        struct stat st;
        if (error != ENOENT || lstat(dir.c_str(), &st) == 0)
            return refuse(error, dir + " cannot be a simulated device: " +
                                     (error == ENOENT ? std::string("a link that leads nowhere")
                                                      : std::string(strerror(error))));
        // The folders of a missing path are made on the way to it; ".." parts would climb out
        // of what was made, to a folder that is not new.
        if (HasParentParts(dir))
            return refuse(ENOENT, dir + " does not exist, and a simulated device is not made "
                                        "through \"..\" parts");
        return ESimFolder::Missing;
    }
    const std::string real = resolved;
    free(resolved);
    if (real == "/")
        return refuse(EPERM, dir +
                                 " is the root of the file system, which is never a simulated "
                                 "device" +
                                 unwritten);
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(ENOTDIR, dir + " is not a folder, so it is no simulated device" + unwritten);
    if (IsRegularFile(real + "/" + g_szSimDescriptionFile) && CSimState::IsValid(real) &&
        !Exists(real + kUnfinishedMark))
        return ESimFolder::Device;
    if (IsFolder(real + kMarkFolder))
        return ESimFolder::Unfinished;
    const int empty = HoldsAtMostADescription(real);
    if (empty < 0)
        return refuse(errno, dir + " cannot be read: " + strerror(errno));
    // A first use that began while the folder was read made its mark before anything else it
    // wrote, and the mark stays: what the listing found of it is ours.
    if (empty == 0 && IsFolder(real + kMarkFolder))
        return ESimFolder::Unfinished;
    if (empty == 0)
        return refuse(ENOTEMPTY,
                      dir + " holds files and is no simulated device (a device has its " +
                          g_szSimDescriptionFile +
                          " and the state its first use made): a device is made only of a "
                          "missing or empty folder" +
                          unwritten);
    return ESimFolder::Empty;
}

namespace
{
// The start of setting up a device: judges dir, makes it where it is missing, and marks it as a
// device in the making unless it is one, before anything else is written into it; then takes the
// folder's lock. With keepDescription, a description there that does not load is refused before
// anything is written too. 0, or -1 with errno and a sentence in why.
int BeginSetup(const std::string& dir, bool keepDescription, std::unique_ptr<CDirLock>* lock,
               std::string* why)
{
    auto failed = [&](const std::string& sentence)
    {
        const int error = errno ? errno : EIO;
        if (why)
            *why = sentence.empty() ? "cannot set up the device in " + dir + ": " + strerror(error)
                                    : sentence;
        errno = error;
        return -1;
    };
    std::string refusal;
    ESimFolder kind = SimJudgeFolder(dir, &refusal);
    if (kind == ESimFolder::Missing)
    {
        if (SimMakeDirs(dir) != 0)
            return failed("");
        kind = SimJudgeFolder(dir, &refusal);
    }
    if (kind == ESimFolder::Refused)
        return failed(refusal);
    if (kind == ESimFolder::Missing)
    {
        errno = ENOENT;
        return failed("");
    }
    SSimDescription desc;
    if (keepDescription && IsRegularFile(dir + "/" + g_szSimDescriptionFile) &&
        SimReadDescription(dir, &desc, why) != 0)
        return -1;
    if (kind != ESimFolder::Device && mkdir((dir + kMarkFolder).c_str(), 0755) != 0 &&
        errno != EEXIST)
        return failed("");
    if (SimMakeDirs(dir + "/dev") != 0)
        return failed("");
    lock->reset(new CDirLock(dir));
    if (!(*lock)->Locked())
        return failed("");
    return 0;
}

// Whether the device in dir is to be made (again): it has no state, or its making was cut short.
bool Unmade(const std::string& dir)
{
    return !CSimState::IsValid(dir) || Exists(dir + kUnfinishedMark);
}

// Marks the making of the device as begun: 0 or -1 with errno.
int MarkUnfinished(const std::string& dir)
{
    if (SimMakeDirs(dir + kMarkFolder) != 0)
        return -1;
    return Exists(dir + kUnfinishedMark) ? 0 : SimWriteFileAtomic(dir + kUnfinishedMark, "");
}

// The sentence of a step that failed.
int SetupFailed(const std::string& dir, int error, std::string* why)
{
    if (why)
        *why = "cannot set up the device in " + dir + ": " + strerror(error);
    errno = error;
    return -1;
}
} // namespace

int SimEnsureDevice(const std::string& dir, std::string* why)
{
    std::unique_ptr<CDirLock> lock;
    if (BeginSetup(dir, true, &lock, why) != 0)
        return -1;
    SSimDescription desc;
    const std::string descPath = dir + "/" + g_szSimDescriptionFile;
    if (!Exists(descPath))
    {
        if (SimWriteFileAtomic(descPath, SimFormatDescription(desc)) != 0)
            return SetupFailed(dir, errno, why);
    }
    else if (SimReadDescription(dir, &desc, why) != 0)
    {
        return -1;
    }
    int err = 0;
    // The state file marks a device that is set up; the mark of its making goes last. A device
    // that is whole keeps what was taken away on purpose (a partition, a directory), so that
    // tests can make those missing.
    if (Unmade(dir))
    {
        Check(MarkUnfinished(dir), &err);
        Check(SimMakeStandardDirs(dir), &err);
        if (!Exists(dir + "/dev/mtd_production"))
            Check(WriteProduction(dir, desc), &err);
        Check(MakePartitions(dir), &err);
        if (!Exists(dir + "/dev/mem"))
            Check(CreateMem(dir), &err);
        if (err == 0)
            Check(CSimState::Reset(dir, desc), &err);
        if (err == 0)
            Check(SimPnResetDevice(dir, desc), &err);
        Check(SimEnsureStubs(dir), &err);
        if (err == 0)
            Check(unlink((dir + kUnfinishedMark).c_str()), &err);
    }
    else
    {
        Check(SimEnsureStubs(dir), &err);
    }
    if (err != 0)
        return SetupFailed(dir, err, why);
    return 0;
}

int SimCreateDevice(const std::string& dir, const SSimDescription& desc, std::string* why)
{
    std::unique_ptr<CDirLock> lock;
    if (BeginSetup(dir, false, &lock, why) != 0)
        return -1;
    int err = 0;
    if (Check(MarkUnfinished(dir), &err) == 0 &&
        Check(SimWriteFileAtomic(dir + "/" + g_szSimDescriptionFile, SimFormatDescription(desc)),
              &err) == 0)
    {
        Check(SimMakeStandardDirs(dir), &err);
        Check(CSimState::Reset(dir, desc), &err);
        Check(WriteProduction(dir, desc), &err);
        Check(MakePartitions(dir), &err);
        Check(ResetMem(dir), &err);
        Check(SimPnResetDevice(dir, desc), &err);
        Check(SimEnsureStubs(dir), &err);
        if (err == 0)
            Check(unlink((dir + kUnfinishedMark).c_str()), &err);
    }
    if (err != 0)
        return SetupFailed(dir, err, why);
    return 0;
}

namespace
{
template <typename Change, typename Apply>
int ChangeDevice(const std::string& dir, std::string* err, Change change, Apply apply)
{
    if (SimEnsureDevice(dir, err) != 0)
        return -1;
    CDirLock lock(dir);
    SSimDescription desc;
    if (!lock.Locked() || SimReadDescription(dir, &desc, err) != 0)
        return -1;
    change(desc);
    std::shared_ptr<CSimState> state = CSimState::Open(dir);
    if (SimWriteFileAtomic(dir + "/" + g_szSimDescriptionFile, SimFormatDescription(desc)) != 0 ||
        !state || apply(*state) != 0)
    {
        if (err)
            *err = std::string("cannot change the device: ") + strerror(errno);
        return -1;
    }
    return 0;
}
} // namespace

int SimSetHexSwitches(const std::string& dir, const uint8_t hex[4], std::string* err)
{
    return ChangeDevice(
        dir, err, [&](SSimDescription& d) { memcpy(d.aHex, hex, sizeof d.aHex); },
        [&](CSimState& s) { return s.SetHexSwitches(hex); });
}

int SimSetFactoryButton(const std::string& dir, bool on, std::string* err)
{
    return ChangeDevice(
        dir, err, [&](SSimDescription& d) { d.bFactoryButton = on; },
        [&](CSimState& s) { return s.SetFactoryButton(on); });
}

int SimSetGpioLine(const std::string& dir, int line, bool held, bool active, std::string* err)
{
    if (SimEnsureDevice(dir, err) != 0)
        return -1;
    std::shared_ptr<CSimState> state = CSimState::Open(dir);
    if (!state || state->SetGpioLine(line, held, active) != 0)
    {
        if (err)
            *err = std::string("cannot change the device: ") + strerror(errno);
        return -1;
    }
    return 0;
}
