// Flash records: the head, and whole reads and writes through the platform layer.
#include "QTXFlashRecord.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "KovePlatform.h"

void EncodeFlashRecordHead(const char* tag, uint32_t length,
                           unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES])
{
    memset(head, 0, QTX_FLASH_RECORD_HEAD_BYTES);
    for (int i = 0; i < 4 && tag != nullptr && tag[i] != 0; ++i)
        head[i] = static_cast<unsigned char>(tag[i]);
    for (int i = 0; i < 4; ++i)
        head[8 + i] = static_cast<unsigned char>(length >> (8 * i));
}

QTXFlashRecordHead DecodeFlashRecordHead(const unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES])
{
    QTXFlashRecordHead record;
    memcpy(record.acTag, head, 4);
    record.acTag[4] = 0;
    for (int i = 0; i < 4; ++i)
    {
        record.uZero |= static_cast<uint32_t>(head[4 + i]) << (8 * i);
        record.uLength |= static_cast<uint32_t>(head[8 + i]) << (8 * i);
    }
    return record;
}

bool IsFlashRecord(const QTXFlashRecordHead& head, const char* tag)
{
    return tag != nullptr && strlen(tag) == 4 && memcmp(head.acTag, tag, 4) == 0 && head.uZero == 0;
}

size_t FlashReadFully(int fd, void* data, size_t count)
{
    size_t done = 0;
    while (done < count)
    {
        const ssize_t n = PlatRead(fd, static_cast<char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t FlashWriteFully(int fd, const void* data, size_t count)
{
    size_t done = 0;
    while (done < count)
    {
        const ssize_t n = PlatWrite(fd, static_cast<const char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int WriteFlashRecord(int fd, const char* tag, const std::string& data)
{
    if (data.size() > UINT32_MAX)
        return EINVAL;
    std::vector<unsigned char> record(QTX_FLASH_RECORD_HEAD_BYTES + data.size());
    EncodeFlashRecordHead(tag, static_cast<uint32_t>(data.size()), record.data());
    if (!data.empty())
        memcpy(record.data() + QTX_FLASH_RECORD_HEAD_BYTES, data.data(), data.size());
    if (PlatLseek(fd, 0, SEEK_SET) != 0)
        return errno ? errno : EIO;
    errno = 0;
    if (FlashWriteFully(fd, record.data(), record.size()) != record.size())
        return errno ? errno : EIO;
    return 0;
}

namespace
{
const char kCopyMark[] = "COPY";

void PutWord(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetWord(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The partition's size, or -1.
int64_t PartitionBytes(int fd)
{
    const off_t end = PlatLseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

bool ReadAt(int fd, uint64_t at, unsigned char* data, size_t count)
{
    return PlatLseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at) &&
           FlashReadFully(fd, data, count) == count;
}

// 0, or the errno of the failure. The bytes are synced to the partition (a device without
// fsync writes through).
int WriteAt(int fd, uint64_t at, const unsigned char* data, size_t count)
{
    errno = 0;
    if (PlatLseek(fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at))
        return errno ? errno : EIO;
    errno = 0;
    if (FlashWriteFully(fd, data, count) != count)
        return errno ? errno : EIO;
    fsync(fd);
    return 0;
}

// The record as it stands at the start: head, data and, when room is left for it, the check.
std::vector<unsigned char> StartRecord(const char* tag, const unsigned char* data, uint32_t length,
                                       uint64_t room)
{
    std::vector<unsigned char> record(QTX_FLASH_RECORD_HEAD_BYTES + length);
    EncodeFlashRecordHead(tag, length, record.data());
    if (length > 0)
        memcpy(record.data() + QTX_FLASH_RECORD_HEAD_BYTES, data, length);
    if (record.size() + QTX_FLASH_RECORD_CHECK_BYTES <= room)
    {
        record.resize(record.size() + QTX_FLASH_RECORD_CHECK_BYTES);
        PutWord(record.data() + record.size() - QTX_FLASH_RECORD_CHECK_BYTES,
                FlashRecordCheck(tag, data, length));
    }
    return record;
}

// The copy's tail at the end of the partition, when it carries the tag and the copy's mark.
bool ReadCopyTail(int fd, uint64_t room, const char* tag, uint32_t& length, uint32_t& check)
{
    unsigned char tail[QTX_FLASH_COPY_TAIL_BYTES];
    if (room < sizeof tail || !ReadAt(fd, room - sizeof tail, tail, sizeof tail) ||
        memcmp(tail, tag, 4) != 0 || memcmp(tail + 4, kCopyMark, 4) != 0)
        return false;
    length = GetWord(tail + 8);
    check = GetWord(tail + 12);
    return true;
}

// The CRC-32 of a record's head, as FlashRecordCheck begins it, carried on over more data.
uLong CheckMore(uLong crc, const unsigned char* data, uint64_t length)
{
    // zlib takes lengths as uInt: the data goes in pieces.
    for (uint64_t done = 0; done < length;)
    {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, 1u << 20));
        crc = crc32(crc, data + done, piece);
        done += piece;
    }
    return crc;
}

uLong CheckOfHead(const char* tag, uint32_t length)
{
    unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES];
    EncodeFlashRecordHead(tag, length, head);
    return crc32(crc32(0L, Z_NULL, 0), head, sizeof head);
}

// A store whose new record reaches into its own copy writes the start over the copy's
// beginning: cut short, it leaves the beginning of the new data at the start and the rest of it
// in the copy. Written up to byte p of the partition, the data before p - 12 lies at the start
// and the copy still holds its data from p - copyAt on; every join j between the two gives the
// data, and the copy's check tells which. The joins tried lie at most copyAt - 12 apart, so one
// of them falls between the two for every p; the last one is the whole data at the start (a
// cut in its check). start and copy hold length bytes each.
bool JoinCutCopy(const char* tag, const unsigned char* start, const unsigned char* copy,
                 uint32_t length, uint64_t copyAt, uint32_t check, std::vector<unsigned char>& data)
{
    if (copyAt <= QTX_FLASH_RECORD_HEAD_BYTES)
        return false;
    const uint64_t step = copyAt - QTX_FLASH_RECORD_HEAD_BYTES;
    uLong prefix = CheckOfHead(tag, length);
    uint64_t joined = 0; // the bytes of the start that prefix covers
    for (uint64_t join = 0;; join = std::min<uint64_t>(join + step, length))
    {
        prefix = CheckMore(prefix, start + joined, join - joined);
        joined = join;
        if (static_cast<uint32_t>(CheckMore(prefix, copy + join, length - join)) == check)
        {
            data.assign(start, start + join);
            data.insert(data.end(), copy + join, copy + length);
            return true;
        }
        if (join == length)
            return false;
    }
}
} // namespace

uint32_t FlashRecordCheck(const char* tag, const unsigned char* data, uint32_t length)
{
    return static_cast<uint32_t>(CheckMore(CheckOfHead(tag, length), data, length));
}

EStoredFlashRecord ReadStoredFlashRecord(int fd, const char* tag, uint32_t minLength,
                                         uint32_t maxLength, std::vector<unsigned char>& data)
{
    data.clear();
    unsigned char bytes[QTX_FLASH_RECORD_HEAD_BYTES];
    if (!ReadAt(fd, 0, bytes, sizeof bytes))
        return EStoredFlashRecord::None;
    const QTXFlashRecordHead head = DecodeFlashRecordHead(bytes);
    if (!IsFlashRecord(head, tag))
        return EStoredFlashRecord::None;
    const int64_t room = PartitionBytes(fd);
    const bool inBounds = head.uLength >= minLength && head.uLength <= maxLength;
    const uint64_t length = head.uLength;

    // The record at the start, whole.
    if (room >= 0 && inBounds &&
        QTX_FLASH_RECORD_HEAD_BYTES + length + QTX_FLASH_RECORD_CHECK_BYTES <=
            static_cast<uint64_t>(room))
    {
        data.resize(length + QTX_FLASH_RECORD_CHECK_BYTES);
        if (ReadAt(fd, QTX_FLASH_RECORD_HEAD_BYTES, data.data(), data.size()) &&
            GetWord(data.data() + length) == FlashRecordCheck(tag, data.data(), head.uLength))
        {
            data.resize(length);
            return EStoredFlashRecord::Whole;
        }
        data.clear();
    }

    // The copy of a store that was cut short while it wrote the start. A store never lets the
    // record at the start reach into the copy's tail, nor does the head of a record it cut short
    // (its length bytes, part old and part new, add up to no more than the two lengths together,
    // or, over erased flash, lie past any partition's end): a tail within the record at the
    // start is that record's data (one that fills the partition without room for its check, or
    // one of an earlier version), never a copy.
    const bool startHoldsTail =
        room >= 0 && QTX_FLASH_RECORD_HEAD_BYTES + length <= static_cast<uint64_t>(room) &&
        QTX_FLASH_RECORD_HEAD_BYTES + length + QTX_FLASH_COPY_TAIL_BYTES >
            static_cast<uint64_t>(room);
    uint32_t copyLength = 0;
    uint32_t copyCheck = 0;
    if (room >= 0 && !startHoldsTail &&
        ReadCopyTail(fd, static_cast<uint64_t>(room), tag, copyLength, copyCheck) &&
        copyLength >= minLength && copyLength <= maxLength &&
        copyLength + static_cast<uint64_t>(QTX_FLASH_COPY_TAIL_BYTES) <=
            static_cast<uint64_t>(room))
    {
        const uint64_t copyAt =
            static_cast<uint64_t>(room) - QTX_FLASH_COPY_TAIL_BYTES - copyLength;
        std::vector<unsigned char> copy(copyLength);
        if (ReadAt(fd, copyAt, copy.data(), copy.size()))
        {
            if (FlashRecordCheck(tag, copy.data(), copyLength) == copyCheck)
            {
                data.swap(copy);
                return EStoredFlashRecord::Copy;
            }
            // The new record at the start reaches into its copy: cut short, the two hold it
            // between them.
            std::vector<unsigned char> start(copyLength);
            if (head.uLength == copyLength &&
                QTX_FLASH_RECORD_HEAD_BYTES + length + QTX_FLASH_RECORD_CHECK_BYTES > copyAt &&
                ReadAt(fd, QTX_FLASH_RECORD_HEAD_BYTES, start.data(), start.size()) &&
                JoinCutCopy(tag, start.data(), copy.data(), copyLength, copyAt, copyCheck, data))
                return EStoredFlashRecord::Copy;
        }
        data.clear();
    }

    // The record at the start as it is, as earlier versions took it.
    if (!inBounds)
        return EStoredFlashRecord::BadLength;
    // (A length beyond the partition's end is never allocated.)
    if (room >= 0 && QTX_FLASH_RECORD_HEAD_BYTES + length > static_cast<uint64_t>(room))
        return EStoredFlashRecord::ShortRead;
    data.resize(length);
    if (!ReadAt(fd, QTX_FLASH_RECORD_HEAD_BYTES, data.data(), data.size()))
    {
        data.clear();
        return EStoredFlashRecord::ShortRead;
    }
    // A store cut short where it wrote over the start leaves the part it did not reach cleared,
    // the check too: the zeros at the data's end are left out. (A whole record's check is there;
    // an earlier version's record is followed by anything but a cleared check, or where it is,
    // loses no more than zeros of its gzip trailer.)
    unsigned char check[QTX_FLASH_RECORD_CHECK_BYTES];
    if (!data.empty() && data.back() == 0 && room >= 0 &&
        QTX_FLASH_RECORD_HEAD_BYTES + length + sizeof check <= static_cast<uint64_t>(room) &&
        ReadAt(fd, QTX_FLASH_RECORD_HEAD_BYTES + length, check, sizeof check) &&
        GetWord(check) == 0)
    {
        while (!data.empty() && data.back() == 0)
            data.pop_back();
        return EStoredFlashRecord::Cleared;
    }
    return EStoredFlashRecord::Unchecked;
}

int SettleStoredFlashRecord(int fd, const char* tag, EStoredFlashRecord found,
                            const std::vector<unsigned char>& data)
{
    if (found != EStoredFlashRecord::Whole && found != EStoredFlashRecord::Copy)
        return 0;
    const int64_t partition = PartitionBytes(fd);
    if (partition < 0)
        return errno ? errno : EIO;
    const uint64_t room = static_cast<uint64_t>(partition);
    if (found == EStoredFlashRecord::Copy)
    {
        // Written as the store wrote it: a cut in this write leaves the copy (or the start and
        // the copy together) as whole as before. A record that would reach into the copy's
        // tail (no store writes such a copy) is left to the copy.
        const std::vector<unsigned char> record =
            StartRecord(tag, data.data(), static_cast<uint32_t>(data.size()), room);
        if (record.size() + QTX_FLASH_COPY_TAIL_BYTES > room)
            return 0;
        if (const int error = WriteAt(fd, 0, record.data(), record.size()))
            return error;
    }
    uint32_t copyLength = 0;
    uint32_t copyCheck = 0;
    if (!ReadCopyTail(fd, room, tag, copyLength, copyCheck))
        return 0;
    const unsigned char stale[QTX_FLASH_COPY_TAIL_BYTES] = {};
    return WriteAt(fd, room - sizeof stale, stale, sizeof stale);
}

int StoreFlashRecord(int fd, const char* tag, const std::string& data)
{
    const int64_t partition = PartitionBytes(fd);
    if (partition < 0)
        return errno ? errno : EIO;
    const uint64_t room = static_cast<uint64_t>(partition);
    if (QTX_FLASH_RECORD_HEAD_BYTES + static_cast<uint64_t>(data.size()) > room ||
        data.size() > UINT32_MAX)
        return ENOSPC;
    const uint32_t length = static_cast<uint32_t>(data.size());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::vector<unsigned char> record = StartRecord(tag, bytes, length, room);

    // A store cut short while it wrote the start left the stored data in the copy only: it goes
    // back to the start before the copy is written over.
    std::vector<unsigned char> held;
    const EStoredFlashRecord found = ReadStoredFlashRecord(
        fd, tag, 0, static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX)), held);
    if (const int error = SettleStoredFlashRecord(fd, tag, found, held))
        return error;

    // The bytes that the record at the start takes now.
    uint64_t used = 0;
    unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES];
    if (ReadAt(fd, 0, head, sizeof head))
    {
        const QTXFlashRecordHead stored = DecodeFlashRecordHead(head);
        if (IsFlashRecord(stored, tag))
            used = std::min<uint64_t>(room, QTX_FLASH_RECORD_HEAD_BYTES + stored.uLength +
                                                QTX_FLASH_RECORD_CHECK_BYTES);
    }

    // The copy goes beside the record at the start. The new record may reach into the copy's
    // data (a cut then leaves its beginning at the start and the rest in the copy), never into
    // the copy's tail.
    const unsigned char stale[QTX_FLASH_COPY_TAIL_BYTES] = {};
    const uint64_t copyBytes = static_cast<uint64_t>(length) + QTX_FLASH_COPY_TAIL_BYTES;
    if (copyBytes <= room && room - copyBytes >= used &&
        record.size() + QTX_FLASH_COPY_TAIL_BYTES <= room)
    {
        std::vector<unsigned char> copy(bytes, bytes + length);
        copy.resize(copyBytes);
        unsigned char* tail = copy.data() + length;
        memcpy(tail, tag, 4);
        memcpy(tail + 4, kCopyMark, 4);
        PutWord(tail + 8, length);
        PutWord(tail + 12, FlashRecordCheck(tag, bytes, length));
        if (const int error = WriteAt(fd, room - copyBytes, copy.data(), copy.size()))
            return error;
        if (const int error = WriteAt(fd, 0, record.data(), record.size()))
            return error;
        // The copy is spent: one left whole could later stand for a record that another
        // writer (an earlier version) put at the start without a check. A failure here leaves
        // a copy of the record at the start, which the next restore or store makes stale.
        WriteAt(fd, room - sizeof stale, stale, sizeof stale);
        return 0;
    }

    // No room for the copy beside the record at the start: an earlier copy must not outlive
    // this store.
    uint32_t copyLength = 0;
    uint32_t copyCheck = 0;
    if (ReadCopyTail(fd, room, tag, copyLength, copyCheck))
        if (const int error = WriteAt(fd, room - sizeof stale, stale, sizeof stale))
            return error;
    // The start is written over, so a cut loses the stored data. The data of both records is
    // first cleared to zeros: a cut in the write then leaves the new record's beginning followed
    // by zeros, which the reader tells from data and leaves out.
    const uint64_t cleared = std::max<uint64_t>(used, record.size());
    if (cleared > QTX_FLASH_RECORD_HEAD_BYTES)
    {
        const std::vector<unsigned char> zeros(
            static_cast<size_t>(cleared - QTX_FLASH_RECORD_HEAD_BYTES), 0);
        if (const int error = WriteAt(fd, QTX_FLASH_RECORD_HEAD_BYTES, zeros.data(), zeros.size()))
            return error;
    }
    return WriteAt(fd, 0, record.data(), record.size());
}

uint64_t FlashRecordPaddedBytes(uint64_t length)
{
    const uint64_t bytes = QTX_FLASH_RECORD_HEAD_BYTES + length;
    const uint64_t last = bytes % QTX_FLASH_BLOCK_BYTES;
    const uint64_t padding =
        last == 0 ? 0 : (QTX_FLASH_PAGE_BYTES - last % QTX_FLASH_PAGE_BYTES) % QTX_FLASH_PAGE_BYTES;
    return bytes + padding;
}

bool WriteFlashRecordBlocks(int partition, int source, uint32_t length, const char* tag,
                            uint64_t room, const std::function<void(uint64_t)>& progress)
{
    if (QTX_FLASH_RECORD_HEAD_BYTES + static_cast<uint64_t>(length) > room)
        return false;
    std::vector<unsigned char> block;
    try
    {
        block.resize(QTX_FLASH_BLOCK_BYTES);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    EncodeFlashRecordHead(tag, length, block.data());
    size_t filled = QTX_FLASH_RECORD_HEAD_BYTES;
    uint64_t done = 0;
    uint64_t written = 0;
    for (;;)
    {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(QTX_FLASH_BLOCK_BYTES - filled, length - done));
        if (want > 0)
        {
            if (FlashReadFully(source, block.data() + filled, want) != want)
                return false;
            filled += want;
            done += want;
        }
        const bool last = done == length;
        if (filled < QTX_FLASH_BLOCK_BYTES && !last)
            continue;
        size_t count = filled;
        if (filled < QTX_FLASH_BLOCK_BYTES)
        {
            // Padding to a whole page, never past the partition's end.
            const size_t page =
                (filled + QTX_FLASH_PAGE_BYTES - 1) / QTX_FLASH_PAGE_BYTES * QTX_FLASH_PAGE_BYTES;
            count = static_cast<size_t>(std::min<uint64_t>(page, room - written));
            memset(block.data() + filled, 0xFF, count - filled);
        }
        if (count > 0 && FlashWriteFully(partition, block.data(), count) != count)
            return false;
        written += count;
        if (count == QTX_FLASH_BLOCK_BYTES)
            fsync(partition);
        if (progress)
            progress(done);
        filled = 0;
        if (last)
            return true;
    }
}
