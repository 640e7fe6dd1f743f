// The copy-machine tables: slot entries, value placement, slot blocks and the closing of a
// port's program. Every field is read and written through the little-endian helpers.
#include "PnCopyMachine.h"

#include <algorithm>
#include <cstring>

#include "QTXBinConfig.h"
#include "nyDebug.h"

namespace
{
// Byte offset of the first slot entry; byte 0 of the table holds the entry count, byte 1 the port
// and bytes 2 and 3 the destination position in bytes.
constexpr uint32_t kSlotEntries = 4;
// Each entry: byte 0 the slot (0 marks a free entry), bytes 1 and 2 the lowest and highest
// registered byte offset, byte 3 the count of listed special values, at 4, 6, 8 and 10 the block's
// value length, data position, status position and total length, at 12 a bitmap of 4-byte units,
// and from 20 eight cells of id and bit position.
constexpr uint32_t kSlotEntrySize = 52;
// Count of single bits that CpmPlaceValue has packed behind the destination position.
constexpr uint32_t kDigitalBits = 3332;
constexpr uint32_t kWordCount = 3334;
constexpr uint32_t kProgram = 3336;
// Append refuses a 4096th word, so the index behind the counted words stays free for the end word
// CpmClose writes.
constexpr uint32_t kMaxProgramWords = 4095; // the final 0 word lies behind them
// Eight cells of 4 bytes fill offsets 20 to 51, the end of the 52-byte entry.
constexpr uint32_t kSpecialCells = 8;

// Looked up by usId through PnFindSpecialValue; the first row with an id wins.
const PnSpecialValue kSpecialValues[] = {
    {0x0000, 1, 0x18, 0x480},  {0x0400, 0, 0x17, 0x880},    {0x1007, 4, 0x820, 0x440},
    {0x1008, 8, 0x880, 0x440}, {0x1000, 8, 0x10F7C0, 0x20}, {0x1001, 4, 0x8, 0x500},
    {0x1002, 4, 0x18, 0x410},  {0x1003, 4, 0x28, 0x410},    {0x1004, 4, 0x38, 0x410},
    {0x1005, 4, 0x58, 0x410},  {0x1006, 4, 0x68, 0x410},    {0x1009, 4, 0x88, 0x410},
};

uint8_t* SlotEntry(uint8_t* table, uint32_t i)
{
    // No bounds check: each caller limits i by table[0] and PN_CPM_SLOTS.
    return table + kSlotEntries + i * kSlotEntrySize;
}

// The entry of a slot, or null.
uint8_t* FindSlot(uint8_t* table, uint32_t slot)
{
    // The scan is bounded by PN_CPM_SLOTS as well as by the stored count; called with slot 0 it
    // finds the first free entry.
    for (uint32_t i = 0; i < table[0] && i < PN_CPM_SLOTS; ++i)
        if (SlotEntry(table, i)[0] == slot)
            return SlotEntry(table, i);
    return nullptr;
}

// The entry of a slot, made when it is missing: a free one is reused, else one is appended.
uint8_t* FindOrMakeSlot(uint8_t* table, uint8_t slot)
{
    if (uint8_t* e = FindSlot(table, slot))
        return e;
    uint8_t* e = FindSlot(table, 0);
    if (e == nullptr)
    {
        if (table[0] >= PN_CPM_SLOTS)
            return nullptr;
        e = SlotEntry(table, table[0]++);
    }
    // Low bound 255 and high bound 0 mark an empty range: the first CpmRegisterSlotRange replaces
    // both, and until then CpmPlaceValue refuses the slot, CpmGenerateSlotBlocks gives it length 0
    // and CpmWriteSlotLengths skips it.
    std::memset(e, 0, kSlotEntrySize);
    e[0] = slot;
    e[1] = 255;
    return e;
}

bool Append(uint8_t* table, uint32_t word)
{
    // The word goes at index count and the count then grows by one; at 4095 words it refuses.
    const uint16_t count = CpmWordCount(table);
    if (count >= kMaxProgramWords)
        return false;
    CpmSetWord(table, count, word);
    QtxBinPutU16(table + kWordCount, static_cast<uint16_t>(count + 1));
    return true;
}

// Room for an instruction that puts `bytes` bytes behind the destination position.
int MakeRoom(const uint8_t* table, uint32_t bytes)
{
    // Both limits are checked before anything is written, so a refused value leaves the table as
    // it was.
    if (CpmDestination(table) + bytes > PN_CPM_DESTINATION_SIZE)
        return PN_ERR_CPM_FULL;
    if (CpmWordCount(table) > kMaxProgramWords - 1)
        return PN_ERR_RECORDS_FULL;
    return 0;
}

// Appends an instruction whose value takes `bytes` bytes at the destination position.
int AppendValue(uint8_t* table, uint32_t word, uint32_t bytes, int32_t* position)
{
    const int room = MakeRoom(table, bytes);
    if (room != 0)
        return room;
    // The value's bit position is the destination before the advance; e.g. destination 20 and 4
    // bytes give position 160 and leave the destination at 24. Append's result is not needed,
    // since MakeRoom has checked the count.
    const uint16_t destination = CpmDestination(table);
    Append(table, word);
    *position = static_cast<int32_t>(destination) * 8;
    QtxBinPutU16(table + 2, static_cast<uint16_t>(destination + bytes));
    return 0;
}

// Top nibble 2, the size less one in bits 24 to 26, the area in bits 20 to 22, the byte address in
// the low 20 bits. Example: address 0x123, 4 bytes and area 0 give 0x23000123.
uint32_t MemoryWord(uint32_t byteAddress, uint32_t bytes, uint32_t area)
{
    return 0x20000000u | ((bytes - 1) & 7u) << 24 | (area & 7u) << 20 | (byteAddress & 0xFFFFFu);
}
} // namespace

const PnSpecialValue* PnFindSpecialValue(uint16_t id)
{
    for (const PnSpecialValue& row : kSpecialValues)
        if (row.usId == id)
            return &row;
    return nullptr;
}

void CpmReset(uint8_t* table, uint8_t port)
{
    // Clears only the head, PN_CPM_HEAD_SIZE bytes, and stores the port in byte 1.
    std::memset(table, 0, PN_CPM_HEAD_SIZE);
    table[1] = port;
}

uint8_t CpmPort(const uint8_t* table)
{
    return table[1];
}

uint16_t CpmWordCount(const uint8_t* table)
{
    return QtxBinGetU16(table + kWordCount);
}

uint32_t CpmWord(const uint8_t* table, uint32_t index)
{
    // An index outside the program reads as 0, and CpmSetWord ignores it.
    return index < PN_CPM_PROGRAM_WORDS ? QtxBinGetU32(table + kProgram + 4 * index) : 0;
}

void CpmSetWord(uint8_t* table, uint32_t index, uint32_t word)
{
    if (index < PN_CPM_PROGRAM_WORDS)
        QtxBinPutU32(table + kProgram + 4 * index, word);
}

uint16_t CpmDestination(const uint8_t* table)
{
    return QtxBinGetU16(table + 2);
}

// The entry's bounds widen to cover bytes offset to offset + length - 1, and every 4-byte unit
// they touch gets its bit. Example: offset 10 and length 6 on a new entry give bounds 10 and 15
// and set bits 2 and 3 of byte 12. A zero length makes no entry, and a range past byte 255 is
// refused.
int CpmRegisterSlotRange(uint8_t* table, uint8_t slot, uint32_t offset, uint32_t length)
{
    if (length == 0)
        return 0;
    if (offset + length > 256)
        return PN_ERR_OUTSIDE_SLOT_RANGE;
    uint8_t* e = FindOrMakeSlot(table, slot);
    if (e == nullptr)
        return PN_ERR_SLOT_TABLE_FULL;
    const uint32_t last = offset + length - 1;
    e[1] = static_cast<uint8_t>(std::min<uint32_t>(e[1], offset));
    e[2] = static_cast<uint8_t>(std::max<uint32_t>(e[2], last));
    for (uint32_t unit = offset / 4; unit <= last / 4; ++unit)
        e[12 + unit / 8] |= static_cast<uint8_t>(1u << (unit % 8));
    return 0;
}

// Only rows flagged for the slot block are listed; others return 0 unchanged. An id already listed
// is not added twice, and a new cell's position stays 0 until CpmGenerateSlotBlocks fills it.
int CpmRegisterSpecialValue(uint8_t* table, uint16_t id, uint32_t slot)
{
    const PnSpecialValue* row = PnFindSpecialValue(id);
    if (row == nullptr)
        return PN_ERR_UNKNOWN_SPECIAL;
    if ((row->ulFlags & PN_SPECIAL_IN_SLOT_BLOCK) == 0)
        return 0;
    if (slot < 1 || slot > 32)
        return PN_ERR_SLOT_NUMBER;
    uint8_t* e = FindOrMakeSlot(table, static_cast<uint8_t>(slot));
    if (e == nullptr)
        return PN_ERR_NO_SLOT_ENTRY;
    for (uint32_t i = 0; i < e[3] && i < kSpecialCells; ++i)
        if (QtxBinGetU16(e + 20 + 4 * i) == id)
            return 0;
    if (e[3] >= kSpecialCells)
        return PN_ERR_TOO_MANY_SPECIALS;
    QtxBinPutU16(e + 20 + 4 * e[3], id);
    QtxBinPutU16(e + 22 + 4 * e[3], 0);
    ++e[3];
    return 0;
}

int CpmPlaceValue(uint8_t* table, const uint8_t* entry, uint32_t widthBits, int32_t* position)
{
    // Bits 4 and 5 of entry[3] pick how the position is found: 0 a place inside a slot block, 1 an
    // address copied by a new memory word or packed as a single bit, 2 a special value, 3 an
    // error.
    const uint32_t kind = (entry[3] >> 4) & 3u;
    switch (kind)
    {
    case 0:
    {
        // The result rests on the entry's data position, which CpmGenerateSlotBlocks writes.
        const uint8_t* e = FindSlot(table, entry[4]);
        if (entry[4] == 0 || e == nullptr)
            return PN_ERR_NO_SLOT_ENTRY;
        const uint32_t offset = QtxBinGetU16(entry + 6);
        const uint32_t first = offset / 8;
        // A width of 0 counts as one bit. Example: offset 100 bits and width 8 cover bytes 12 and
        // 13; with bounds 10 and 15 and data position 100 the position is (100 + 12 - 10) * 8 + 4
        // = 820.
        const uint32_t last = (offset + std::max<uint32_t>(widthBits, 1) - 1) / 8;
        if (e[1] > e[2] || first < e[1] || last > e[2])
            return PN_ERR_OUTSIDE_SLOT_RANGE;
        *position = static_cast<int32_t>((QtxBinGetU16(e + 6) + first - e[1]) * 8 + offset % 8);
        return 0;
    }
    case 1:
    {
        const uint32_t address = QtxBinGetU32(entry + 4);
        const uint32_t byteAddress = address / 8;
        // Whole bytes go through AppendValue; widths above 64 bits are cut to 8 bytes, and the
        // area is the part of the byte address above its low 20 bits.
        if (widthBits >= 8)
        {
            // Each value takes its whole size in the destination, 64-bit values included.
            const uint32_t bytes = std::min<uint32_t>(widthBits / 8, 8);
            return AppendValue(table, MemoryWord(byteAddress, bytes, byteAddress >> 20), bytes,
                               position);
        }
        // Single bits are packed one after another behind the destination without moving it; the
        // check keeps the byte of the next bit inside the destination area. Example: destination
        // 40 with 10 bits packed gives position 330.
        const uint16_t digital = QtxBinGetU16(table + kDigitalBits);
        const uint16_t destination = CpmDestination(table);
        if (destination + (digital + 1u) / 8 > PN_CPM_DESTINATION_SIZE)
            return PN_ERR_CPM_FULL;
        // Bits 24 to 26 carry the bit within its byte, bits 20 to 22 the area and the low 20 bits
        // the byte address.
        if (!Append(table, 0x28000000u | (address & 7u) << 24 | ((byteAddress >> 20) & 7u) << 20 |
                               (byteAddress & 0xFFFFFu)))
            return PN_ERR_RECORDS_FULL;
        *position = static_cast<int32_t>(destination) * 8 + digital;
        QtxBinPutU16(table + kDigitalBits, static_cast<uint16_t>(digital + 1));
        return 0;
    }
    case 2:
    {
        const PnSpecialValue* row = PnFindSpecialValue(QtxBinGetU16(entry + 6));
        if (row == nullptr)
            return PN_ERR_UNKNOWN_SPECIAL;
        // Rows flagged bits-only take exactly one bit; the others take whole bytes unless flagged
        // for part bytes.
        if ((row->ulFlags & PN_SPECIAL_BITS_ONLY) != 0
                ? widthBits != 1
                : (widthBits % 8 != 0 && (row->ulFlags & PN_SPECIAL_PART_BYTES) == 0))
            return PN_ERR_WIDTH;
        // Status-word rows lie at a bit offset from the slot's status position, slot-block rows in
        // the cell CpmGenerateSlotBlocks filled; both need a slot from 1 to 32 that has an entry.
        if ((row->ulFlags & (PN_SPECIAL_IN_SLOT_BLOCK | PN_SPECIAL_IN_STATUS_WORD)) != 0)
        {
            if (entry[4] < 1 || entry[4] > 32)
                return PN_ERR_SLOT_NUMBER;
            const uint8_t* e = FindSlot(table, entry[4]);
            if (e == nullptr)
                return PN_ERR_NO_SLOT_ENTRY;
            if ((row->ulFlags & PN_SPECIAL_IN_STATUS_WORD) != 0)
            {
                *position = static_cast<int32_t>(QtxBinGetU16(e + 8) * 8 + row->ulAddress);
                return 0;
            }
            for (uint32_t i = 0; i < e[3] && i < kSpecialCells; ++i)
                if (QtxBinGetU16(e + 20 + 4 * i) == row->usId)
                {
                    *position = QtxBinGetU16(e + 22 + 4 * i);
                    return 0;
                }
            return PN_ERR_SPECIAL_NOT_LISTED;
        }
        // A word with top nibble 5 carries the low 16 bits of the row's address and the size less
        // one.
        if ((row->ulFlags & PN_SPECIAL_FROM_SOURCE) != 0)
            return AppendValue(
                table, 0x50000000u | ((row->ucSize - 1u) & 7u) << 24 | (row->ulAddress & 0xFFFFu),
                row->ucSize, position);
        // An end-position row takes no room; the marker stands in its place.
        if ((row->ulFlags & PN_SPECIAL_END_POSITION) != 0)
        {
            *position = PN_CPM_END_MARKER;
            return 0;
        }
        // Every other row becomes a memory word: its address is given in bits, and its area comes
        // from the low bits of its flags.
        return AppendValue(table, MemoryWord(row->ulAddress / 8, row->ucSize, row->ulFlags & 0xF),
                           row->ucSize, position);
    }
    default:
        return PN_ERR_SOURCE_KIND;
    }
}

// Orders entries by slot with free entries (slot 0, ranked as 256) last, and stable_sort keeps
// equal slots in their order; the copy is needed because entries are moved in place. Example:
// slots 5, 0, 2 become 2, 5, 0.
void CpmSort(uint8_t* table)
{
    const uint32_t count = std::min<uint32_t>(table[0], PN_CPM_SLOTS);
    uint8_t copy[PN_CPM_SLOTS * kSlotEntrySize];
    std::memcpy(copy, SlotEntry(table, 0), count * kSlotEntrySize);
    uint32_t order[PN_CPM_SLOTS];
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order, order + count,
                     [&copy](uint32_t a, uint32_t b)
                     {
                         const uint32_t sa = copy[a * kSlotEntrySize];
                         const uint32_t sb = copy[b * kSlotEntrySize];
                         return (sa == 0 ? 256 : sa) < (sb == 0 ? 256 : sb);
                     });
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(SlotEntry(table, i), copy + order[i] * kSlotEntrySize, kSlotEntrySize);
}

// Lays out one block per used entry at the destination: the status position 4 bytes in, the
// registered bytes lo..hi from 8 bytes in, then each listed slot-block special value. It appends
// the words that fill the block and stores the positions in the entry for CpmPlaceValue.
int CpmGenerateSlotBlocks(uint8_t* table)
{
    for (uint32_t i = 0; i < table[0] && i < PN_CPM_SLOTS; ++i)
    {
        uint8_t* e = SlotEntry(table, i);
        const uint32_t slot = e[0];
        if (slot == 0)
            continue;
        const uint32_t lo = e[1];
        const uint32_t hi = e[2];
        const uint32_t length = hi >= lo ? hi - lo + 1 : 0;
        const uint32_t listed = std::min<uint32_t>(e[3], kSpecialCells);
        // Six fixed words, one per started 8 bytes of data and one per listed cell, all counted
        // before any is appended, so a block that does not fit is not begun; blocks already laid
        // out stay. Example: length 19 and two cells need 3 + 2 + 6 = 11 words.
        const uint32_t words = length / 8 + (length % 8 != 0 ? 1 : 0) + listed + 6;
        const uint32_t room = kMaxProgramWords - CpmWordCount(table);
        uint32_t blockBytes = 8 + length;
        for (uint32_t c = 0; c < listed; ++c)
        {
            const PnSpecialValue* row = PnFindSpecialValue(QtxBinGetU16(e + 20 + 4 * c));
            if (row != nullptr && (row->ulFlags & PN_SPECIAL_IN_SLOT_BLOCK) != 0)
                blockBytes += row->ucSize;
        }
        const uint32_t p = CpmDestination(table);
        if (room < words || p + blockBytes > PN_CPM_DESTINATION_SIZE)
            return PN_ERR_CPM_FULL;

        Append(table, 0x10000000u | 'S');
        // Two decimal digits of the slot: slot 12 gives '1' and '2'.
        Append(table, 0x10000000u | ('0' + slot / 10 % 10));
        Append(table, 0x10000000u | ('0' + slot % 10));
        Append(table, 0x10000000u | (length & 0xFF));
        // Example: slot 3 gives 0x10040 + 4096 = 0x11040.
        const uint32_t record = 0x10040u + 2048u * (slot - 1);
        Append(table, 0x43000000u | record);
        Append(table, 0x23000000u | record);
        const uint32_t statusPosition = p + 4;
        const uint32_t dataPosition = p + 8;
        uint32_t offset = lo;
        uint32_t rest = length;
        // Full 8-byte words first, then one word with the size less one for the remainder.
        // Example: lo 10 and length 19 give words for offsets 10 and 18 and the 3-byte word
        // 0x32000000 | 26.
        for (; rest >= 8; rest -= 8, offset += 8)
            Append(table, 0x37000000u | offset);
        if (rest > 0)
            Append(table, 0x30000000u | (rest - 1) << 24 | offset);
        uint32_t done = length;
        // Special values follow the data in cell order, and each cell records its bit position:
        // data position 108, 19 data bytes and a first cell give (108 + 19) * 8 = 1016.
        for (uint32_t c = 0; c < listed; ++c)
        {
            const PnSpecialValue* row = PnFindSpecialValue(QtxBinGetU16(e + 20 + 4 * c));
            if (row == nullptr || (row->ulFlags & PN_SPECIAL_IN_SLOT_BLOCK) == 0)
            {
                nyDebugSavePrintf(NYDEBUG_LEVEL_INFO, "NoSlotOutOpcode");
                continue;
            }
            QtxBinPutU16(e + 22 + 4 * c, static_cast<uint16_t>((dataPosition + done) * 8));
            done += row->ucSize;
            Append(table, 0x60000000u | ((row->ucSize - 1u) & 7u) << 24 |
                              ((row->ulAddress / 8) & 0xFFFFFu));
        }
        // The entry keeps the value length, both positions and the block length 8 + done, and the
        // destination moves past the block.
        QtxBinPutU16(e + 4, static_cast<uint16_t>(done));
        QtxBinPutU16(e + 6, static_cast<uint16_t>(dataPosition));
        QtxBinPutU16(e + 8, static_cast<uint16_t>(statusPosition));
        QtxBinPutU16(e + 10, static_cast<uint16_t>(8 + done));
        QtxBinPutU16(table + 2, static_cast<uint16_t>(p + 8 + done));
    }
    return 0;
}

int CpmClose(uint8_t* table, int32_t* endBits)
{
    // The slot-diagnosis row is appended as a source word, and its bit position is what endBits
    // receives.
    const PnSpecialValue* row = PnFindSpecialValue(PN_SPECIAL_SLOT_DIAGNOSIS);
    const int result = AppendValue(
        table, 0x50000000u | ((row->ucSize - 1u) & 7u) << 24 | (row->ulAddress & 0xFFFFu),
        row->ucSize, endBits);
    if (result != 0)
        return result;
    // The end word lies behind the counted words.
    CpmSetWord(table, CpmWordCount(table), 0);
    return 0;
}

// Clears bytes 256 to 511 of imageHalf and, for each slot from 1 to 32 with a range, writes the
// highest registered offset plus one as a 4-byte value at 4 * (64 + slot), bytes 260 to 387.
// Example: slot 2 with bounds 10 and 15 puts 16 at byte 264.
void CpmWriteSlotLengths(const uint8_t* table, uint8_t* imageHalf)
{
    std::memset(imageHalf + 256, 0, 256);
    for (uint32_t i = 0; i < table[0] && i < PN_CPM_SLOTS; ++i)
    {
        const uint8_t* e = table + kSlotEntries + i * kSlotEntrySize;
        if (e[0] >= 1 && e[0] <= 32 && e[1] <= e[2])
            QtxBinPutU32(imageHalf + 4 * (64u + e[0]), e[2] + 1u);
    }
}
