// Records in the flash partitions. The hub, the updater and the service tool keep data in the
// flash as records: a 12-byte head (a 4-character tag, 4 zero bytes, the length of the data as a
// 32-bit little-endian word) followed by the data. The hub stores its configuration archive as
// "KCFG" at the start of "/dev/mtd_data"; the update partition "/dev/mtd_update" holds the
// updater's result record "FREP" (the first word of its data is the distance from the start of
// the record to the record behind it) and the packed compatibility list "COMB".
//
// The head is read and written byte by byte, so the layout is the same on every processor.
// These functions work through the platform layer and report by return value; they neither
// throw nor log.
#ifndef QTX_FLASH_RECORD_H
#define QTX_FLASH_RECORD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr size_t QTX_FLASH_RECORD_HEAD_BYTES = 12;

struct QTXFlashRecordHead
{
    char acTag[5] = {}; // the four tag characters and a terminating zero
    uint32_t uZero = 0; // 0 in a valid head
    uint32_t uLength = 0;
};

void EncodeFlashRecordHead(const char* tag, uint32_t length,
                           unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES]);
QTXFlashRecordHead DecodeFlashRecordHead(const unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES]);
// True when the head carries the tag and its second word is 0.
bool IsFlashRecord(const QTXFlashRecordHead& head, const char* tag);

// Reads or writes count bytes at the descriptor's position (a partition or any file), going on
// after a short transfer or an interruption; the number of bytes done (less at the end of the
// partition or on an error, with errno set).
size_t FlashReadFully(int fd, void* data, size_t count);
size_t FlashWriteFully(int fd, const void* data, size_t count);

// Writes the record (head and data) at the start of an open partition. 0 when every byte was
// written, else the errno of the failure (EIO for a short write).
int WriteFlashRecord(int fd, const char* tag, const std::string& data);

// A record kept so that a cut at any instant (a killed writer, a power cut) leaves the stored
// data or the new data whole, never neither: the configuration "KCFG" of "/dev/mtd_data". The
// record at the start of the partition keeps the form above, so that readers that know only the
// head find it; where the partition has room it is followed by the CRC-32 of its head and data
// (little-endian), which tells a whole record from one cut short. Before the start is written
// over, a copy of the new data goes to the end of the partition: the data, then a 16-byte tail
// (the tag, "COPY", the length, the same CRC-32). The copy is written where it leaves the record
// at the start whole; the new record may reach into the copy's data, so that a cut leaves the
// new data's beginning at the start and its rest in the copy, and the reader joins the two
// where the copy's check matches. When the partition cannot hold the copy beside the record at
// the start (or the new record would reach into the copy's tail), the data of the old and the
// new record is first cleared to zeros and then the start is written over: a cut then loses the
// old data and the new data from the cut on, and the reader leaves the cleared part out, so that
// what is packed in the new data's beginning can still be taken.
constexpr size_t QTX_FLASH_RECORD_CHECK_BYTES = 4;
constexpr size_t QTX_FLASH_COPY_TAIL_BYTES = 16;

// CRC-32 (zlib's) of a record's head and data.
uint32_t FlashRecordCheck(const char* tag, const unsigned char* data, uint32_t length);

// Stores data as the record of the tag at the start of an open partition (its size is where the
// partition ends): copy, then the start, then the copy is marked stale, each step synced. What an
// earlier store cut short left is settled first (SettleStoredFlashRecord). 0 when the record at
// the start is whole, else the errno of the failure (ENOSPC when the record is larger than the
// partition, which is then not touched).
int StoreFlashRecord(int fd, const char* tag, const std::string& data);

// What ReadStoredFlashRecord found.
enum class EStoredFlashRecord
{
    None,      // no head with the tag at the start (erased, or written over by something else)
    Whole,     // the record at the start, its check matched
    Copy,      // the start holds the tag but no whole record; the whole copy at the end taken
               // (or the start's beginning joined to the copy's rest, as the copy's check says)
    Unchecked, // the record at the start without a check that matches, and no whole copy: one
               // an earlier version stored, or one cut short; data holds what it says it has
    BadLength, // as Unchecked, but its length is outside minLength..maxLength
    ShortRead, // as Unchecked, but the partition holds fewer bytes than its length
    Cleared,   // as Unchecked, but its data ends in a cleared part and its check is cleared (a
               // store over the start cut short): data holds what comes before the zeros
};

// Reads the record of the tag stored with StoreFlashRecord (or in the plain form by an earlier
// version): the record at the start when it is whole; else, when the start holds the tag, the
// copy at the end when it is whole and lies outside the record at the start; else the start's
// data as it is, less a cleared part. Lengths outside minLength..maxLength are never taken from
// a check or a copy. data gets the record's data (empty for None, BadLength and ShortRead).
EStoredFlashRecord ReadStoredFlashRecord(int fd, const char* tag, uint32_t minLength,
                                         uint32_t maxLength, std::vector<unsigned char>& data);

// Settles the partition after ReadStoredFlashRecord found a record (found and data as it gave
// them): a record taken from the copy is written to the start again, with its check, as the
// store that was cut short would have written it; then, the start whole, a copy whose tail is
// still whole is marked stale, so that it never outranks a record that another writer (an
// earlier version) later puts at the start without a check. A cut at any instant leaves the
// partition reading as before or settled. Nothing is done for the other kinds of record. 0, or
// the errno of the failure.
int SettleStoredFlashRecord(int fd, const char* tag, EStoredFlashRecord found,
                            const std::vector<unsigned char>& data);

// Records of the update partitions are written in blocks of 64 pages; the last block of a record
// is padded with 0xFF to a whole page, counted from the start of that block (the head belongs to
// the first block).
constexpr size_t QTX_FLASH_PAGE_BYTES = 1056;
constexpr size_t QTX_FLASH_BLOCK_BYTES = 64 * QTX_FLASH_PAGE_BYTES;

// Bytes that a record of `length` data bytes takes in an update partition, padding included.
uint64_t FlashRecordPaddedBytes(uint64_t length);

// Writes a record at the partition's current position, its data read from the source
// descriptor, in blocks (fsync after each whole one; progress(bytes of data written) after each
// block). room is what the partition has left from the position: the record must fit in it, and
// its padding stops at the partition's end. True when the whole record was read and written.
bool WriteFlashRecordBlocks(int partition, int source, uint32_t length, const char* tag,
                            uint64_t room, const std::function<void(uint64_t)>& progress);

#endif
