// The configuration record kept against cuts: what the reader takes from every state a
// partition can be found in, and stores cut short after every byte they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "KoveSimDevice.h"
#include "KoveTestSupport.h"
#include "QTXFlashRecord.h"

using namespace kovetest;

namespace
{
std::string Word(uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

uint32_t Check(const std::string& data)
{
    return FlashRecordCheck("KCFG", reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<uint32_t>(data.size()));
}

// The record at the start: head, data and (when asked) the check.
std::string Start(const std::string& data, bool checked, uint32_t length)
{
    return std::string("KCFG\0\0\0\0", 8) + Word(length) + data +
           (checked ? Word(Check(data)) : "");
}

std::string Start(const std::string& data, bool checked)
{
    return Start(data, checked, static_cast<uint32_t>(data.size()));
}

// The copy of data at the end of a partition image.
void PutCopy(std::string& image, const std::string& data, uint32_t length, uint32_t check)
{
    const std::string copy = data + "KCFGCOPY" + Word(length) + Word(check);
    image.replace(image.size() - copy.size(), copy.size(), copy);
}

void PutCopy(std::string& image, const std::string& data)
{
    PutCopy(image, data, static_cast<uint32_t>(data.size()), Check(data));
}

std::string Text(size_t size, char seed)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (seed + i * 7 + i / 13) % 26);
    return text;
}

struct SFound
{
    EStoredFlashRecord eFound;
    std::string sData;
};

SFound ReadPartition(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<unsigned char> data;
    const EStoredFlashRecord found = ReadStoredFlashRecord(fd, "KCFG", 2, 0x4FFFF, data);
    close(fd);
    return {found, std::string(data.begin(), data.end())};
}

void WriteImage(const std::string& path, const std::string& image)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
}

const char* Name(EStoredFlashRecord found)
{
    switch (found)
    {
    case EStoredFlashRecord::None:
        return "None";
    case EStoredFlashRecord::Whole:
        return "Whole";
    case EStoredFlashRecord::Copy:
        return "Copy";
    case EStoredFlashRecord::Unchecked:
        return "Unchecked";
    case EStoredFlashRecord::BadLength:
        return "BadLength";
    case EStoredFlashRecord::ShortRead:
        return "ShortRead";
    case EStoredFlashRecord::Cleared:
        return "Cleared";
    }
    return "?";
}
} // namespace

TEST(QTXFlashRecord, CheckIsZlibsCrc32OfHeadAndData)
{
    EXPECT_EQ(FlashRecordCheck("KCFG", nullptr, 0), 0x5cd9b356u);
    EXPECT_EQ(FlashRecordCheck("KCFG", reinterpret_cast<const unsigned char*>("abc"), 3),
              0x5c1a9e0au);
}

TEST(QTXFlashRecord, ReaderTakesTheWholeRecordTheCopyOrWhatTheStartHolds)
{
    const size_t room = 4096;
    const std::string erased(room, '\xFF');
    const std::string oldData = Text(700, 1);
    const std::string newData = Text(900, 2);
    // The start while the new record is written over the old one, cut after 500 bytes.
    const std::string cut = Start(newData, true).substr(0, 500) + Start(oldData, true).substr(500);
    std::string marker(16, '\xFF');
    marker += std::string("Factory-Default\0", 16);
    // A record that fills the partition, with no room for its check, its data ending in what
    // reads as a whole copy's tail.
    const std::string inner = Text(100, 5);
    const std::string full = Text(room - 12 - inner.size() - 16, 6) + inner + "KCFGCOPY" +
                             Word(static_cast<uint32_t>(inner.size())) + Word(Check(inner));

    const struct
    {
        const char* what;
        std::string start;
        std::string copy; // data of a whole copy at the end; empty: none
        EStoredFlashRecord found;
        std::string data;
    } cases[] = {
        {"erased", "", "", EStoredFlashRecord::None, ""},
        {"whole at the start", Start(newData, true), "", EStoredFlashRecord::Whole, newData},
        {"whole at the start, an older copy behind", Start(newData, true), oldData,
         EStoredFlashRecord::Whole, newData},
        {"cut at the start, its whole copy", cut, newData, EStoredFlashRecord::Copy, newData},
        {"cut in the length word, its whole copy",
         Start(newData, true).substr(0, 9) + Start(oldData, true).substr(9), newData,
         EStoredFlashRecord::Copy, newData},
        {"cut in the length word over erased flash, its whole copy",
         Start(newData, true).substr(0, 9), newData, EStoredFlashRecord::Copy, newData},
        {"cut at the start, no copy", cut, "", EStoredFlashRecord::Unchecked,
         (cut + erased).substr(12, newData.size())},
        // A store without room for a copy clears both records' data and the check first.
        {"cut at the start over cleared data, no copy",
         Start(newData, true).substr(0, 500) + std::string(newData.size() - 500 + 16, '\0'), "",
         EStoredFlashRecord::Cleared, newData.substr(0, 500 - 12)},
        // A record of an earlier version, without a check.
        {"earlier form", Start(oldData, false), "", EStoredFlashRecord::Unchecked, oldData},
        {"filling the partition, a copy's tail within its data", Start(full, false), "",
         EStoredFlashRecord::Unchecked, full},
        {"earlier form ending in zeros", Start(oldData + std::string(3, '\0'), false), "",
         EStoredFlashRecord::Unchecked, oldData + std::string(3, '\0')},
        {"earlier form, length out of bounds", Start(oldData, false, 0x50000), "",
         EStoredFlashRecord::BadLength, ""},
        {"earlier form, longer than the partition", Start(oldData, false, 0x4FFFF), "",
         EStoredFlashRecord::ShortRead, ""},
        // The factory-default marker over the start: no copy brings a configuration back.
        {"factory-default marker, a whole copy behind", marker, newData, EStoredFlashRecord::None,
         ""},
    };
    CTempDir dir;
    const std::string path = dir.Path() + "/part";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string image = erased;
        image.replace(0, c.start.size(), c.start);
        if (!c.copy.empty())
            PutCopy(image, c.copy);
        WriteImage(path, image);
        const SFound found = ReadPartition(path);
        EXPECT_STREQ(Name(found.eFound), Name(c.found));
        EXPECT_EQ(found.sData, c.data);
    }

    // A copy that is damaged, or whose length is out of bounds, is not taken.
    std::string image = erased;
    image.replace(0, cut.size(), cut);
    PutCopy(image, newData);
    image[room - 16 - 3] ^= 1;
    WriteImage(path, image);
    EXPECT_STREQ(Name(ReadPartition(path).eFound), "Unchecked");
    image = erased;
    image.replace(0, cut.size(), cut);
    PutCopy(image, "x", 1, Check("x"));
    WriteImage(path, image);
    EXPECT_STREQ(Name(ReadPartition(path).eFound), "Unchecked");
}

TEST(QTXFlashRecord, StoreKeepsTheStartInTheEarlierFormAndSpendsTheCopy)
{
    CTempDir dir;
    const std::string path = dir.Path() + "/part";
    const std::string data = Text(1000, 3);
    WriteImage(path, std::string(4096, '\xFF'));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(StoreFlashRecord(fd, "KCFG", data), 0);
    close(fd);
    std::string image = ReadFile(path);
    ASSERT_EQ(image.size(), 4096u);
    EXPECT_EQ(image.substr(0, 12 + data.size() + 4), Start(data, true));
    // The copy stays behind, its tail made stale.
    EXPECT_EQ(image.substr(4096 - 16 - data.size(), data.size()), data);
    EXPECT_EQ(image.substr(4096 - 16), std::string(16, '\0'));

    // A record as large as the partition allows has room neither for a copy nor for its check.
    const std::string large = Text(4096 - 12, 4);
    fd = open(path.c_str(), O_RDWR);
    EXPECT_EQ(StoreFlashRecord(fd, "KCFG", large), 0);
    EXPECT_EQ(StoreFlashRecord(fd, "KCFG", large + "x"), ENOSPC);
    close(fd);
    EXPECT_EQ(ReadFile(path), Start(large, false));
    EXPECT_STREQ(Name(ReadPartition(path).eFound), "Unchecked");
}

// Stores killed after every byte they write, on a small data partition of a simulated device:
// the reader finds the old record or the new one, whole. Where the partition cannot hold a copy
// beside both, a cut record gives the part of the new data written before the cut.
class QTXFlashRecordCut : public testing::Test
{
protected:
    // The platform layer of this process (and of the children it forks) works on the device.
    void SetUp() override
    {
        setenv("KOVE_SIM", tDevice.Dir().c_str(), 1);
        PlatReloadSimulation();
        PlatClose(PlatOpen("/dev/mtd_data", O_RDONLY));
    }
    void TearDown() override
    {
        unsetenv("KOVE_SIM");
        PlatReloadSimulation();
    }

    std::string Partition() const { return tDevice.Path("/dev/mtd_data"); }

    // Stores data in a child process killed after `bytes` bytes written; true when it was.
    bool StoreCut(const std::string& data, int64_t bytes)
    {
        return Cut(bytes, [&](int fd) { return StoreFlashRecord(fd, "KCFG", data); });
    }

    // Settles what the partition holds, as the start-up run does, in a child process killed
    // after `bytes` bytes written; true when it was.
    bool SettleCut(int64_t bytes)
    {
        return Cut(bytes,
                   [](int fd)
                   {
                       std::vector<unsigned char> data;
                       const EStoredFlashRecord found =
                           ReadStoredFlashRecord(fd, "KCFG", 2, 0x4FFFF, data);
                       return SettleStoredFlashRecord(fd, "KCFG", found, data);
                   });
    }

    // Runs write on the partition in a child process killed after `bytes` bytes written; true
    // when it was.
    bool Cut(int64_t bytes, const std::function<int(int)>& write)
    {
        // (The marker file is written directly: the device is set up already.)
        const std::string cutFile = SimFlashCutPath(tDevice.Dir(), "data");
        EXPECT_EQ(SimWriteFileAtomic(cutFile, std::to_string(bytes) + "\n"), 0);
        const pid_t child = fork();
        if (child == 0)
        {
            const int fd = PlatOpen("/dev/mtd_data", O_RDWR);
            const int error = fd < 0 ? EIO : write(fd);
            _exit(error == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        unlink(cutFile.c_str());
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Cuts a store of newData at every byte from the partition image `before`, which holds
    // oldData; partial: a cut may leave the new record cut short with no copy. Where sweeps run
    // as a sample, odd shifts the sample's cuts by half a step, so that the sweeps of a test
    // between them meet bytes of both halves.
    void Sweep(const std::string& before, const std::string& oldData, const std::string& newData,
               bool partial, bool odd = false)
    {
        // Every byte where sweeps run whole; else every tenth, and for a long record about 30
        // cuts over it (a cut is a process, which takes a second under an emulator on a busy
        // machine), from the first byte or, with odd, from half a step on.
        const int64_t step =
            kovetest::RunsWholeSweeps()
                ? 1
                : 2 * std::max<int64_t>(5, static_cast<int64_t>(newData.size()) / 30);
        int cuts = 0;
        for (int64_t bytes = odd && step > 1 ? step / 2 : 0;; bytes += step)
        {
            SCOPED_TRACE(bytes);
            WriteImage(Partition(), before);
            const bool killed = StoreCut(newData, bytes);
            const SFound found = ReadPartition(Partition());
            if (!killed)
            {
                EXPECT_EQ(found.sData, newData);
                EXPECT_STREQ(Name(found.eFound), "Whole");
                break;
            }
            ++cuts;
            if (found.sData == oldData || found.sData == newData)
                continue;
            ASSERT_TRUE(partial) << Name(found.eFound) << " " << found.sData.size();
            // Without a copy both records' data is cleared before the start is written over: a
            // cut leaves the beginning of the new data, the cleared rest left out, or the old
            // data with its beginning cleared. (A cut in the length word leaves a length of
            // neither, over cleared data.)
            if (found.sData.compare(0, std::string::npos, newData, 0, found.sData.size()) == 0)
            {
                EXPECT_STREQ(Name(found.eFound), "Cleared");
            }
            else
            {
                EXPECT_STREQ(Name(found.eFound), "Unchecked");
                EXPECT_EQ(found.sData.size(), oldData.size());
                EXPECT_EQ(found.sData[0], '\0');
            }
        }
        EXPECT_GT(cuts * step, static_cast<int64_t>(newData.size()));
    }

    CSimDevice tDevice;
};

TEST_F(QTXFlashRecordCut, EveryCutLeavesTheOldOrTheNewRecord)
{
    const size_t room = 512;
    const std::string erased(room, '\xFF');
    const std::string oldData = Text(40, 5);
    const std::string newData = Text(56, 6);
    std::string image = erased;
    image.replace(0, 12 + oldData.size() + 4, Start(oldData, true));
    {
        SCOPED_TRACE("over a whole record");
        Sweep(image, oldData, newData, false);
    }
    {
        // A store cut short left the old data in its copy only: it goes to the start again
        // before the copy is written over.
        SCOPED_TRACE("over a cut record and its copy");
        const std::string cut =
            Start(oldData, true).substr(0, 30) + Text(room, 7).substr(30, room - 30);
        image = erased;
        image.replace(0, cut.size(), cut);
        PutCopy(image, oldData);
        Sweep(image, oldData, newData, false, true);
    }
    {
        // The marker of factory defaults stands for "nothing stored": a cut gives that or the
        // new record.
        SCOPED_TRACE("over the factory-default marker");
        image = erased;
        image.replace(0, 32, std::string(16, '\xFF') + std::string("Factory-Default\0", 16));
        PutCopy(image, oldData);
        Sweep(image, "", newData, false, true);
    }
    {
        // The new record reaches into its copy, which the start then writes over: a cut leaves
        // the new record's beginning at the start and its rest in the copy.
        SCOPED_TRACE("a new record that reaches into its copy");
        image = erased;
        image.replace(0, 12 + oldData.size() + 4, Start(oldData, true));
        Sweep(image, oldData, Text(300, 9), false);
        image = erased;
        Sweep(image, "", Text(470, 9), false, true);
    }
    {
        SCOPED_TRACE("on a partition too small for a copy");
        const std::string large = Text(400, 8);
        image = erased;
        image.replace(0, 12 + oldData.size() + 4, Start(oldData, true));
        Sweep(image, oldData, large, true);
    }
}

// A store cut short while it wrote the start leaves the new record in its copy (or in the start
// and the copy together). The start-up run puts it back at the start and marks the copy stale;
// that write killed after every byte still leaves the new record, and once it is done a record
// that an earlier version writes at the start without a check is the one read.
TEST_F(QTXFlashRecordCut, ARecordTakenFromItsCopyGoesBackToTheStart)
{
    const size_t room = 512;
    const std::string oldData = Text(40, 5);
    const std::string later = Text(50, 3);
    const struct
    {
        const char* what;
        std::string newData;
        int64_t cut; // bytes of the store written before its cut
    } cases[] = {
        // The copy (data and tail), then the record at the start up to the cut.
        {"cut in the data of the start", Text(56, 6), 56 + 16 + 30},
        {"cut in the check of the start", Text(56, 6), 56 + 16 + 12 + 56 + 2},
        {"cut where the start has written over the copy's beginning", Text(300, 9),
         300 + 16 + 12 + 300 - 40},
        {"cut in the check, over the copy", Text(300, 9), 300 + 16 + 12 + 300 + 1},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n)
    {
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        std::string image(room, '\xFF');
        image.replace(0, 12 + oldData.size() + 4, Start(oldData, true));
        WriteImage(Partition(), image);
        ASSERT_TRUE(StoreCut(c.newData, c.cut));
        const std::string cut = ReadFile(Partition());
        ASSERT_STREQ(Name(ReadPartition(Partition()).eFound), "Copy");
        ASSERT_EQ(ReadPartition(Partition()).sData, c.newData);
        // Every byte where sweeps run whole, else every tenth. The settling write is the same
        // for the two cases of one new record: the second of them takes the bytes between, so
        // that the two still meet every fifth.
        const bool whole = kovetest::RunsWholeSweeps();
        for (int64_t bytes = whole || n % 2 == 0 ? 0 : 5;; bytes += whole ? 1 : 10)
        {
            SCOPED_TRACE(bytes);
            WriteImage(Partition(), cut);
            const bool killed = SettleCut(bytes);
            const SFound found = ReadPartition(Partition());
            ASSERT_EQ(found.sData, c.newData) << Name(found.eFound);
            if (killed)
                continue;
            EXPECT_STREQ(Name(found.eFound), "Whole");
            EXPECT_EQ(ReadFile(Partition()).substr(room - 16), std::string(16, '\0'));
            break;
        }
        // Settled, the partition gets a record in the earlier form over the start.
        std::fstream(Partition(), std::ios::binary | std::ios::in | std::ios::out)
            << Start(later, false);
        const SFound found = ReadPartition(Partition());
        EXPECT_STREQ(Name(found.eFound), "Unchecked");
        EXPECT_EQ(found.sData, later);
    }

    // A store whose start was written whole but whose copy was not marked stale: the copy is
    // marked stale, the start left as it is.
    std::string image(room, '\xFF');
    const std::string data = Text(56, 6);
    image.replace(0, 12 + data.size() + 4, Start(data, true));
    PutCopy(image, data);
    WriteImage(Partition(), image);
    EXPECT_FALSE(SettleCut(1000));
    image.replace(room - 16, 16, std::string(16, '\0'));
    EXPECT_EQ(ReadFile(Partition()), image);
}
