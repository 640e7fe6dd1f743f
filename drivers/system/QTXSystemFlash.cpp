// The configuration in flash. The drivers keep their configuration files in the configuration
// directory, which lives in RAM; the hub packs the directory into "Config.tar.gz" and writes it
// as the record "KCFG" at the start of "/dev/mtd_data", so that it survives a power cycle, and
// unpacks it again at start. The record is stored so that a cut during the store leaves the old
// or the new one whole (StoreFlashRecord in QTXFlashRecord.h). At start it also restores the
// compatibility list that the updater left in "/dev/mtd_update" as the record "COMB" (first in the
// partition, or behind the updater's result record "FREP").
//
// Stores come from the StoreConfiguration command, from ConfigurationDone and from the
// factory-default thread; they take the hub's lock and then their turn among the stores of every
// process (the updater's too, CConfigurationStoreLock), so two stores never interleave their
// archives or their writes. A store counts as done only when the whole record was written.
//
// The configuration directory holds what the record holds only once the boot's start-up run has
// restored it: a store before that (the start-up run killed or crashed before its restore, the
// boot going on) would put the drivers' first files over every stored one. The start-up run
// marks its finished restore in "/tmp", which a power cycle clears, and so does a store; while
// neither mark is there, a store over a record that the restore would take is refused.
#include "QTXSystem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "QTXConfigArchive.h"
#include "QTXConfigStoreLock.h"
#include "QTXFlashRecord.h"
#include "QTXShell.h"

namespace
{
const char kDataPartition[] = "/dev/mtd_data";
const char kUpdatePartition[] = "/dev/mtd_update";
const char kCompatibilityZip[] = "/tmp/Compatibility.xml.zip";
const char kCompatibilityFile[] = "Compatibility.xml";

// Sizes of the configuration archive restored: from 2 to 327679; the compatibility list from 2
// to 65535 (QTXConfigArchive.h has the sizes that are stored).
constexpr uint32_t kMinRestoredArchive = 2;
constexpr uint32_t kMaxRestoredArchive = 0x4FFFF;
constexpr uint32_t kMinCompatibility = 2;
constexpr uint32_t kMaxCompatibility = 0xFFFF;

// Bus word of the qorClock device whose bit 3 opens its flash for writing.
constexpr int32_t kBusWordFlashWrite = 12288;
constexpr uint32_t kFlashWriteBit = 8;

bool WriteFile(const std::string& path, const unsigned char* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = FlashWriteFully(fd, data, size) == size;
    return close(fd) == 0 && written;
}

void MarkRecordOfThisBoot(CSystem* system)
{
    if (!MarkConfigurationRecordOfThisBoot())
        system->WriteToLogfile(std::string("ERROR: can not write ") + QTX_CONFIG_RESTORED_MARK +
                               ": " + strerror(errno));
}

void NoteRestore(CSystem* system, EConfigurationRestoreNote note)
{
    if (!NoteConfigurationRestore(note))
        system->WriteToLogfile(std::string("ERROR: can not write ") + QTX_CONFIG_RESTORE_NOTE +
                               ": " + strerror(errno));
}

// Runs a write of the data partition; on the device named "qorClock" the flash is opened for
// writing meanwhile.
template <typename Write> int WriteDataPartition(CSystem* system, const Write& write)
{
    const bool clock = system->sDeviceName == "qorClock";
    if (clock)
        system->BPBWriteWord(kBusWordFlashWrite,
                             system->BPBReadWord(kBusWordFlashWrite, false) | kFlashWriteBit,
                             false);
    const int error = write();
    if (clock)
        system->BPBWriteWord(kBusWordFlashWrite,
                             system->BPBReadWord(kBusWordFlashWrite, false) & ~kFlashWriteBit,
                             false);
    return error;
}

// Reads a record head at the partition's position.
bool ReadHead(int fd, QTXFlashRecordHead& head)
{
    unsigned char bytes[QTX_FLASH_RECORD_HEAD_BYTES];
    if (FlashReadFully(fd, bytes, sizeof bytes) != sizeof bytes)
        return false;
    head = DecodeFlashRecordHead(bytes);
    return true;
}

// The configuration part of the restore. Returns false when nothing was restored; noRecord
// tells that the partition holds no configuration record.
// True when the record's data holds a member that a restore would take: a restore of it that
// failed did so for a cause of this device (a full or unwritable folder), not of the record.
bool HoldsRestorableMembers(const std::vector<unsigned char>& data)
{
    std::string tar;
    std::string why;
    std::vector<std::string> names;
    std::vector<std::string> damage;
    if (!InflateConfigurationArchive(data.data(), data.size(), tar, why, &damage))
        return false;
    PrepareConfigurationTar(tar, names, why, &damage);
    return !names.empty();
}

// noRecord: the partition holds no configuration record. settled: the directory holds what the
// record holds, as far as anything of it can be taken (also when there is nothing to take);
// false where the restore failed for a cause of this device, so that the record stays for the
// next start.
bool RestoreConfiguration(CSystem* system, bool& noRecord, bool& settled)
{
    noRecord = false;
    settled = true;
    const int partition = PlatOpen(kDataPartition, O_RDWR);
    if (partition < 0)
    {
        system->WriteToLogfile("ERROR: Can not restore configuration (#5)");
        settled = false;
        return false;
    }
    std::vector<unsigned char> data;
    const EStoredFlashRecord found =
        ReadStoredFlashRecord(partition, "KCFG", kMinRestoredArchive, kMaxRestoredArchive, data);
    PlatClose(partition);
    switch (found)
    {
    case EStoredFlashRecord::None:
        noRecord = true;
        return false;
    case EStoredFlashRecord::BadLength:
        system->WriteToLogfile("ERROR: Can not restore configuration (#4)");
        return false;
    case EStoredFlashRecord::ShortRead:
        system->WriteToLogfile("ERROR: Can not restore configuration (#2)");
        return false;
    case EStoredFlashRecord::Copy:
        // A store was cut short while it wrote the record: its copy is whole.
        system->WriteToLogfile(std::string("The configuration record in ") + kDataPartition +
                               " was cut short: restoring its copy");
        break;
    case EStoredFlashRecord::Cleared:
        // A store without room for a copy was cut short: the files whole before the cut.
        system->WriteToLogfile(std::string("The configuration record in ") + kDataPartition +
                               " was cut short: restoring what it holds before the cut");
        break;
    case EStoredFlashRecord::Whole:
    case EStoredFlashRecord::Unchecked:
        break;
    }

    // The record is unpacked from memory: the directory takes only the files. A member that
    // cannot be restored is named and left out; the others are restored.
    const std::string directory = system->GetConfigurationPath();
    std::string why;
    std::vector<std::string> skipped;
    SConfigurationRestoreRoom room;
    const bool restored =
        UnpackConfigurationData(directory, data.data(), data.size(), why, skipped, &room);
    for (const std::string& reason : skipped)
        system->WriteToLogfile("ERROR: Can not restore configuration, left out: " + reason);
    if (!restored)
    {
        system->WriteToLogfile("ERROR: Can not restore configuration (#0): " + why);
        settled = !HoldsRestorableMembers(data);
        return false;
    }
    system->WriteToLogfile("Configuration restored from flash");
    if (!room.vLeftOut.empty())
    {
        std::string names;
        for (const std::string& name : room.vLeftOut)
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        if (room.bDirectoryInUse)
        {
            // Files of this boot took the room: the start after a power cycle finds the
            // directory empty and restores the record whole.
            system->WriteToLogfile("ERROR: The configuration directory, which holds files of "
                                   "this boot, has no room for " +
                                   names + " of the configuration record");
            settled = false;
        }
        else
        {
            // The directory was empty: it never takes these files, at no start. The device
            // goes on with the rest, and takes stores, which store the files it has.
            system->WriteToLogfile("ERROR: The configuration directory has no room for " + names +
                                   " of the configuration record; the next store writes the "
                                   "record without them");
        }
    }
    return skipped.empty();
}

// The compatibility part of the restore (hardware family 2).
bool RestoreCompatibilityList(CSystem* system)
{
    const int partition = PlatOpen(kUpdatePartition, O_RDONLY);
    if (partition < 0)
    {
        system->WriteToLogfile(std::string("ERROR: can not open ") + kUpdatePartition);
        return false;
    }
    QTXFlashRecordHead head;
    bool ok = ReadHead(partition, head);
    if (ok && IsFlashRecord(head, "FREP"))
    {
        // The first word of the result record's data is the distance to the next record.
        unsigned char next[16];
        ok = FlashReadFully(partition, next, sizeof next) == sizeof next;
        const uint32_t distance =
            static_cast<uint32_t>(next[0]) | static_cast<uint32_t>(next[1]) << 8 |
            static_cast<uint32_t>(next[2]) << 16 | static_cast<uint32_t>(next[3]) << 24;
        ok = ok && distance >= QTX_FLASH_RECORD_HEAD_BYTES &&
             PlatLseek(partition, static_cast<off_t>(distance), SEEK_SET) ==
                 static_cast<off_t>(distance) &&
             ReadHead(partition, head);
    }
    if (!ok)
    {
        system->WriteToLogfile("ERROR: Can not read flash (#1)");
        PlatClose(partition);
        return false;
    }

    const char* failure = nullptr;
    std::vector<unsigned char> data;
    if (!IsFlashRecord(head, "COMB"))
        failure = "ERROR: Can not restore compatibility list (#4)";
    else if (head.uLength < kMinCompatibility || head.uLength > kMaxCompatibility)
        failure = "ERROR: Can not restore compatibility list (#3)";
    else
    {
        data.resize(head.uLength);
        if (FlashReadFully(partition, data.data(), data.size()) != data.size())
            failure = "ERROR: Can not restore compatibility list (#1)";
    }
    PlatClose(partition);

    const std::string zip = PlatPath(kCompatibilityZip);
    if (failure == nullptr && !WriteFile(zip, data.data(), data.size()))
        failure = "ERROR: Can not restore compatibility list (#1)";
    if (failure == nullptr)
    {
        // Only the list itself is taken from the archive, into "/tmp".
        const std::string directory = PlatPath(std::string("/tmp/"));
        if (ExecuteProgram({"unzip", "-o", "-qq", zip, kCompatibilityFile, "-d", directory},
                           true) != 0)
            failure = "ERROR: Can not restore compatibility list (#0)";
    }
    unlink(zip.c_str());
    if (failure != nullptr)
    {
        system->WriteToLogfile(failure);
        return false;
    }
    return true;
}
} // namespace

namespace
{
// A store with the turn held. recordNote: the store of a device-wide reset, which set the
// directory aside; the record it writes is noted there before it is written.
bool StoreWithTurn(CSystem* system, const CConfigurationStoreLock& turn,
                   const std::string& recordNote)
{
    const int partition = PlatOpen(kDataPartition, O_RDWR);
    if (partition < 0)
    {
        system->WriteToLogfile(std::string("ERROR: Can not store configuration: can not open ") +
                               kDataPartition);
        return false;
    }
    const std::string refusal =
        ConfigurationStoreRefusal(partition, system->GetConfigurationPath(), !recordNote.empty());
    if (!refusal.empty())
    {
        PlatClose(partition);
        system->WriteToLogfile("ERROR: Can not store configuration: " + refusal);
        return false;
    }

    std::string archive;
    std::string why;
    std::vector<std::string> leftOut;
    bool taken = TakeConfigurationArchive(system->GetConfigurationPath(), turn.ArchivePath(),
                                          archive, why, &leftOut);
    for (const std::string& entry : leftOut)
        system->WriteToLogfile("ERROR: Configuration store left out " + entry);
    if (taken && !recordNote.empty())
    {
        // Written whole (a fresh file renamed) before the record, so that a hub that ends from
        // here on leaves the fact to check: whether flash holds this record.
        const std::string note = ConfigurationRecordNote(archive);
        const std::string fresh = recordNote + ".new";
        taken =
            WriteFile(fresh, reinterpret_cast<const unsigned char*>(note.data()), note.size()) &&
            rename(fresh.c_str(), recordNote.c_str()) == 0;
        if (!taken)
        {
            why = "can not write " + recordNote + ": " + strerror(errno);
            unlink(fresh.c_str());
        }
    }
    if (!taken)
    {
        PlatClose(partition);
        system->WriteToLogfile("ERROR: Can not store configuration: " + why);
        return false;
    }

    const int error =
        WriteDataPartition(system, [&] { return StoreFlashRecord(partition, "KCFG", archive); });
    const bool closed = PlatClose(partition) == 0;
    if (error != 0 || !closed)
    {
        system->WriteToLogfile(std::string("ERROR: Can not store configuration: writing ") +
                               kDataPartition + " failed: " + strerror(error ? error : errno));
        return false;
    }
    MarkRecordOfThisBoot(system);
    system->WriteToLogfile("Configuration stored in flash (" + std::to_string(archive.size()) +
                           " bytes)");
    return true;
}
} // namespace

bool StoreConfigurationToFlash(CSystem* system)
{
    // A device-wide reset holds the turn until it is stored: this process does not wait for
    // itself, and the directory holds only what the reset has done so far.
    if (system->FactoryDefaultActive())
    {
        system->WriteToLogfile("ERROR: Can not store configuration: a device-wide reset "
                               "(FactorySettings) runs; it stores the configuration once every "
                               "registered driver has taken its factory defaults");
        return false;
    }
    LockGuard guard(&system->tFlashStoreMutex);
    guard.Lock();
    const CConfigurationStoreLock turn;
    if (!turn.Held())
    {
        system->WriteToLogfile("ERROR: Can not store configuration: " + turn.Why());
        return false;
    }
    // What a reset whose hub ended set aside is settled first (where it cannot be, the store is
    // refused with the reason).
    SettleLeftReset(system);
    return StoreWithTurn(system, turn, "");
}

bool StoreFactoryDefaultToFlash(CSystem* system, const CConfigurationStoreLock& turn,
                                const std::string& recordNote)
{
    LockGuard guard(&system->tFlashStoreMutex);
    guard.Lock();
    return StoreWithTurn(system, turn, recordNote);
}

bool IsConfigurationRecordInFlash(const std::string& note, bool& known)
{
    known = false;
    const int partition = PlatOpen(kDataPartition, O_RDONLY);
    if (partition < 0)
        return false;
    std::vector<unsigned char> data;
    const EStoredFlashRecord found =
        ReadStoredFlashRecord(partition, "KCFG", kMinRestoredArchive, kMaxRestoredArchive, data);
    PlatClose(partition);
    known = true;
    if (found == EStoredFlashRecord::None || found == EStoredFlashRecord::BadLength)
        return false;
    if (found == EStoredFlashRecord::ShortRead)
    {
        known = false;
        return false;
    }
    return ConfigurationRecordNote(std::string(data.begin(), data.end())) == note;
}

bool RestoreConfigurationFromFlash(CSystem* system)
{
    LockGuard guard(&system->tFlashStoreMutex);
    guard.Lock();

    // Until this restore has run to its end the record is not this boot's; the note says how
    // far it came, for a store refused meanwhile to tell.
    unlink(PlatPath(QTX_CONFIG_RESTORED_MARK).c_str());
    NoteRestore(system, EConfigurationRestoreNote::Begun);
    bool noRecord = false;
    bool settled = false;
    const bool configuration = RestoreConfiguration(system, noRecord, settled);
    // What the record holds is in the directory now, as far as it can be taken. A restore that
    // failed for a cause of this device leaves no mark: no store writes the record over with
    // less in this boot, and the next start restores it.
    if (settled)
        MarkRecordOfThisBoot(system);
    else
    {
        system->WriteToLogfile(std::string("ERROR: the configuration record in ") + kDataPartition +
                               " was not restored; it is kept for the next start");
        NoteRestore(system, EConfigurationRestoreNote::Failed);
    }
    // A partition without a configuration record (erased, or marked for factory defaults)
    // restores nothing, and nothing more is tried.
    if (noRecord)
        return false;
    bool compatibility = true;
    if (system->GetHWFamily() == QTX_HW_FAMILY_880)
        compatibility = RestoreCompatibilityList(system);
    return configuration && compatibility;
}

void SettleConfigurationRecord(CSystem* system)
{
    LockGuard guard(&system->tFlashStoreMutex);
    guard.Lock();
    // The settle writes the record: it takes its turn among the stores.
    const CConfigurationStoreLock turn;
    if (!turn.Held())
    {
        system->WriteToLogfile("ERROR: Can not settle the configuration record: " + turn.Why());
        return;
    }

    const int partition = PlatOpen(kDataPartition, O_RDWR);
    if (partition < 0)
        return;
    std::vector<unsigned char> data;
    const EStoredFlashRecord found =
        ReadStoredFlashRecord(partition, "KCFG", kMinRestoredArchive, kMaxRestoredArchive, data);
    int error = 0;
    if (found == EStoredFlashRecord::Whole || found == EStoredFlashRecord::Copy)
        error = WriteDataPartition(
            system, [&] { return SettleStoredFlashRecord(partition, "KCFG", found, data); });
    PlatClose(partition);
    if (error != 0)
        system->WriteToLogfile(std::string("ERROR: Can not put the copy of the configuration "
                                           "record back in ") +
                               kDataPartition + ": " + strerror(error));
    else if (found == EStoredFlashRecord::Copy)
        system->WriteToLogfile(std::string("The copy of the configuration record is back at the "
                                           "start of ") +
                               kDataPartition);
}
