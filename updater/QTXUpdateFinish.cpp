// The end of a successful run: the records the system driver needs after the next start. The
// update partition "/dev/mtd_update" gets a status block "FREP" (written last, so that its
// presence marks a complete set), the packed compatibility list "COMB" and the update archive
// ("UPDT", or "UPD0" here and "UPD1" at the start of "/dev/mtd_update2" when it does not fit);
// "/dev/mtd_data" gets the configuration archive "KCFG" when a part changed the configuration.
#include "QTXUpdate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "QTXConfigArchive.h"
#include "QTXConfigStoreLock.h"
#include "QTXFlashRecord.h"
#include "UpdateFiles.h"

namespace
{
const char kUpdatePartition[] = "/dev/mtd_update";
const char kUpdatePartition2[] = "/dev/mtd_update2";
const char kDataPartition[] = "/dev/mtd_data";
const char kConfigurationDirectory[] = "/tmp/Driver/Configuration/";
const char kProgressText[] = "Finishing update";
const char kCompatibilityList[] = "Compatibility.xml";
constexpr uint64_t kMinRecordSource = 10;

// Why the run ends other than for the compatibility list.
std::string sFinishWhy;

off_t PartitionSize(const char* name)
{
    const int fd = PlatOpen(name, O_RDONLY);
    if (fd < 0)
        return 0;
    const off_t size = PlatLseek(fd, 0, SEEK_END);
    PlatClose(fd);
    return size > 0 ? size : 0;
}

// The bytes of an archive that the update partitions take behind the status block and the
// compatibility list's record ("COMB" with listBytes of data), as the records are written: an
// archive that leaves room behind it in "/dev/mtd_update" is "UPDT"; any other is "UPD0" to the
// end of that partition and "UPD1" with the rest (which may be empty) in "/dev/mtd_update2".
uint64_t ArchiveRoom(uint64_t first, uint64_t second, uint64_t listBytes)
{
    const uint64_t taken =
        QTX_FLASH_PAGE_BYTES + FlashRecordPaddedBytes(listBytes) + QTX_FLASH_RECORD_HEAD_BYTES;
    if (first <= taken)
        return 0;
    if (second < QTX_FLASH_RECORD_HEAD_BYTES)
        return first - taken - 1;
    return first - taken + second - QTX_FLASH_RECORD_HEAD_BYTES;
}

std::string TooLargeText(uint64_t archive, uint64_t room)
{
    return "ERROR: Update file too large for the flash: it takes " + std::to_string(archive) +
           " bytes, " + kUpdatePartition + " and " + kUpdatePartition2 + " hold " +
           std::to_string(room) + " bytes of it";
}

// The status block: "FREP", 4 zero bytes, the partition's size, the distance to the next record
// (one page), 12 zero bytes, the rest of the page erased.
std::vector<unsigned char> StatusBlock(uint32_t partitionBytes)
{
    std::vector<unsigned char> block(QTX_FLASH_PAGE_BYTES, 0xFF);
    EncodeFlashRecordHead("FREP", partitionBytes, block.data());
    const uint32_t distance = QTX_FLASH_PAGE_BYTES;
    for (int i = 0; i < 4; ++i)
        block[12 + i] = static_cast<unsigned char>(distance >> (8 * i));
    memset(block.data() + 16, 0, 12);
    return block;
}

off_t FileSize(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool WriteRecord(int partition, int source, uint32_t length, const char* tag, uint64_t room,
                 int total, double from, double to)
{
    ReportProgress(total, total, kProgressText, from);
    const bool ok = WriteFlashRecordBlocks(
        partition, source, length, tag, room,
        [&](uint64_t done)
        {
            const double share = length > 0 ? static_cast<double>(done) / length : 1.0;
            ReportProgress(total, total, kProgressText, from + (to - from) * share);
        });
    ReportProgress(total, total, kProgressText, to);
    return ok;
}

// The records of a system-based device; false after the failure was logged.
bool WriteUpdateRecords(int partition, int total)
{
    const off_t size = PlatLseek(partition, 0, SEEK_END);
    if (size <= kMinUpdatePartitionBytes)
    {
        UpdateLog("End.Error 1b");
        return false;
    }
    const std::vector<unsigned char> erased(QTX_FLASH_PAGE_BYTES, 0xFF);
    const bool cleared = PlatLseek(partition, 0, SEEK_SET) == 0 &&
                         FlashWriteFully(partition, erased.data(), erased.size()) == erased.size();
    fsync(partition);
    ReportProgress(total, total, kProgressText, 0.05);

    // The compatibility list of the update directory, packed as the system driver unpacks it
    // (in the run's own folder): the one a part of this run put there, else the archive's own;
    // never one an earlier run or the user left there.
    const std::string directory = LocalPath(sUpdateRootDir);
    const std::string zipPath = g_pUpdateFilesClass != nullptr
                                    ? g_pUpdateFilesClass->NewWorkFile("Compatibility.xml.zip")
                                    : "";
    std::string listPath = directory + kCompatibilityList;
    // A list the part wrote through a link of the user's in the update directory lies where
    // the link leads.
    struct stat st;
    if (lstat(listPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    {
        char* real = realpath(listPath.c_str(), nullptr);
        if (real != nullptr)
            listPath = real;
        free(real);
    }
    const bool delivered = g_pUpdateFilesClass != nullptr && g_pUpdateFilesClass->Wrote(listPath) &&
                           lstat(listPath.c_str(), &st) == 0;
    const bool present =
        delivered
            ? S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= UPDATE_MAX_DOCUMENT_BYTES
            : g_pUpdateFilesClass != nullptr &&
                  g_pUpdateFilesClass->Unpack(kCompatibilityList, UPDATE_MAX_DOCUMENT_BYTES);
    if (!delivered && present)
        listPath = g_pUpdateFilesClass->UnpackedPath(kCompatibilityList);
    if (delivered && !present)
        UpdateLog("ERROR: " + sUpdateRootDir + kCompatibilityList + " is no file of at most " +
                  std::to_string(UPDATE_MAX_DOCUMENT_BYTES) + " bytes");
    if (!present || zipPath.empty() ||
        !CUpdateArchive::PackFile(zipPath, listPath, kCompatibilityList) || !cleared)
    {
        if (!zipPath.empty())
            unlink(zipPath.c_str());
        UpdateLog("End.Error 1a");
        return false;
    }
    const int list = open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t listSize = list >= 0 ? FileSize(list) : -1;
    bool ok = list >= 0 && listSize > static_cast<off_t>(kMinRecordSource) &&
              listSize <= UINT32_MAX &&
              WriteRecord(partition, list, static_cast<uint32_t>(listSize), "COMB",
                          static_cast<uint64_t>(size) - QTX_FLASH_PAGE_BYTES, total, 0.05, 0.1);
    if (list >= 0)
        close(list);
    unlink(zipPath.c_str());
    if (!ok)
    {
        UpdateLog("End.Error 2");
        return false;
    }

    // The archive itself, cut in two when the rest of the partition cannot hold it with room to
    // spare: one that fills the rest exactly goes whole into "UPD0", behind it an empty "UPD1".
    const int archive = open(LocalPath(sUpdateArchive).c_str(), O_RDONLY | O_CLOEXEC);
    if (archive < 0)
    {
        UpdateLog("End.Error 3");
        return false;
    }
    const uint64_t archiveSize = static_cast<uint64_t>(std::max<off_t>(FileSize(archive), 0));
    const off_t at = PlatLseek(partition, 0, SEEK_CUR);
    const uint64_t room = at > 0 ? static_cast<uint64_t>(size - at) : 0;
    ok = archiveSize > kMinRecordSource && at > static_cast<off_t>(kMinRecordSource) &&
         archiveSize <= UINT32_MAX && room > QTX_FLASH_RECORD_HEAD_BYTES;
    if (ok && archiveSize + QTX_FLASH_RECORD_HEAD_BYTES < room)
        ok = WriteRecord(partition, archive, static_cast<uint32_t>(archiveSize), "UPDT", room,
                         total, 0.1, 0.9);
    else if (ok)
    {
        const uint64_t first = room - QTX_FLASH_RECORD_HEAD_BYTES;
        // The rest must fit into the second partition.
        const uint64_t secondRoom = static_cast<uint64_t>(PartitionSize(kUpdatePartition2));
        if (archiveSize - first + QTX_FLASH_RECORD_HEAD_BYTES > secondRoom)
        {
            const uint64_t fits = ArchiveRoom(static_cast<uint64_t>(size), secondRoom,
                                              static_cast<uint64_t>(listSize));
            sFinishWhy = TooLargeText(archiveSize, fits);
            UpdateLog(sFinishWhy, true);
            close(archive);
            UpdateLog("End.Error 4");
            return false;
        }
        ok = WriteRecord(partition, archive, static_cast<uint32_t>(first), "UPD0", room, total, 0.1,
                         0.7);
        const int second = ok ? PlatOpen(kUpdatePartition2, O_RDWR) : -1;
        ok = second >= 0;
        if (ok)
        {
            const off_t secondSize = PlatLseek(second, 0, SEEK_END);
            ok = secondSize > 0 && PlatLseek(second, 0, SEEK_SET) == 0 &&
                 WriteRecord(second, archive, static_cast<uint32_t>(archiveSize - first), "UPD1",
                             static_cast<uint64_t>(secondSize), total, 0.7, 0.9);
            ok = PlatClose(second) == 0 && ok;
        }
    }
    close(archive);
    if (!ok)
    {
        UpdateLog("End.Error 4");
        return false;
    }

    // The status block last: the set is complete.
    const std::vector<unsigned char> status = StatusBlock(static_cast<uint32_t>(size));
    ok = PlatLseek(partition, 0, SEEK_SET) == 0 &&
         FlashWriteFully(partition, status.data(), status.size()) == status.size();
    fsync(partition);
    ReportProgress(total, total, kProgressText, 0.95);
    return ok;
}

// Removes what the run left in the update directory: the compatibility list a part of this run
// put there and the archive (one named "*.qor"). What it unpacked lies in its own folder, which
// goes with the file list. Nothing else of the directory is touched: a user's file of any name
// stays. A simulated run changes nothing and keeps the archive, so that the real run can
// follow.
void RemoveWorkFiles()
{
    if (bSimulateUpdate)
        return;
    const std::string list = LocalPath(sUpdateRootDir) + kCompatibilityList;
    if (g_pUpdateFilesClass != nullptr && g_pUpdateFilesClass->Wrote(list))
        unlink(list.c_str());
    // Only an archive in the update directory itself: one named from another folder is the
    // user's file there.
    const std::string archive = LocalPath(sUpdateArchive);
    const size_t slash = archive.rfind('/');
    const std::string name = archive.substr(slash + 1);
    if (archive.substr(0, slash + 1) == LocalPath(sUpdateRootDir) &&
        fnmatch("*.qor", name.c_str(), FNM_PERIOD) == 0)
        unlink(archive.c_str());
}
} // namespace

uint64_t UpdatePartitionsRoom(uint64_t listBytes)
{
    return ArchiveRoom(static_cast<uint64_t>(PartitionSize(kUpdatePartition)),
                       static_cast<uint64_t>(PartitionSize(kUpdatePartition2)), listBytes);
}

uint64_t PackedCompatibilityListBytes(const std::string& member)
{
    CUpdateFiles* files = g_pUpdateFilesClass;
    const std::string name = member.empty() ? kCompatibilityList : member;
    if (files == nullptr || !files->Unpack(name, UPDATE_MAX_DOCUMENT_BYTES))
        return 0;
    // Packed in the run's own folder of unpacked members, which a killed run leaves to the next.
    const std::string listPath = files->UnpackedPath(name);
    const std::string zipPath = listPath + ".zip";
    struct stat st;
    const bool packed = CUpdateArchive::PackFile(zipPath, listPath, kCompatibilityList) &&
                        stat(zipPath.c_str(), &st) == 0;
    unlink(zipPath.c_str());
    files->RemoveUnpacked(name);
    return packed && st.st_size > static_cast<off_t>(kMinRecordSource)
               ? static_cast<uint64_t>(st.st_size)
               : 0;
}

std::string CompatibilityListRefusal(const std::string& member)
{
    const std::string name = member.empty() ? kCompatibilityList : member;
    const SArchiveMember* list =
        g_pUpdateFilesClass != nullptr ? g_pUpdateFilesClass->Archive().Content(name) : nullptr;
    if (list == nullptr)
        return "ERROR: Can not store compatibility list: the update file holds no " + name;
    if (list->uSize > UPDATE_MAX_DOCUMENT_BYTES)
        return "ERROR: Can not store compatibility list: " + name + " is larger than " +
               std::to_string(UPDATE_MAX_DOCUMENT_BYTES) + " bytes";
    return "";
}

std::string TooLargeArchiveText(uint64_t archive, uint64_t room)
{
    return TooLargeText(archive, room);
}

bool FinishUpdate(bool flashWanted, int total, bool systemBased, std::string* why)
{
    sFinishWhy.clear();
    ReportProgress(total, total, kProgressText, 0);
    // Closing removes the flash images from the archive; the list stays for unpacking the
    // compatibility list.
    if (g_pUpdateFilesClass != nullptr)
        g_pUpdateFilesClass->Close();

    bool result = true;
    const int partition = flashWanted && !bSimulateUpdate ? PlatOpen(kUpdatePartition, O_RDWR) : -1;
    if (partition >= 0)
    {
        if (!systemBased)
        {
            // A stand-alone device keeps no records: the first head reads as erased.
            const std::vector<unsigned char> erased(QTX_FLASH_RECORD_HEAD_BYTES, 0xFF);
            result = PlatLseek(partition, 0, SEEK_SET) == 0 &&
                     FlashWriteFully(partition, erased.data(), erased.size()) == erased.size();
        }
        else
            result = WriteUpdateRecords(partition, total);
        result = PlatClose(partition) == 0 && result;
    }

    if (result)
        RemoveWorkFiles();
    delete g_pUpdateFilesClass;
    g_pUpdateFilesClass = nullptr;
    // A simulated run wrote no configuration file, and stores nothing in flash.
    if (bStoreConfiguration && !bSimulateUpdate)
        StoreConfigurationArchive();
    ReportProgress(total, total, kProgressText, 1.0);
    delete pUpdateHw;
    pUpdateHw = nullptr;
    if (why != nullptr)
        *why = sFinishWhy;
    return result;
}

bool StoreConfigurationArchive()
{
    // The hub may be storing the same directory: the store waits for its turn.
    const CConfigurationStoreLock turn;
    if (!turn.Held())
    {
        UpdateLog("ERROR: Can not store configuration: " + turn.Why(), true);
        UpdateLog("Storing configuration failed");
        return false;
    }
    std::string data;
    std::string why;
    std::vector<std::string> leftOut;
    bool ok = TakeConfigurationArchive(LocalPath(kConfigurationDirectory), turn.ArchivePath(), data,
                                       why, &leftOut);
    for (const std::string& entry : leftOut)
        UpdateLog("ERROR: Configuration store left out " + entry);
    if (!ok)
        UpdateLog("ERROR: " + why);
    if (ok)
    {
        const int partition = PlatOpen(kDataPartition, O_RDWR);
        // A record this boot did not restore holds files the configuration directory lacks.
        const std::string refusal = partition >= 0 ? ConfigurationStoreRefusal(partition) : "";
        if (!refusal.empty())
            UpdateLog("ERROR: Can not store configuration: " + refusal, true);
        ok = partition >= 0 && refusal.empty() && StoreFlashRecord(partition, "KCFG", data) == 0;
        if (partition >= 0)
            ok = PlatClose(partition) == 0 && ok;
        if (ok)
            MarkConfigurationRecordOfThisBoot();
    }
    UpdateLog(ok ? "Storing configuration done" : "Storing configuration failed");
    return ok;
}
