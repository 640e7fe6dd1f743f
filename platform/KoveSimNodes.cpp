// The table of simulated device nodes, and the file-backed nodes: flash
// partitions and physical memory.
#include "KovePlatNodes.h"

#include "KoveSimDevice.h"

#include <string>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Open flags that a character device takes from the caller; creating,
// truncating and appending do not apply to a node.
int NodeFlags(int flags)
{
    return (flags & (O_ACCMODE | O_SYNC | O_DSYNC | O_NONBLOCK)) | O_CLOEXEC;
}

// The marker files of a partition that a test sets (KoveSimDevice.h).
struct SMtdFiles
{
    std::string sFault;
    std::string sCut;
    std::string sHold;
    std::string sHeld;
};

// "/dev/mtd_<name>": the partition is the file dev/mtd_<name>; it exists when
// the file does. Names are plain (letters, digits, '_', '-', '.'), so that no
// name leads out of the directory.
int MtdOpen(const std::string& simDir, const char* path, int flags, void** priv)
{
    const char* name = path + strlen("/dev/mtd_");
    size_t len = strlen(name);
    bool ok = len > 0 && len <= 64 && name[0] != '.';
    for (size_t i = 0; ok && i < len; ++i)
        ok = isalnum(static_cast<unsigned char>(name[i])) || strchr("_-.", name[i]);
    if (!ok)
    {
        errno = ENOENT;
        return -1;
    }
    const std::string file = simDir + "/dev/mtd_" + name;
    // A file without write permission is a read-only partition: as the kernel's node of one,
    // it opens for reading only, also for root.
    struct stat st;
    if ((flags & O_ACCMODE) != O_RDONLY && stat(file.c_str(), &st) == 0 &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    {
        errno = EACCES;
        return -1;
    }
    const int fd = open(file.c_str(), NodeFlags(flags));
    if (fd < 0)
        return -1;
    *priv = new SMtdFiles{SimFlashFaultPath(simDir, name), SimFlashCutPath(simDir, name),
                          SimFlashHoldPath(simDir, name), SimFlashHeldPath(simDir, name)};
    return fd;
}

void MtdRelease(void* priv)
{
    delete static_cast<SMtdFiles*>(priv);
}

// The bytes a write may still put into the partition before the cut the
// device is armed with (kovesim flash DIR NAME cut N); -1 when none is armed.
int64_t BytesBeforeCut(const std::string& path)
{
    char text[32] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    char* end = nullptr;
    const long long bytes = n > 0 ? strtoll(text, &end, 10) : -1;
    return bytes < 0 ? -1 : static_cast<int64_t>(bytes);
}

// Writes `wanted` bytes, which fit the partition. A cut the device is armed
// with lets the write put its last bytes into the partition and kills the
// writer.
ssize_t WriteUpToCut(int fd, const SMtdFiles* files, const void* buf, size_t wanted)
{
    const int64_t beforeCut = BytesBeforeCut(files->sCut);
    if (beforeCut < 0)
        return write(fd, buf, wanted);
    if (static_cast<uint64_t>(beforeCut) > wanted || wanted == 0)
    {
        const ssize_t n = write(fd, buf, wanted);
        if (n > 0)
            SimWriteFileAtomic(files->sCut,
                               std::to_string(beforeCut - static_cast<int64_t>(n)) + "\n");
        return n;
    }
    // The cut strikes within this write.
    size_t done = 0;
    while (done < static_cast<size_t>(beforeCut))
    {
        const ssize_t n =
            write(fd, static_cast<const char*>(buf) + done, static_cast<size_t>(beforeCut) - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    unlink(files->sCut.c_str());
    kill(getpid(), SIGKILL);
    pause();
    return -1;
}

// A write to a partition stays inside it, as on the device (ENOSPC past its
// end), and fails with EIO while the device marks the partition's writes to
// fail (kovesim flash DIR NAME fail). A hold the device is armed with lets the
// write put the bytes before it into the partition and then waits until the
// hold is taken away (kovesim flash DIR NAME ok), the held mark there
// meanwhile; a cut kills the writer (WriteUpToCut).
ssize_t MtdWrite(int fd, void* priv, const void* buf, size_t count)
{
    const SMtdFiles* files = static_cast<SMtdFiles*>(priv);
    struct stat st;
    if (access(files->sFault.c_str(), F_OK) == 0)
    {
        errno = EIO;
        return -1;
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || fstat(fd, &st) != 0)
        return -1;
    if (at >= st.st_size && count > 0)
    {
        errno = ENOSPC;
        return -1;
    }
    const uint64_t room = static_cast<uint64_t>(st.st_size - at);
    const size_t wanted = count < room ? count : static_cast<size_t>(room);
    const int64_t beforeHold = BytesBeforeCut(files->sHold);
    if (beforeHold < 0 || wanted == 0)
        return WriteUpToCut(fd, files, buf, wanted);
    if (static_cast<uint64_t>(beforeHold) > wanted)
    {
        const ssize_t n = WriteUpToCut(fd, files, buf, wanted);
        if (n > 0)
            SimWriteFileAtomic(files->sHold,
                               std::to_string(beforeHold - static_cast<int64_t>(n)) + "\n");
        return n;
    }
    // The hold strikes within this write.
    const size_t first = static_cast<size_t>(beforeHold);
    const ssize_t done = first > 0 ? WriteUpToCut(fd, files, buf, first) : 0;
    if (done < 0 || static_cast<size_t>(done) < first)
        return done;
    SimWriteFileAtomic(files->sHeld, "");
    while (access(files->sHold.c_str(), F_OK) == 0)
    {
        const struct timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    unlink(files->sHeld.c_str());
    if (first == wanted)
        return done;
    const ssize_t rest =
        WriteUpToCut(fd, files, static_cast<const char*>(buf) + first, wanted - first);
    return rest < 0 ? done : done + rest;
}

int MemOpen(const std::string& simDir, const char*, int flags, void** priv)
{
    *priv = nullptr;
    return open((simDir + "/dev/mem").c_str(), NodeFlags(flags));
}

// Physical memory: a mapping of the sparse file at the physical address.
void* MemMmap(int fd, void*, void* addr, size_t length, int prot, int flags, off_t offset)
{
    if (offset < 0 || length == 0 || static_cast<uint64_t>(offset) > kSimMemBytes ||
        length > kSimMemBytes - static_cast<uint64_t>(offset))
    {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A file cut short (by hand) would fault on access past its end: it grows
    // back to the whole space; growing never disturbs other mappings.
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < kSimMemBytes &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY &&
        ftruncate(fd, static_cast<off_t>(kSimMemBytes)) != 0)
        return MAP_FAILED;
    return mmap(addr, length, prot, flags, fd, offset);
}

// "/dev/ilseth": the IP-over-fiber device. It keeps what it is told: every write becomes one
// line of dev/ilseth (the text up to its first zero byte), so the device's history can be read.
int IlsethOpen(const std::string& simDir, const char*, int, void** priv)
{
    *priv = nullptr;
    return open((simDir + "/dev/ilseth").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

ssize_t IlsethWrite(int fd, void*, const void* buf, size_t count)
{
    const char* text = static_cast<const char*>(buf);
    std::string line(text, strnlen(text, count));
    line += '\n';
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return -1;
    return static_cast<ssize_t>(count);
}

const SPlatNodeOps kIlsethOps = {IlsethOpen,      PlatNodeCloseFd, PlatNodeReleaseNothing,
                                 PlatNodeNoIoctl, PlatNodeNoRead,  IlsethWrite,
                                 PlatNodeLseekFd, PlatNodeNoMmap};

// clang-format off
const SPlatNodeOps kMtdOps = {MtdOpen,         PlatNodeCloseFd, MtdRelease,
                              PlatNodeNoIoctl, PlatNodeReadFd,  MtdWrite,
                              PlatNodeLseekFd, PlatNodeNoMmap};
// clang-format on

const SPlatNodeOps kMemOps = {MemOpen,         PlatNodeCloseFd, PlatNodeReleaseNothing,
                              PlatNodeNoIoctl, PlatNodeReadFd,  PlatNodeWriteFd,
                              PlatNodeLseekFd, MemMmap};

// clang-format off
const SPlatNodeEntry kSimNodes[] = {
    {"/dev/ryxfpga", false, &g_tSimFpgaOps},
    {"/dev/cdi", false, &g_tSimCdiOps},
    {"/dev/interproc", false, &g_tSimInterProcOps},
    {"/dev/gpio", false, &g_tSimGpioOps},
    {"/dev/mtd_", true, &kMtdOps},
    {"/dev/mem", false, &kMemOps},
    {"/dev/pndrv", false, &g_tSimPnDrvOps},
    {"/dev/ilseth", false, &kIlsethOps},
    {"/dev/LM75", false, &g_tSimSensorOps},
};
// clang-format on
} // namespace

const SPlatNodeOps* PlatFindSimNode(const char* path)
{
    for (const SPlatNodeEntry& node : kSimNodes)
    {
        size_t len = strlen(node.szName);
        if (node.bPrefix ? strncmp(path, node.szName, len) == 0 : strcmp(path, node.szName) == 0)
            return node.pOps;
    }
    return nullptr;
}

int PlatNodeCloseFd(int fd, void*)
{
    return close(fd);
}
void PlatNodeReleaseNothing(void*) {}
ssize_t PlatNodeReadFd(int fd, void*, void* buf, size_t count)
{
    return read(fd, buf, count);
}
ssize_t PlatNodeWriteFd(int fd, void*, const void* buf, size_t count)
{
    return write(fd, buf, count);
}
off_t PlatNodeLseekFd(int fd, void*, off_t offset, int whence)
{
    return lseek(fd, offset, whence);
}

int PlatNodeNoIoctl(int, void*, unsigned long, void*)
{
    errno = EINVAL;
    return -1;
}
ssize_t PlatNodeNoRead(int, void*, void*, size_t)
{
    errno = EINVAL;
    return -1;
}
ssize_t PlatNodeNoWrite(int, void*, const void*, size_t)
{
    errno = EINVAL;
    return -1;
}
off_t PlatNodeNoLseek(int, void*, off_t, int)
{
    errno = ESPIPE;
    return -1;
}
void* PlatNodeNoMmap(int, void*, void*, size_t, int, int, off_t)
{
    errno = ENODEV;
    return MAP_FAILED;
}
