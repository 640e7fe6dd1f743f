// A simulated device directory and how it comes to be. Its contents:
//
//   device.conf              the description (KoveSimDescription.h)
//   commands.log             command lines that would have changed the host
//   dev/fpga.state           FPGA registers and backplane bus (KoveSimState.h)
//   dev/interproc.state      the inter-process driver, made on its first open
//                            (KoveSimInterProc.h)
//   dev/mtd_<name>           flash partitions as plain files; dev/mtd_production
//                            holds the production data made from the description,
//                            the others start erased (0xFF); one whose file has no
//                            write permission is read-only (opening it to write
//                            fails with EACCES)
//   dev/fail-write.mtd_<name>  while it exists, writes to that partition fail
//   dev/cut-write.mtd_<name>   a count of bytes: the process that writes the
//                            partition writes that many more, then is killed
//                            (SIGKILL) in the middle of its write, as by a
//                            power cut; the file goes when it strikes
//   dev/mem                  physical memory: a sparse file of 4 GiB
//   dev/ilseth               what was written to the IP-over-fiber device, a line
//                            per write
//   dev/.lock                held while the directory is set up or changed
//   dev/.powercycle          held by a power cycle (SimPowerCycle)
//   dev/shm/                 the POSIX shared memories of the device's programs
//   .kovesim/                made first: the folder is a device or one in the making
//   .kovesim/unfinished      there while the device is being made (SimJudgeFolder)
//   .kovesim/bin/            stand-ins for host-changing tools, first on the
//                            PATH of every command the device runs
//   Applications/tmp/Driver/, tmp/Update/   fixed directories of the device
//
// Several processes may set up the same directory at once: the work is done
// under dev/.lock, and every file appears complete (written beside its final
// name, then renamed).
#ifndef KOVE_SIM_DEVICE_H
#define KOVE_SIM_DEVICE_H

#include "KoveSimDescription.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

// Size of the simulated physical memory (the 32-bit physical space).
constexpr uint64_t kSimMemBytes = 1ull << 32;
// Size of the simulated production-data partition.
constexpr size_t kSimProductionBytes = 65536;

// What a folder is to the simulation, judged before anything is written into it. A device is
// made only of a missing or empty folder; a folder that holds anything else is never written
// into, and neither is the root of the file system. The folder is the one the kernel reaches
// through dir (its links and ".." parts followed), where dir + "/..." is written.
//
// Its first use marks a folder as a device in the making before it writes anything else: the
// folder .kovesim, and in it the file "unfinished" that goes only once the device is whole. So a
// first use killed at any point leaves a folder that the next use recognises and finishes, and
// several processes can make the same folder into a device at once.
enum class ESimFolder
{
    Missing,    // nothing there: the folder is made and becomes a device
    Empty,      // an empty folder, or one that holds only a description (device.conf): it
                // becomes a device (that device)
    Unfinished, // a device in the making (.kovesim is there, the device is not whole): finished
    Device,     // a device: its description and its state, the mark of its making gone
    Refused,    // anything else: a folder that holds other things, the root, a file, a link that
                // leads nowhere, a path that cannot be read
};
// Judges dir; writes nothing. For Refused, why (when given) says why in a sentence.
ESimFolder SimJudgeFolder(const std::string& dir, std::string* why);

// Makes dir a device when it is not one yet (what SimJudgeFolder lets become one), or finishes
// one whose making was cut short. A device is left as it is, whatever was removed from it (a
// missing description is written anew). Returns 0, or -1 with errno and a sentence in why:
// ENOTEMPTY (a folder that is no device), EPERM (the root), EINVAL (a malformed device.conf),
// or the error of the step that failed. A refused folder is left as it was.
int SimEnsureDevice(const std::string& dir, std::string* why = nullptr);

// Writes the description and resets the device: FPGA state, production data
// and physical memory start afresh; other flash partitions, files and
// commands.log stay. A folder SimJudgeFolder refuses is left as it was. Returns
// 0 or -1 with errno and a sentence in why.
int SimCreateDevice(const std::string& dir, const SSimDescription& desc,
                    std::string* why = nullptr);

// Reads device.conf. Returns 0, or -1 with a sentence in err.
int SimReadDescription(const std::string& dir, SSimDescription* desc, std::string* err);

// Changes an input of a running device, in its description and its state.
int SimSetHexSwitches(const std::string& dir, const uint8_t hex[4], std::string* err);
int SimSetFactoryButton(const std::string& dir, bool on, std::string* err);

// The production-data partition image for a description: binary head of 512
// bytes (serial number text at 16, product name at 32, ordering number at
// 64), the rest erased (0xFF).
std::string SimProductionImage(const SSimDescription& desc);

// The flash partitions of a device beside the production data, with their
// sizes; a new device has them erased (0xFF).
struct SSimPartition
{
    const char* szName; // "data" for "/dev/mtd_data"
    size_t uBytes;
};
extern const SSimPartition g_atSimPartitions[6];

// The file whose presence makes writes to the partition "/dev/mtd_<name>" fail
// with EIO, and setting or clearing it. 0, or -1 with a sentence in err.
std::string SimFlashFaultPath(const std::string& dir, const std::string& name);
int SimSetFlashWriteFault(const std::string& dir, const std::string& name, bool fail,
                          std::string* err);

// The file that cuts writes to "/dev/mtd_<name>" short, and arming it: the
// writing process is killed after `bytes` more bytes (0: at its next write);
// a negative count disarms it. 0, or -1 with a sentence in err.
std::string SimFlashCutPath(const std::string& dir, const std::string& name);
int SimSetFlashWriteCut(const std::string& dir, const std::string& name, int64_t bytes,
                        std::string* err);

// The file that holds writes to "/dev/mtd_<name>", and arming it: the writing process puts
// `bytes` more bytes into the partition and then waits, in the middle of its write, until the
// hold is disarmed (a negative count); the rest of the write follows. While it waits, the file
// SimFlashHeldPath is there, for a test to know that the write is held. 0, or -1 with a
// sentence in err.
std::string SimFlashHoldPath(const std::string& dir, const std::string& name);
std::string SimFlashHeldPath(const std::string& dir, const std::string& name);
int SimSetFlashWriteHold(const std::string& dir, const std::string& name, int64_t bytes,
                         std::string* err);

// Holds a GPIO line (80-88) active or inactive, or lets it follow the switches
// and the button again (held false). 0, or -1 with a sentence in err.
int SimSetGpioLine(const std::string& dir, int line, bool held, bool active, std::string* err);

// The folders a device has from its installation on (the drivers' root with its configuration
// and log folders, the update work folder, the link "/tmp/Driver"); made where missing. 0 or -1
// with errno.
int SimMakeStandardDirs(const std::string& dir);

// A power cycle of the device in dir, a simulated device (SimJudgeFolder finds a Device; any other
// folder, or a missing one, is refused before anything changes): every program
// of the device (a process whose KOVE_SIM names dir, read as the platform layer reads it) is
// killed, except the caller, its ancestors and other runs of the tool (the program file `tool`,
// or the calling program where it is empty), and what lives in RAM on the device is lost: "/tmp",
// "/Applications/tmp" and the shared memories (dev/shm/) are emptied, and the first two get
// their standard folders again. The device powers on: the factory button is read as it is held
// now. The flash partitions, the description, the rest of the hardware's state and everything
// else stay. Power cycles of one device take turns (under dev/.powercycle). The next start of the
// device's programs is its boot. 0, or -1 with a sentence in err.
int SimPowerCycle(const std::string& dir, std::string* err, const std::string& tool = "");

// mkdir -p. 0 or -1 with errno.
int SimMakeDirs(const std::string& path);
// Writes a file completely beside its name, then renames it into place.
int SimWriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644);

#endif
