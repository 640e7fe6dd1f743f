// Fuzz target: the configuration record as the hub finds it in "/dev/mtd_data" at start, and
// stores over whatever the partition holds.
//
// Input: byte 0 selects the use, the rest is the partition image:
//   even  the image is read: what is taken lies where the reader says (the record's data at the
//         start, or the copy before the tail at the end, or the start's beginning joined to the
//         copy's rest), within the bounds, with its check matched for a whole record or a copy,
//         never from a tail within the record at the start; nothing is taken otherwise
//   odd   the first (byte 0 / 2) bytes of the image are stored as a record over the rest, which
//         then reads as that record, whole (or, without room for its check, as it is)
#include "FuzzSupport.h"
#include "QTXFlashRecord.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const uint32_t kMinLength = 2;
const uint32_t kMaxLength = 0x4FFFF;

uint32_t Word(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void CheckRead(int fd, const uint8_t* image, size_t size)
{
    std::vector<unsigned char> data;
    const EStoredFlashRecord found =
        ReadStoredFlashRecord(fd, "KCFG", kMinLength, kMaxLength, data);
    const auto same = [&](size_t at)
    {
        return at <= size && data.size() <= size - at &&
               memcmp(image + at, data.data(), data.size()) == 0;
    };
    switch (found)
    {
    case EStoredFlashRecord::None:
    case EStoredFlashRecord::BadLength:
    case EStoredFlashRecord::ShortRead:
        if (!data.empty())
            kovefuzz::Fail("data taken from a record that was refused");
        if (found == EStoredFlashRecord::None && size >= QTX_FLASH_RECORD_HEAD_BYTES &&
            memcmp(image, "KCFG\0\0\0\0", 8) == 0)
            kovefuzz::Fail("a record head taken for none");
        return;
    case EStoredFlashRecord::Whole:
    case EStoredFlashRecord::Unchecked:
        if (!same(QTX_FLASH_RECORD_HEAD_BYTES) || data.size() != Word(image + 8))
            kovefuzz::Fail("data that is not the record's at the start");
        break;
    case EStoredFlashRecord::Cleared:
        // The beginning of the record at the start, the cleared rest left out.
        if (!same(QTX_FLASH_RECORD_HEAD_BYTES) || data.size() >= Word(image + 8) ||
            (!data.empty() && data.back() == 0))
            kovefuzz::Fail("a cleared end that is not the record's");
        return;
    case EStoredFlashRecord::Copy:
    {
        // The copy's data, or the start's beginning joined to the copy's rest.
        if (size < QTX_FLASH_COPY_TAIL_BYTES + data.size() || Word(image + size - 8) != data.size())
            kovefuzz::Fail("data that is not the copy's");
        // A store never lets the record at the start reach into the copy's tail.
        const uint64_t record =
            QTX_FLASH_RECORD_HEAD_BYTES + static_cast<uint64_t>(Word(image + 8));
        if (record <= size && record + QTX_FLASH_COPY_TAIL_BYTES > size)
            kovefuzz::Fail("a copy taken from the data of the record at the start");
        const uint8_t* copy = image + size - QTX_FLASH_COPY_TAIL_BYTES - data.size();
        size_t fromStart = 0;
        while (fromStart < data.size() && QTX_FLASH_RECORD_HEAD_BYTES + fromStart < size &&
               image[QTX_FLASH_RECORD_HEAD_BYTES + fromStart] == data[fromStart])
            ++fromStart;
        size_t fromCopy = data.size();
        while (fromCopy > 0 && copy[fromCopy - 1] == data[fromCopy - 1])
            --fromCopy;
        if (fromCopy > fromStart)
            kovefuzz::Fail("data that is neither the copy's nor a join of the start and the copy");
        break;
    }
    }
    if (data.size() < kMinLength || data.size() > kMaxLength)
        kovefuzz::Fail("data taken outside the bounds");
    if (found == EStoredFlashRecord::Whole || found == EStoredFlashRecord::Copy)
    {
        const uint32_t check =
            FlashRecordCheck("KCFG", data.data(), static_cast<uint32_t>(data.size()));
        const size_t at = found == EStoredFlashRecord::Whole
                              ? QTX_FLASH_RECORD_HEAD_BYTES + data.size()
                              : size - 4;
        if (Word(image + at) != check)
            kovefuzz::Fail("a record taken as whole without its check");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size == 0)
        return 0;
    static kovefuzz::CMemoryFile partition("partition");
    const uint8_t* image = input + 1;
    size_t imageSize = size - 1;
    if ((input[0] & 1) == 0)
    {
        partition.Set(image, imageSize);
        const int fd = open(partition.Path(), O_RDONLY | O_CLOEXEC);
        CheckRead(fd, image, imageSize);
        close(fd);
        return 0;
    }

    const size_t length = std::min<size_t>(input[0] / 2, imageSize);
    const std::string data(reinterpret_cast<const char*>(image), length);
    image += length;
    imageSize -= length;
    partition.Set(image, imageSize);
    const int fd = open(partition.Path(), O_RDWR | O_CLOEXEC);
    const int error = StoreFlashRecord(fd, "KCFG", data);
    std::vector<unsigned char> back;
    const EStoredFlashRecord found = ReadStoredFlashRecord(fd, "KCFG", 0, kMaxLength, back);
    close(fd);
    if (error != 0)
    {
        if (QTX_FLASH_RECORD_HEAD_BYTES + length <= imageSize)
            kovefuzz::Fail("a store that fits the partition failed");
        return 0;
    }
    if (std::string(back.begin(), back.end()) != data)
        kovefuzz::Fail("a stored record that does not read back");
    const bool checked =
        QTX_FLASH_RECORD_HEAD_BYTES + length + QTX_FLASH_RECORD_CHECK_BYTES <= imageSize;
    if (found != (checked ? EStoredFlashRecord::Whole : EStoredFlashRecord::Unchecked))
        kovefuzz::Fail("a stored record not found whole");
    return 0;
}
