/*
 * Serves the FPGA and CDI device nodes: both open the simulation state file and share FpgaIoctl,
 * and the two differ only in the bCdi flag, which changes what request 0x65 answers. Each open
 * gets an SFpgaOpen holding the shared CSimState and three counters. FpgaIoctl checks the request
 * base, takes the low byte as the request number, finishes the requests that need no record in a
 * first switch, and dispatches the rest in a second. The waiting requests poll until a time limit
 * passes or another thread bumps the matching counter on the same open.
 */
#include "KoveSimFpga.h"

#include "KovePlatNodes.h"
#include "KoveSimState.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace
{
// Per-open state, made by OpenNode and deleted by FpgaRelease; threads sharing one open also share
// these counters, so a cancel request on one thread ends a wait on another.
struct SFpgaOpen
{
    std::shared_ptr<CSimState> pState;
    // True only for opens made through CdiOpen.
    bool bCdi = false;
    // Counters of the wake-up and cancel requests; a wait ends when its counter moves.
    std::atomic<uint32_t> uInterruptWake{0};
    std::atomic<uint32_t> uCfgTransCancel{0};
    std::atomic<uint32_t> uDpRamCancel{0};
};

// Reads little-endian whatever the host order is, e.g. bytes 01 02 00 00 give 0x201.
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lets every request end with `return Fail(E...)`, following the ioctl convention of -1 with errno
// set.
int Fail(int error)
{
    errno = error;
    return -1;
}

// A request that waits for the hardware: nothing comes in the simulation, so
// it ends after the limit, or when the matching cancel request comes.
int WaitBounded(const std::atomic<uint32_t>* cancel)
{
    // The snapshot is taken once, so any later change to the counter, including a wrap, ends the
    // wait with ECANCELED; a null counter can only time out.
    uint32_t start = cancel ? cancel->load() : 0;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSimFpgaWaitLimitMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (cancel && cancel->load() != start)
            return Fail(ECANCELED);
        // The 1 ms sleep bounds how late a cancel is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Fail(ETIMEDOUT);
}

uint64_t MonotonicMicroseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // E.g. 2 s and 500000 ns give 2000500 µs.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int RawAccess(CSimState& state, uint8_t* rec, bool write)
{
    // Record layout: result word at 0, bus address at 4, byte count at 8, data from 12; the
    // caller's buffer must hold 12 + count bytes.
    uint32_t address = Get32(rec + 4);
    uint32_t count = Get32(rec + 8);
    if (count > kSimFpgaMaxRawBytes)
        return Fail(EINVAL);
    int64_t status =
        write ? state.BusWrite(address, rec + 12, count) : state.BusRead(address, rec + 12, count);
    // A negative bus status is passed on as -1; errno is not set here.
    if (status < 0)
        return -1;
    // The non-negative bus status is cut to 32 bits into word 0.
    Put32(rec, static_cast<uint32_t>(status));
    return 0;
}

int MultiAccess(CSimState& state, uint8_t* rec)
{
    uint32_t count = Get32(rec + 8);
    // The byte count must be a multiple of 8: 24 passes, 20 gives EINVAL.
    if (count > kSimFpgaMaxRawBytes || count % 8 != 0)
        return Fail(EINVAL);
    int64_t status = state.BusMulti(rec + 12, count);
    if (status < 0)
        return -1;
    Put32(rec, static_cast<uint32_t>(status));
    return 0;
}

int HexRecord(CSimState& state, uint8_t* rec)
{
    SSimRegisters r;
    if (state.Registers(&r) != 0)
        return -1;
    // All 16 bytes are zeroed first, so any byte that aHex does not cover reads 0.
    memset(rec, 0, 16);
    memcpy(rec, r.aHex, sizeof r.aHex);
    return 0;
}

// Takes a pointer to member, so one helper serves both 0x60 and 0x62.
int WordRegister(CSimState& state, uint8_t* rec, uint32_t SSimRegisters::*field)
{
    SSimRegisters r;
    if (state.Registers(&r) != 0)
        return -1;
    Put32(rec, r.*field);
    return 0;
}

int FpgaIoctl(int, void* priv, unsigned long request, void* arg)
{
    auto* o = static_cast<SFpgaOpen*>(priv);
    CSimState& state = *o->pState;
    // Only the low byte may differ from the base, e.g. base + 0x48 gives request 0x48.
    if ((request & ~0xFFul) != kSimFpgaRequestBase)
        return Fail(EINVAL);
    unsigned nn = static_cast<unsigned>(request & 0xFF);
    auto* rec = static_cast<uint8_t*>(arg);

    // Requests without a record.
    switch (nn)
    {
    // Ends a pending 0x4E wait on this open.
    case 0x4F:
        ++o->uInterruptWake;
        return 0;
    case 0x55:
        ++o->uCfgTransCancel;
        return 0;
    case 0x5E:
    case 0x5F:
        // Passes true for 0x5E and false for 0x5F.
        return state.SetLedTest(nn == 0x5E);
    // Every request that reaches the second switch is listed here; a null record gives EFAULT
    // before it is touched.
    case 0x4A:
    case 0x4E:
    case 0x53:
    case 0x57:
    case 0x01:
    case 0x03:
    case 0x48:
    case 0x49:
    case 0x4B:
    case 0x4C:
    case 0x4D:
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x56:
    case 0x58:
    case 0x5D:
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
        if (rec == nullptr)
            return Fail(EFAULT);
        break;
    default:
        return Fail(EINVAL);
    }

    switch (nn)
    {
    case 0x01:
        Put32(rec + 8, 0);
        return 0;
    case 0x03:
        rec[0] = 0;
        rec[1] = 0;
        return 0;
    case 0x48:
    case 0x49:
        return RawAccess(state, rec, nn == 0x49);
    case 0x4A:
        // Has no cancel counter, so it always ends with ETIMEDOUT.
        return WaitBounded(nullptr);
    case 0x4E:
        return WaitBounded(&o->uInterruptWake);
    case 0x53:
        return WaitBounded(&o->uCfgTransCancel);
    case 0x57:
        return WaitBounded(&o->uDpRamCancel);
    case 0x58:
        // Ends a pending 0x57 wait on this open.
        ++o->uDpRamCancel;
        return 0;
    case 0x4B:
    case 0x4C:
    case 0x52:
        // Succeed without touching the record.
        return 0;
    case 0x4D:
        memset(rec, 0, 36);
        return 0;
    case 0x50:
        return state.SetPublishedHex(rec);
    case 0x51:
        return HexRecord(state, rec);
    case 0x56:
        return MultiAccess(state, rec);
    case 0x5D:
        return state.SetLedWord(Get32(rec));
    case 0x60:
        return WordRegister(state, rec, &SSimRegisters::uUpdateStatus);
    case 0x61:
        return state.SetUpdateError(Get32(rec));
    case 0x62:
        return WordRegister(state, rec, &SSimRegisters::uFactoryAtStart);
    case 0x63:
    {
        SSimRegisters r;
        if (state.Registers(&r) != 0)
            return -1;
        Put32(rec, SimFactoryButtonHeld(r) ? 1 : 0);
        return 0;
    }
    case 0x64:
        Put64(rec, MonotonicMicroseconds());
        return 0;
    case 0x65:
        // On a CDI open it answers like 0x51; otherwise byte 0 stays as the caller wrote it and
        // bytes 1..519 are zeroed.
        if (o->bCdi)
            return HexRecord(state, rec);
        // Bus state of the dual-port RAM: byte 0 names which one; nothing to report.
        memset(rec + 1, 0, 519);
        return 0;
    default:
        return Fail(EINVAL);
    }
}

int OpenNode(const std::string& simDir, bool cdi, void** priv)
{
    std::shared_ptr<CSimState> state = CSimState::Open(simDir);
    // CSimState::Open may fail with errno left at 0; EIO stands in for it then.
    if (!state)
        return Fail(errno ? errno : EIO);
    // The returned descriptor is the state file opened read-write; PlatNodeCloseFd closes it.
    int fd = open(CSimState::FilePath(simDir).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Ownership passes to the caller through *priv until FpgaRelease.
    auto* o = new SFpgaOpen;
    o->pState = state;
    o->bCdi = cdi;
    *priv = o;
    return fd;
}

int FpgaOpen(const std::string& simDir, const char*, int, void** priv)
{
    return OpenNode(simDir, false, priv);
}

int CdiOpen(const std::string& simDir, const char*, int, void** priv)
{
    return OpenNode(simDir, true, priv);
}

void FpgaRelease(void* priv)
{
    delete static_cast<SFpgaOpen*>(priv);
}
} // namespace

// The two tables differ only in their open function.
const SPlatNodeOps g_tSimFpgaOps = {FpgaOpen,        PlatNodeCloseFd, FpgaRelease,
                                    FpgaIoctl,       PlatNodeNoRead,  PlatNodeNoWrite,
                                    PlatNodeNoLseek, PlatNodeNoMmap};

const SPlatNodeOps g_tSimCdiOps = {CdiOpen,         PlatNodeCloseFd, FpgaRelease,
                                   FpgaIoctl,       PlatNodeNoRead,  PlatNodeNoWrite,
                                   PlatNodeNoLseek, PlatNodeNoMmap};
