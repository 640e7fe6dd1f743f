// Files of the simulated modules: EEPROM, SPI flash and flash file system per slot. Every
// file that holds state is replaced atomically (written beside its name, then renamed), and
// a process works on a slot only while it holds the slot's lock.
#include "SimModuleStore.h"

#include "KoveSimConfig.h"
#include "KoveSimDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Flash file-system files start on 4 KiB boundaries.
constexpr uint32_t kFlashFileAlign = 0x1000;
// The production record fills the first 512 bytes; the rest of the kSimEepromBytes image stays
// 0xFF.
constexpr uint32_t kEepromImageBytes = 512;
// A line of the table that marks a free entry.
const char kFreeEntry[] = "free";

bool ReadAll(const std::string& path, std::string* out)
{
    // A missing file is success with out empty, so callers treat it as a file never written.
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of failing the whole read.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The production record a new module carries: serial number at 16, name at 32, ordering
// number at 64, hardware version at 128, firmware version at 130, checksum at 508.
std::string NewEeprom(int slot)
{
    std::string image(kSimEepromBytes, '\xFF');
    std::fill(image.begin(), image.begin() + kEepromImageBytes, '\0');
    auto put = [&image](size_t at, const std::string& text)
    { image.replace(at, text.size(), text); };
    char serial[16];
    // Slot 3 gets serial "100003"; snprintf bounds the text to the buffer.
    snprintf(serial, sizeof serial, "%06d", 100000 + slot);
    put(16, serial);
    put(32, "SimModule" + std::to_string(slot));
    put(64, "30.000001");
    put(128, "01");
    put(130, "010000");
    uint32_t sum = 0;
    // Each of bytes 0..507 adds (byte + 0x65) & 0xFF, so a zero byte adds 0x65; the 32-bit sum
    // goes little-endian into bytes 508..511.
    for (uint32_t i = 0; i < kEepromImageBytes - 4; ++i)
        sum += (static_cast<uint8_t>(image[i]) + 0x65) & 0xFF;
    for (int i = 0; i < 4; ++i)
        image[kEepromImageBytes - 4 + i] = static_cast<char>(sum >> (8 * i));
    return image;
}

// The flash file system a module leaves the factory with: its golden FPGA image (entry 0,
// the one it falls back to) and a first user image (entry 1, the one an update replaces).
struct SFactoryFile
{
    uint32_t uAddress;
    const char* pName;
    const char* pTime;
};
const SFactoryFile kFactoryFiles[] = {{0x00000, "Golden_Fpga.bin", "07:30:01"},
                                      {0x80000, "User_Fpga.bin", "07:30:02"}};

// Lays down the factory files; the table goes last, so that it names only files that are there.
bool SeedFileSystem(const std::string& dir, int slot)
{
    std::string table;
    uint32_t id = 0;
    for (const SFactoryFile& f : kFactoryFiles)
    {
        const std::string data = std::string(f.pName) + " of SimModule" + std::to_string(slot);
        // Data files are named by table id, here 0.bin and 1.bin.
        if (SimWriteFileAtomic(dir + "/plvfs/" + std::to_string(id) + ".bin", data) != 0)
            return false;
        // A table line is id, address, size, version, date, time and name, separated by tabs; the
        // name is last, so it is read as the rest of the line.
        table += std::to_string(id) + "\t" + std::to_string(f.uAddress) + "\t" +
                 std::to_string(data.size()) + "\tA0\t2001-01-31\t" + f.pTime + "\t" + f.pName +
                 "\n";
        ++id;
    }
    // Open seeds only while the table is missing, so a failure before this write is retried on the
    // next Open.
    return SimWriteFileAtomic(dir + "/plvfs/table", table) == 0;
}

bool SafeName(const std::string& name)
{
    // Control characters, tab and newline among them, are refused because they would break the
    // tab- and line-separated table.
    if (name.empty() || name.size() >= 166)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}
} // namespace

bool CSimModuleSlot::Present(int slot)
{
    std::shared_ptr<const SSimConfig> cfg = SimConfig();
    // With no configuration, or one whose setup failed, no slot is present.
    return cfg && cfg->iSetupError == 0 && Present(cfg->sDir, slot);
}

bool CSimModuleSlot::Present(const std::string& dir, int slot)
{
    // The description is read again on every call, so a change to the slot mask is seen at once.
    if (slot < 0 || slot > 15)
        return false;
    SSimDescription desc;
    if (SimReadDescription(dir, &desc, nullptr) != 0)
        return false;
    return (desc.uSlotMask >> slot) & 1u;
}

CSimModuleSlot::CSimModuleSlot(int slot)
{
    std::shared_ptr<const SSimConfig> cfg = SimConfig();
    if (cfg && cfg->iSetupError == 0)
        Open(cfg->sDir, slot);
}

CSimModuleSlot::CSimModuleSlot(const std::string& dir, int slot)
{
    Open(dir, slot);
}

void CSimModuleSlot::Open(const std::string& dir, int slot)
{
    if (!Present(dir, slot))
        return;
    // Each slot keeps its files under dev/module<slot>, the flash file system in its plvfs folder.
    m_sDir = dir + "/dev/module" + std::to_string(slot);
    if (SimMakeDirs(m_sDir + "/plvfs") != 0)
        return;
    if (!m_tLock.Open((m_sDir + "/.lock").c_str(), O_RDWR | O_CREAT, 0644))
        return;
    // The lock is held from here for the object's life; on failure it is closed and the slot is
    // left unopened.
    if (!m_tLock.Lock())
    {
        m_tLock.Close();
        return;
    }
    // A module seen for the first time: the production record and the flash file system it
    // came with.
    struct stat st;
    // Each seed happens only when its file is missing, so files the module already has are kept.
    if ((stat((m_sDir + "/eeprom.bin").c_str(), &st) != 0 &&
         SimWriteFileAtomic(m_sDir + "/eeprom.bin", NewEeprom(slot)) != 0) ||
        (stat((m_sDir + "/plvfs/table").c_str(), &st) != 0 && !SeedFileSystem(m_sDir, slot)))
    {
        // A failed seed gives up the lock, so the slot's later calls find it closed.
        m_tLock.Close();
    }
}

CSimModuleSlot::~CSimModuleSlot() = default;

bool CSimModuleSlot::ReadEeprom(uint32_t address, uint8_t* out, uint32_t length)
{
    std::string image;
    // The bound is summed in 64 bits so address plus length cannot wrap past the check; a
    // wrong-sized image fails instead of being read.
    if (!Usable() || static_cast<uint64_t>(address) + length > kSimEepromBytes ||
        !ReadAll(m_sDir + "/eeprom.bin", &image) || image.size() != kSimEepromBytes)
        return false;
    memcpy(out, image.data() + address, length);
    return true;
}

bool CSimModuleSlot::WriteEeprom(uint32_t address, const uint8_t* data, uint32_t length)
{
    std::string image;
    if (!Usable() || static_cast<uint64_t>(address) + length > kSimEepromBytes ||
        !ReadAll(m_sDir + "/eeprom.bin", &image) || image.size() != kSimEepromBytes)
        return false;
    // The whole image is read, patched and rewritten atomically, so a crash leaves either the old
    // or the new EEPROM.
    image.replace(address, length, reinterpret_cast<const char*>(data), length);
    return SimWriteFileAtomic(m_sDir + "/eeprom.bin", image) == 0;
}

bool CSimModuleSlot::ReadFlash(uint32_t address, uint8_t* out, uint32_t length)
{
    std::string flash;
    if (!Usable() || static_cast<uint64_t>(address) + length > kSimSpiFlashBytes ||
        !ReadAll(m_sDir + "/spiflash.bin", &flash))
        return false;
    memset(out, 0xFF, length);
    if (address < flash.size())
    {
        const size_t have = flash.size() - address;
        // Example: a 0x100-byte file read at 0xF0 for 0x20 bytes gives 0x10 file bytes and then
        // 0x10 bytes of 0xFF.
        memcpy(out, flash.data() + address, have < length ? have : length);
    }
    return true;
}

bool CSimModuleSlot::WriteFlash(uint32_t address, const uint8_t* data, uint32_t length)
{
    std::string flash;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    if (!Usable() || end > kSimSpiFlashBytes || !ReadAll(m_sDir + "/spiflash.bin", &flash))
        return false;
    // A zero-length write erases nothing and leaves the file as it is.
    if (length == 0)
        return true;
    // Erase whole blocks, as the flash does, then program.
    const uint64_t blockStart = address & ~static_cast<uint64_t>(0xFFFF);
    const uint64_t blockEnd = (end + 0xFFFF) & ~static_cast<uint64_t>(0xFFFF);
    if (flash.size() < blockEnd)
        flash.resize(blockEnd, '\xFF');
    // Example: address 0x12345, length 0x10 erases blocks 0x10000..0x1FFFF to 0xFF; the 16 new
    // bytes are then written inside.
    std::fill(flash.begin() + blockStart, flash.begin() + blockEnd, '\xFF');
    flash.replace(address, length, reinterpret_cast<const char*>(data), length);
    return SimWriteFileAtomic(m_sDir + "/spiflash.bin", flash) == 0;
}

bool CSimModuleSlot::PatchFlash(uint32_t address, const uint8_t* data, uint32_t length)
{
    std::string flash;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    // Bounded by kSimControllerFlashBytes, not the SPI flash size; unlike WriteFlash, no whole
    // blocks are erased, only the given range is touched.
    if (!Usable() || end > kSimControllerFlashBytes || !ReadAll(m_sDir + "/spiflash.bin", &flash))
        return false;
    if (length == 0)
        return true;
    if (flash.size() < end)
        flash.resize(end, '\xFF');
    // A null data pointer erases exactly the range, with no rounding to blocks.
    if (data == nullptr)
        std::fill(flash.begin() + address, flash.begin() + end, '\xFF');
    else
        flash.replace(address, length, reinterpret_cast<const char*>(data), length);
    return SimWriteFileAtomic(m_sDir + "/spiflash.bin", flash) == 0;
}

bool CSimModuleSlot::EraseFlashRange(uint32_t address, uint32_t length)
{
    return PatchFlash(address, nullptr, length);
}

bool CSimModuleSlot::ProgramFlash(uint32_t address, const uint8_t* data, uint32_t length)
{
    // A null pointer is refused here, so programming cannot turn into an erase.
    return data != nullptr && PatchFlash(address, data, length);
}

bool CSimModuleSlot::Ram(std::string* image)
{
    if (!Usable() || !ReadAll(m_sDir + "/ram.bin", image))
        return false;
    // A missing or empty ram.bin reads as this default image; the default is stored only when
    // WriteRam saves it.
    if (image->empty())
    {
        // A module that was never touched: cleared RAM, and the temperature it measures.
        image->assign(kSimRamBytes, '\0');
        const uint16_t temperature = static_cast<uint16_t>(kSimRamDefaultTemperature);
        (*image)[kSimRamTemperature] = static_cast<char>(temperature & 0xFF);
        (*image)[kSimRamTemperature + 1] = static_cast<char>(temperature >> 8);
    }
    // A stored image of any other size fails instead of being read past its end.
    return image->size() == kSimRamBytes;
}

bool CSimModuleSlot::ReadRam(uint32_t address, uint8_t* out, uint32_t length)
{
    std::string image;
    if (static_cast<uint64_t>(address) + length > kSimRamBytes || !Ram(&image))
        return false;
    // A zero length skips the copy, so out may then be null.
    if (length > 0)
        memcpy(out, image.data() + address, length);
    return true;
}

bool CSimModuleSlot::WriteRam(uint32_t address, const uint8_t* data, uint32_t length)
{
    std::string image;
    if (static_cast<uint64_t>(address) + length > kSimRamBytes || !Ram(&image))
        return false;
    if (length > 0)
        image.replace(address, length, reinterpret_cast<const char*>(data), length);
    return SimWriteFileAtomic(m_sDir + "/ram.bin", image) == 0;
}

bool CSimModuleSlot::Reset(const uint8_t* record, uint32_t length)
{
    if (!Usable() || (record == nullptr && length > 0))
        return false;
    std::string line;
    char byte[4];
    for (uint32_t i = 0; i < length; ++i)
    {
        // Example: record {0x01, 0xAB} logs "01 AB"; byte[4] holds " XX" and its terminator.
        snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", record[i]);
        line += byte;
    }
    // An empty record still logs a line, holding only the newline.
    line += '\n';
    return AppendLine("resets.log", line);
}

bool CSimModuleSlot::NoteBlockRecord(uint32_t address, uint32_t length, uint32_t dataLength)
{
    if (!Usable())
        return false;
    char line[40];
    snprintf(line, sizeof line, "%X %X %X\n", address, length, dataLength);
    return AppendLine("blockwrites.log", line);
}

bool CSimModuleSlot::AppendLine(const char* log, const std::string& line)
{
    const int fd =
        open((m_sDir + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Success needs the whole line written and the close to succeed.
    return close(fd) == 0 && written;
}

bool CSimModuleSlot::LoadTable(std::vector<SSimPlvFile>* entries)
{
    entries->clear();
    std::string text;
    // A missing table loads as an empty list, not as an error.
    if (!Usable() || !ReadAll(m_sDir + "/plvfs/table", &text))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        SSimPlvFile file;
        // Free entries keep their place in the list so later entries keep their positions.
        if (line == kFreeEntry)
        {
            file.bFree = true;
            entries->push_back(file);
            continue;
        }
        std::istringstream fields(line);
        std::string id, address, size;
        if (!std::getline(fields, id, '\t') || !std::getline(fields, address, '\t') ||
            !std::getline(fields, size, '\t') || !std::getline(fields, file.sVersion, '\t') ||
            !std::getline(fields, file.sDate, '\t') || !std::getline(fields, file.sTime, '\t') ||
            !std::getline(fields, file.sName))
            return false;
        // strtoul takes the leading digits, and text without digits reads as 0.
        file.uId = static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 10));
        file.uAddress = static_cast<uint32_t>(strtoul(address.c_str(), nullptr, 10));
        file.uSize = static_cast<uint32_t>(strtoul(size.c_str(), nullptr, 10));
        entries->push_back(file);
    }
    return true;
}

bool CSimModuleSlot::ListFiles(std::vector<SSimPlvFile>* files)
{
    std::vector<SSimPlvFile> entries;
    files->clear();
    if (!LoadTable(&entries))
        return false;
    for (const SSimPlvFile& f : entries)
        if (!f.bFree)
            files->push_back(f);
    return true;
}

// Takes the list by value, so trimming trailing free entries leaves the caller's list alone.
bool CSimModuleSlot::SaveTable(std::vector<SSimPlvFile> entries)
{
    // A free entry at the end keeps no place.
    while (!entries.empty() && entries.back().bFree)
        entries.pop_back();
    std::string text;
    for (const SSimPlvFile& f : entries)
        text += f.bFree ? std::string(kFreeEntry) + "\n"
                        : std::to_string(f.uId) + "\t" + std::to_string(f.uAddress) + "\t" +
                              std::to_string(f.uSize) + "\t" + f.sVersion + "\t" + f.sDate + "\t" +
                              f.sTime + "\t" + f.sName + "\n";
    // The table file is replaced in one step, as every state file is.
    return SimWriteFileAtomic(m_sDir + "/plvfs/table", text) == 0;
}

bool CSimModuleSlot::ReadFile(const std::string& name, std::vector<uint8_t>* data)
{
    std::vector<SSimPlvFile> files;
    // Only used entries are searched; the first one with the name wins.
    if (!ListFiles(&files))
        return false;
    for (const SSimPlvFile& f : files)
    {
        if (f.sName != name)
            continue;
        std::string bytes;
        if (!ReadAll(m_sDir + "/plvfs/" + std::to_string(f.uId) + ".bin", &bytes) ||
            bytes.size() != f.uSize)
            return false;
        data->assign(bytes.begin(), bytes.end());
        return true;
    }
    return false;
}

bool CSimModuleSlot::WriteFile(const std::string& name, const std::string& version,
                               const uint8_t* data, uint32_t length)
{
    std::vector<SSimPlvFile> entries;
    if (!SafeName(name) || !LoadTable(&entries))
        return false;
    // The entry of a file of the same name, else the first free one, else a new one at the end.
    size_t place = entries.size();
    for (size_t i = 0; i < entries.size() && place == entries.size(); ++i)
        if (!entries[i].bFree && entries[i].sName == name)
            place = i;
    for (size_t i = 0; i < entries.size() && place == entries.size(); ++i)
        if (entries[i].bFree)
            place = i;
    // The file replaced keeps its bytes until the new one stands: its room counts as free, but
    // the new bytes take an id of their own.
    const bool replacing = place < entries.size() && !entries[place].bFree;
    const uint32_t oldId = replacing ? entries[place].uId : 0;
    // The bytes go behind the last file in the flash.
    SSimPlvFile file;
    uint64_t end = 0;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const SSimPlvFile& f = entries[i];
        if (f.bFree)
            continue;
        // The new id is raised past every used entry's id, the replaced one included, so the new
        // bytes never overwrite the old file's.
        file.uId = f.uId >= file.uId ? f.uId + 1 : file.uId;
        if (replacing && i == place)
            continue;
        const uint64_t fileEnd = static_cast<uint64_t>(f.uAddress) + f.uSize;
        end = fileEnd > end ? fileEnd : end;
    }
    // Gaps left by deleted files are not reused; example: the last file ending at 0x8001A puts the
    // new one at 0x81000. Defragment closes the gaps.
    end = (end + kFlashFileAlign - 1) / kFlashFileAlign * kFlashFileAlign;
    if (end + length > kSimSpiFlashBytes)
        return false;
    file.uAddress = static_cast<uint32_t>(end);
    file.uSize = length;
    // The version becomes exactly two characters, padded with spaces, with control characters
    // turned into spaces to keep the table format.
    file.sVersion = version.substr(0, 2);
    file.sVersion.resize(2, ' ');
    for (char& c : file.sVersion)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    const time_t now = time(nullptr);
    struct tm parts;
    // Date and time are taken in UTC.
    gmtime_r(&now, &parts);
    char date[16], clock[16];
    strftime(date, sizeof date, "%Y-%m-%d", &parts);
    strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    file.sDate = date;
    file.sTime = clock;
    file.sName = name;
    // The bytes are stored before the table names them; if the table cannot be saved, the new
    // bytes are removed and the old file stays listed.
    if (SimWriteFileAtomic(m_sDir + "/plvfs/" + std::to_string(file.uId) + ".bin",
                           std::string(reinterpret_cast<const char*>(data), length)) != 0)
        return false;
    if (place < entries.size())
        entries[place] = file;
    else
        entries.push_back(file);
    if (!SaveTable(entries))
    {
        unlink((m_sDir + "/plvfs/" + std::to_string(file.uId) + ".bin").c_str());
        return false;
    }
    // The old bytes go only after the table names the new file.
    if (replacing)
        unlink((m_sDir + "/plvfs/" + std::to_string(oldId) + ".bin").c_str());
    return true;
}

bool CSimModuleSlot::DeleteFile(const std::string& name)
{
    std::vector<SSimPlvFile> entries;
    if (!LoadTable(&entries))
        return false;
    for (SSimPlvFile& f : entries)
        if (!f.bFree && f.sName == name)
        {
            const uint32_t id = f.uId;
            // The entry stays as a free placeholder so the entries after it keep their positions.
            f = SSimPlvFile();
            f.bFree = true;
            if (!SaveTable(entries))
                return false;
            // The table is saved before the bytes are removed, so it never names a missing file; a
            // missing name returns false.
            unlink((m_sDir + "/plvfs/" + std::to_string(id) + ".bin").c_str());
            return true;
        }
    return false;
}

bool CSimModuleSlot::Defragment()
{
    std::vector<SSimPlvFile> entries;
    if (!LoadTable(&entries))
        return false;
    uint32_t address = 0;
    for (SSimPlvFile& f : entries)
    {
        if (f.bFree)
            continue;
        // Only the table's addresses change; each file's bytes live in their own id file, so
        // nothing is copied. Example: sizes 0x1A then 0x2000 get addresses 0 and 0x1000.
        f.uAddress = address;
        address = (address + f.uSize + kFlashFileAlign - 1) / kFlashFileAlign * kFlashFileAlign;
    }
    return SaveTable(entries);
}

bool CSimModuleSlot::Format()
{
    std::vector<SSimPlvFile> files;
    // The files are listed before the table is emptied; the emptied table is saved before any data
    // file is removed.
    if (!ListFiles(&files) || !SaveTable({}))
        return false;
    for (const SSimPlvFile& f : files)
        unlink((m_sDir + "/plvfs/" + std::to_string(f.uId) + ".bin").c_str());
    return true;
}
