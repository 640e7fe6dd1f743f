/*
 * Maps one fixed-size state file per device directory and serves bus accesses and register changes
 * on it across processes. The file is a 4096-byte header, holding SSimRegisters and the count of
 * used entries, followed by a linear-probing table of 2^18 bus entries keyed by word index + 1.
 * Open keeps one mapping per directory in a process-wide cache, checked against the file's device
 * and inode so a file that Reset replaced is mapped afresh. Bus accesses and register changes hold
 * CLock while they run the ...Locked helpers, which assume the lock is held. Multi-word accesses
 * check refusals and table room for every word before they change any.
 */
#include "KoveSimState.h"

#include "KovePlatMutex.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kMagic = 0x5453564B; // "KVST"
constexpr uint32_t kVersion = 5;
constexpr uint32_t kCapacity = 1u << 18; // entries of the bus table
constexpr uint32_t kCapacityBits = 18;
// 2^18 / 4 * 3 = 196608 used entries at most; inserts past this fail instead of filling the table.
constexpr uint32_t kLimit = kCapacity / 4 * 3; // kept below 3/4 full so probes stay short
constexpr size_t kHeaderBytes = 4096;
// Masking a word index with this wraps an access that runs past the last word back to word 0.
constexpr uint32_t kWordMask = 0x3FFFFFFF; // word indices of the 32-bit byte space
constexpr uint32_t kFlagRefused = 1;

struct SSimBusEntry
{
    // The +1 lets word 0, the identification word, have a key that differs from the free marker.
    uint32_t uKey; // word index + 1; 0 marks a free entry
    uint32_t uValue;
    uint32_t uFlags;
    uint32_t uReserved;
};

// 4096 + 16 * 262144 = 4198400 bytes; Open and IsValid reject a file of any other size.
constexpr size_t kFileBytes = kHeaderBytes + sizeof(SSimBusEntry) * kCapacity;

uint32_t Get32(const uint8_t* p)
{
    // Reads four bytes as a little-endian word, whatever the host's byte order; Put32 is its
    // inverse.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Value of the low n bytes (n 1..4) of a little-endian word at p, merged into old.
uint32_t MergeBytes(uint32_t old, const uint8_t* p, uint32_t n)
{
    if (n >= 4)
        return Get32(p);
    uint32_t v = old;
    // Replaces only byte b of old with p[b]. Example: old 0x11223344, p = {0xAA, 0xBB}, n = 2
    // gives 0x1122BBAA.
    for (uint32_t b = 0; b < n; ++b)
        v = (v & ~(0xFFu << (8 * b))) | static_cast<uint32_t>(p[b]) << (8 * b);
    return v;
}

uint32_t HashSlot(uint32_t key)
{
    // Multiplicative hash: the top kCapacityBits bits of the 32-bit product, a slot in 0..2^18-1.
    return (key * 2654435761u) >> (32 - kCapacityBits);
}

// Inputs of the FPGA that the hardware wires into bus words: the hex switches
// (where a family reads them from the bus) and the module word of an empty
// slot. They replace the bits of the stored word.
uint32_t ApplyInputs(const SSimRegisters& r, uint32_t index, uint32_t value)
{
    // Byte addresses turned into word indices: 8 is word 2, 8200 is word 2050, 0x110008 is word
    // 0x44002.
    const uint32_t kWord8 = 8 >> 2;
    const uint32_t kWord8200 = 8200 >> 2;
    const uint32_t kWord110008 = 0x110008 >> 2;
    switch (SimFamilyCode(r.uIdWord))
    {
    case 2:
        // Example: aHex[0] = 3, aHex[1] = 5 and stored 0x00ABCDEF read as 0x35ABCDEF.
        if (index == kWord110008)
            value = (value & 0x00FFFFFF) | static_cast<uint32_t>(r.aHex[1] & 0xF) << 24 |
                    static_cast<uint32_t>(r.aHex[0] & 0xF) << 28;
        break;
    case 6:
        if (index == kWord8)
            value = (value & ~0x0FF00000u) | static_cast<uint32_t>(r.aHex[1] & 0xF) << 20 |
                    static_cast<uint32_t>(r.aHex[2] & 0xF) << 24;
        else if (index == kWord8200)
            value = (value & ~0xFFFFu) | r.aHex[3];
        break;
    case 7:
        if (index == kWord8)
            value = (value & ~0x0F000000u) | static_cast<uint32_t>(r.aHex[2] & 0xF) << 24;
        break;
    case 8:
        if (index == kWord8)
            value = (value & ~0x00F00000u) | static_cast<uint32_t>(r.aHex[1] & 0xF) << 20;
        break;
    default:
        break;
    }
    // Module word of slot n (1..4): 0x7FEF0000 + n * 0x20000000, 32-bit wrap-around.
    for (uint32_t slot = 1; slot <= 4; ++slot)
        if (!(r.uSlotMask & (1u << slot)) && index == ((0x7FEF0000u + slot * 0x20000000u) >> 2))
            return kSimEmptySlotWord;
    return value;
}

void FillRegisters(SSimRegisters* r, const SSimDescription& desc)
{
    // Clearing first makes every register that the description does not give (LED, update, GPIO,
    // LIO window) start at 0.
    memset(r, 0, sizeof *r);
    r->uIdWord = desc.uIdWord;
    memcpy(r->aHex, desc.aHex, sizeof r->aHex);
    r->uSlotMask = desc.uSlotMask;
    r->uFactoryButton = desc.bFactoryButton ? 1 : 0;
    // A freshly made or reset device reports the button as it was at that moment, as a power-on
    // would.
    r->uFactoryAtStart = r->uFactoryButton;
}

struct SCacheEntry
{
    dev_t tDev;
    ino_t tIno;
    std::shared_ptr<CSimState> pState;
};

CPlatMutex& CacheMutex()
{
    // One mutex per process serializes the cache; it is a function-local static, so it is built on
    // first use.
    static CPlatMutex m(kPlatForkStates);
    return m;
}

std::map<std::string, SCacheEntry>& Cache()
{
    static std::map<std::string, SCacheEntry> cache;
    return cache;
}
} // namespace

struct SSimStateFile
{
    uint32_t uMagic;
    uint32_t uVersion;
    uint32_t uCapacity;
    uint32_t uHeaderBytes;
    SSimRegisters tRegs;
    uint32_t uUsed;
};
// The header must fit the page reserved before the table, or the registers would overlap entry 0.
static_assert(sizeof(SSimStateFile) <= kHeaderBytes, "state header too large");

namespace
{
SSimBusEntry* Entries(SSimStateFile* f)
{
    // The table starts exactly kHeaderBytes into the mapping, whatever sizeof(SSimStateFile) is.
    return reinterpret_cast<SSimBusEntry*>(reinterpret_cast<char*>(f) + kHeaderBytes);
}

bool HeaderValid(const SSimStateFile& f)
{
    // The capacity and header size are checked too, so a file of another layout is never mapped as
    // this one.
    return f.uMagic == kMagic && f.uVersion == kVersion && f.uCapacity == kCapacity &&
           f.uHeaderBytes == kHeaderBytes;
}
} // namespace

std::string CSimState::FilePath(const std::string& dir)
{
    return dir + "/dev/fpga.state";
}

bool CSimState::IsValid(const std::string& dir)
{
    // Checks the file without mapping it or taking the lock: the size, then the header read with
    // pread.
    int fd = open(FilePath(dir).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    SSimStateFile head;
    bool ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileBytes &&
              pread(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
              HeaderValid(head);
    close(fd);
    return ok;
}

void CSimState::Forget(const std::string& dir)
{
    // The state may have been opened under the folder's real path too (a power cycle does).
    char* real = realpath(dir.c_str(), nullptr);
    std::lock_guard<CPlatMutex> guard(CacheMutex());
    // Only the cache's reference goes; a CSimState still held elsewhere stays mapped until its
    // last holder releases it.
    Cache().erase(dir);
    if (real != nullptr)
        Cache().erase(real);
    free(real);
}

std::shared_ptr<CSimState> CSimState::Open(const std::string& dir)
{
    std::string path = FilePath(dir);
    std::lock_guard<CPlatMutex> guard(CacheMutex());
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    // A cached mapping is reused only if the path still names the same file; after Reset renamed a
    // new file into place, the inode differs and the file is mapped again.
    auto it = Cache().find(dir);
    if (it != Cache().end() && it->second.tDev == st.st_dev && it->second.tIno == st.st_ino)
        return it->second.pState;

    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The fstat of the open descriptor refreshes st, so the cache records the identity of the file
    // actually mapped, even if the path changed after the stat above.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != kFileBytes)
    {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    void* p = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
    {
        // errno is saved around close, which may overwrite it, so the caller sees the mmap error.
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    auto* file = static_cast<SSimStateFile*>(p);
    if (!HeaderValid(*file))
    {
        munmap(p, kFileBytes);
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::shared_ptr<CSimState> state(new CSimState(fd, file, kFileBytes));
    // Overwriting an older cache entry drops only this cache's reference to the older mapping.
    Cache()[dir] = SCacheEntry{st.st_dev, st.st_ino, state};
    return state;
}

int CSimState::Reset(const std::string& dir, const SSimDescription& desc)
{
    if (IsValid(dir))
    {
        // In-place reset under the device lock, so processes that already map the file see the
        // cleared table and the new registers, not a replaced inode.
        std::shared_ptr<CSimState> state = Open(dir);
        if (!state)
            return -1;
        CLock lock(*state);
        if (!lock.Locked())
        {
            errno = EIO;
            return -1;
        }
        // Punching out the table gives zeros to every process that has it
        // mapped and gives the pages back; where that is not possible, clear it.
        if (fallocate(state->m_iFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(kHeaderBytes),
                      static_cast<off_t>(kFileBytes - kHeaderBytes)) != 0)
            memset(Entries(state->m_pFile), 0, kFileBytes - kHeaderBytes);
        FillRegisters(&state->m_pFile->tRegs, desc);
        // The table is empty after the clear, so the count must return to 0 or the kLimit checks
        // would refuse writes too early.
        state->m_pFile->uUsed = 0;
        return 0;
    }

    // A new file is made complete beside the final name and renamed into place.
    std::string tmpl = FilePath(dir) + ".XXXXXX";
    // mkostemp creates the file with mode 0600, so fchmod opens it to 0644; ftruncate makes it
    // full size with a zeroed, empty table.
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    void* p = MAP_FAILED;
    if (fchmod(fd, 0644) != 0 || ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0)
        err = errno;
    if (err == 0)
    {
        // Only the header is mapped; the table needs no writes because the file's new bytes read
        // as zero.
        p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            err = errno;
    }
    if (err == 0)
    {
        auto* file = static_cast<SSimStateFile*>(p);
        memset(file, 0, sizeof *file);
        FillRegisters(&file->tRegs, desc);
        file->uCapacity = kCapacity;
        file->uHeaderBytes = kHeaderBytes;
        file->uVersion = kVersion;
        // The magic is stored last of the header fields; the file becomes visible only through the
        // rename below in any case.
        file->uMagic = kMagic;
        munmap(p, kHeaderBytes);
    }
    close(fd);
    // rename replaces any older file in one step, so other processes see the old file or the new
    // one, never a partial file.
    if (err == 0 && rename(tmpl.c_str(), FilePath(dir).c_str()) != 0)
        err = errno;
    if (err != 0)
    {
        // On any failure the temporary file is removed and the first error is returned in errno.
        unlink(tmpl.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

CSimState::CSimState(int fd, SSimStateFile* file, size_t size)
    : m_iFd(fd), m_pFile(file), m_uSize(size), m_tLock(fd)
{
}

CSimState::~CSimState()
{
    // The mapping and descriptor live exactly as long as the object; the shared_ptr in the cache
    // and in callers decides when.
    munmap(m_pFile, m_uSize);
    close(m_iFd);
}

// The lock is attempted once, here; Locked tells whether the holder may touch the file.
CSimState::CLock::CLock(CSimState& state) : m_pLock(&state.m_tLock), m_bLocked(m_pLock->lock()) {}

CSimState::CLock::~CLock()
{
    // Unlocks only what this object locked, so a failed lock is never released.
    if (m_bLocked)
        m_pLock->unlock();
}

int64_t CSimState::FindLocked(uint32_t index) const
{
    const SSimBusEntry* e = Entries(m_pFile);
    uint32_t key = index + 1;
    uint32_t pos = HashSlot(key);
    // The probe stops at the first free entry; an index not met before it is absent. This holds
    // because entries are removed only by clearing the whole table, as Reset does.
    for (uint32_t probes = 0; probes < kCapacity; ++probes, pos = (pos + 1) & (kCapacity - 1))
    {
        if (e[pos].uKey == key)
            return pos;
        if (e[pos].uKey == 0)
            return -1;
    }
    return -1;
}

int64_t CSimState::InsertLocked(uint32_t index)
{
    // The used count, not the probe, enforces room: at kLimit, no insert happens even though free
    // entries remain.
    if (m_pFile->uUsed >= kLimit)
        return -1;
    SSimBusEntry* e = Entries(m_pFile);
    uint32_t key = index + 1;
    uint32_t pos = HashSlot(key);
    for (uint32_t probes = 0; probes < kCapacity; ++probes, pos = (pos + 1) & (kCapacity - 1))
    {
        if (e[pos].uKey == 0)
        {
            // Value and flags are cleared before the key marks the entry used, so the new entry
            // never shows other contents.
            e[pos].uValue = 0;
            e[pos].uFlags = 0;
            e[pos].uKey = key;
            ++m_pFile->uUsed;
            return pos;
        }
    }
    return -1;
}

uint32_t CSimState::StoredWordLocked(uint32_t index) const
{
    int64_t pos = FindLocked(index);
    // An index with no entry reads 0.
    return pos < 0 ? 0 : Entries(m_pFile)[pos].uValue;
}

uint32_t CSimState::ReadWordLocked(uint32_t index) const
{
    const SSimRegisters& r = m_pFile->tRegs;
    // Word 0 comes straight from the description, bypassing SimUnitLoad and ApplyInputs.
    if (index == 0)
        return r.uIdWord;
    // The stored word passes through SimUnitLoad first; ApplyInputs then forces the hex-switch and
    // empty-slot bits on top.
    return ApplyInputs(r, index, SimUnitLoad(r, index, StoredWordLocked(index)));
}

bool CSimState::StoreLocked(uint32_t index, uint32_t value)
{
    if (index == 0)
        return true; // the identification word is read-only
    // SimUnitStore may change the value; the result is what gets stored and tested for zero.
    value = SimUnitStore(m_pFile->tRegs, index, value);
    int64_t pos = FindLocked(index);
    if (pos < 0)
    {
        // Writing 0 to a word with no entry adds none, since absent words already read 0.
        if (value == 0)
            return true;
        pos = InsertLocked(index);
        // False only when the table is at kLimit; BusWrite and BusMulti count the room they need
        // beforehand.
        if (pos < 0)
            return false;
    }
    Entries(m_pFile)[pos].uValue = value;
    return true;
}

int64_t CSimState::BusRead(uint32_t address, uint8_t* data, uint32_t count)
{
    CLock lock(*this);
    if (!lock.Locked())
    {
        errno = EIO;
        return -1;
    }
    uint32_t base = address >> 2;
    // Computed in 64 bits so count near 2^32 does not wrap; count 6 gives 2 words, the second
    // copying 2 bytes.
    uint32_t words = static_cast<uint32_t>((static_cast<uint64_t>(count) + 3) / 4);
    const SSimBusEntry* e = Entries(m_pFile);
    for (uint32_t i = 0; i < words; ++i)
    {
        // All words are checked for a refusal before any byte is copied, so a refused read leaves
        // data untouched.
        int64_t pos = FindLocked((base + i) & kWordMask);
        if (pos >= 0 && (e[pos].uFlags & kFlagRefused))
            return kSimBusRefused;
    }
    for (uint32_t i = 0; i < words; ++i)
    {
        uint8_t bytes[4];
        Put32(bytes, ReadWordLocked((base + i) & kWordMask));
        // The last word of an odd count copies only its low count % 4 bytes.
        uint32_t n = count - 4 * i < 4 ? count - 4 * i : 4;
        memcpy(data + 4 * static_cast<size_t>(i), bytes, n);
    }
    return kSimBusOk;
}

int64_t CSimState::BusWrite(uint32_t address, const uint8_t* data, uint32_t count)
{
    CLock lock(*this);
    if (!lock.Locked())
    {
        errno = EIO;
        return -1;
    }
    uint32_t base = address >> 2;
    uint32_t words = static_cast<uint32_t>((static_cast<uint64_t>(count) + 3) / 4);
    const SSimBusEntry* e = Entries(m_pFile);
    // Counts words that need a new entry: absent, not word 0, and becoming nonzero. The write is
    // then done whole or refused whole with kSimBusFull.
    uint64_t needed = 0;
    for (uint32_t i = 0; i < words; ++i)
    {
        uint32_t index = (base + i) & kWordMask;
        int64_t pos = FindLocked(index);
        if (pos >= 0 && (e[pos].uFlags & kFlagRefused))
            return kSimBusRefused;
        uint32_t n = count - 4 * i < 4 ? count - 4 * i : 4;
        if (pos < 0 && index != 0 && MergeBytes(0, data + 4 * static_cast<size_t>(i), n) != 0)
            ++needed;
    }
    if (m_pFile->uUsed + needed > kLimit)
        return kSimBusFull;
    for (uint32_t i = 0; i < words; ++i)
    {
        uint32_t index = (base + i) & kWordMask;
        uint32_t n = count - 4 * i < 4 ? count - 4 * i : 4;
        StoreLocked(index,
                    MergeBytes(StoredWordLocked(index), data + 4 * static_cast<size_t>(i), n));
    }
    return kSimBusOk;
}

int64_t CSimState::BusMulti(uint8_t* entries, uint32_t count)
{
    CLock lock(*this);
    if (!lock.Locked())
    {
        errno = EIO;
        return -1;
    }
    // Only whole 8-byte entries count; trailing bytes of a smaller count are ignored.
    uint32_t n = count / 8;
    const SSimBusEntry* e = Entries(m_pFile);
    uint64_t needed = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t address = Get32(entries + 8 * static_cast<size_t>(i));
        uint32_t index = address >> 2;
        int64_t pos = FindLocked(index);
        if (pos >= 0 && (e[pos].uFlags & kFlagRefused))
            return kSimBusRefused;
        // Reads (bit 0 set) need no room; only writes of nonzero values to absent words add
        // entries.
        if (!(address & 1) && pos < 0 && index != 0 &&
            Get32(entries + 8 * static_cast<size_t>(i) + 4) != 0)
            ++needed;
    }
    if (m_pFile->uUsed + needed > kLimit)
        return kSimBusFull;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t* entry = entries + 8 * static_cast<size_t>(i);
        uint32_t address = Get32(entry);
        if (address & 1)
            Put32(entry + 4, ReadWordLocked(address >> 2));
        else
            StoreLocked(address >> 2, Get32(entry + 4));
    }
    return kSimBusOk;
}

int CSimState::SetRefused(uint32_t address, bool refused)
{
    CLock lock(*this);
    if (!lock.Locked())
    {
        errno = EIO;
        return -1;
    }
    uint32_t index = address >> 2;
    int64_t pos = FindLocked(index);
    if (pos < 0)
    {
        if (!refused)
            return 0;
        // Refusing an unwritten word adds an entry with value 0 to carry the flag; clearing the
        // flag later keeps that entry.
        pos = InsertLocked(index);
        if (pos < 0)
        {
            errno = ENOSPC;
            return -1;
        }
    }
    SSimBusEntry& entry = Entries(m_pFile)[pos];
    entry.uFlags = refused ? (entry.uFlags | kFlagRefused) : (entry.uFlags & ~kFlagRefused);
    return 0;
}

template <typename Change> int CSimState::WithRegisters(Change change)
{
    CLock lock(*this);
    if (!lock.Locked())
    {
        errno = EIO;
        return -1;
    }
    // The change runs under the device lock, so the registers are read or changed as one step
    // against other processes.
    change(m_pFile->tRegs);
    return 0;
}

int CSimState::Registers(SSimRegisters* regs)
{
    return WithRegisters([&](SSimRegisters& r) { *regs = r; });
}
int CSimState::SetLedWord(uint32_t value)
{
    return WithRegisters(
        [&](SSimRegisters& r)
        {
            // A repeat of the current word adds no history, but the first word ever is always
            // recorded.
            if (r.uLedWord == value && r.uLedShownCount != 0)
                return;
            r.uLedWord = value;
            constexpr uint32_t kKept = sizeof r.aLedShown / sizeof r.aLedShown[0];
            if (r.uLedShownCount == kKept)
            {
                // At 8 kept words the oldest is dropped: entries 1..7 move to 0..6, the count
                // drops to 7, and the new word lands at index 7.
                memmove(r.aLedShown, r.aLedShown + 1, sizeof r.aLedShown - sizeof r.aLedShown[0]);
                --r.uLedShownCount;
            }
            r.aLedShown[r.uLedShownCount++] = value;
        });
}
int CSimState::SetLedTest(bool on)
{
    return WithRegisters([&](SSimRegisters& r) { r.uLedTest = on ? 1 : 0; });
}
int CSimState::SetUpdateError(uint32_t value)
{
    return WithRegisters([&](SSimRegisters& r) { r.uUpdateError = value; });
}
int CSimState::SetPublishedHex(const uint8_t record[16])
{
    return WithRegisters([&](SSimRegisters& r)
                         { memcpy(r.aPublishedHex, record, sizeof r.aPublishedHex); });
}
int CSimState::SetHexSwitches(const uint8_t hex[4])
{
    return WithRegisters([&](SSimRegisters& r) { memcpy(r.aHex, hex, sizeof r.aHex); });
}
int CSimState::SetFactoryButton(bool on)
{
    return WithRegisters([&](SSimRegisters& r) { r.uFactoryButton = on ? 1 : 0; });
}
int CSimState::PowerOn()
{
    return WithRegisters([&](SSimRegisters& r)
                         { r.uFactoryAtStart = SimFactoryButtonHeld(r) ? 1 : 0; });
}

bool SimFactoryButtonHeld(const SSimRegisters& r)
{
    const uint32_t line = 1u << (88 - 80);
    // While bit 8 is in the held mask, its level decides and the button is ignored.
    return (r.uGpioHeldMask & line) != 0 ? (r.uGpioHeldLevel & line) != 0 : r.uFactoryButton != 0;
}
int CSimState::SetGpioLine(int line, bool held, bool active)
{
    if (line < 80 || line > 88)
    {
        errno = EINVAL;
        return -1;
    }
    const uint32_t bit = 1u << (line - 80);
    return WithRegisters(
        [&](SSimRegisters& r)
        {
            r.uGpioHeldMask = held ? (r.uGpioHeldMask | bit) : (r.uGpioHeldMask & ~bit);
            // The level bit follows active even when held is false; it matters only while the mask
            // bit is set.
            r.uGpioHeldLevel = active ? (r.uGpioHeldLevel | bit) : (r.uGpioHeldLevel & ~bit);
        });
}
