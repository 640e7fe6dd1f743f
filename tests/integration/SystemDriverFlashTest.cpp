// The hub's configuration in flash, seen from outside: systemdriver on a simulated device stores
// the configuration directory as the record "KCFG" of "/dev/mtd_data", and its start-up run at
// the device's boot restores it; on hardware family 2 that run restores the compatibility list
// from "/dev/mtd_update".
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeModuleDriver.h"
#include "KoveTestSupport.h"
#include "RequestClient.h"
#include "TarImage.h"

using namespace kovetest;

namespace
{
const std::string kHead = "<?xml version=\"1.0\"?>\n";
const std::string kConfig = "/Applications/tmp/Driver/Configuration/";

void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Writes bytes at the start of a partition file, keeping its size.
void WriteAtStart(const std::string& path, const std::string& data)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Record(const char* tag, const std::string& data, uint32_t length)
{
    std::string head(tag, 4);
    head.append(4, '\0');
    for (int i = 0; i < 4; ++i)
        head += static_cast<char>((length >> (8 * i)) & 0xFF);
    return head + data;
}

std::string Record(const char* tag, const std::string& data)
{
    return Record(tag, data, static_cast<uint32_t>(data.size()));
}

// The bytes that wait in connections to the port on 127.0.0.1 that its server has not read yet
// (queued ones too).
uint64_t QueuedBytes(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[16];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    uint64_t bytes = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address == local && queues.find(':') != std::string::npos)
            bytes += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return bytes;
}

// The contents of a file compressed with a tool ("gzip" or "zip").
std::string Packed(const CTempDir& work, const std::string& name, const std::string& data, bool zip)
{
    const std::string path = work.Path() + "/" + name;
    Write(path, data);
    if (zip)
        EXPECT_EQ(
            RunCommand({"/bin/sh", "-c",
                        "cd '" + work.Path() + "' && zip -q '" + name + ".zip' '" + name + "'"}),
            0);
    else
        EXPECT_EQ(RunCommand({"/usr/bin/env", "gzip", "-f", path}), 0);
    return ReadFile(path + (zip ? ".zip" : ".gz"));
}

class SystemDriverFlash : public testing::Test
{
protected:
    explicit SystemDriverFlash(const std::vector<std::string>& createArgs = {})
        : tDevice(createArgs)
    {
    }

    void StartHub()
    {
        pHub = std::make_unique<CTestProcess>(tDevice, "systemdriver");
        ASSERT_TRUE(pHub->WaitForPort(62000)) << pHub->Output();
    }

    // The device's boot: the start-up run, which restores the configuration and ends, then the
    // resident hub.
    void Boot()
    {
        std::string output;
        EXPECT_TRUE(RunHubStartup(tDevice, &output)) << output;
        StartHub();
    }

    void StopHub()
    {
        pHub->Signal(SIGTERM);
        pHub->WaitExit();
        pHub.reset();
    }

    CReply Request(const std::string& request)
    {
        return SendRequest(62000, request, tDevice.Dir() + "/reply.xml");
    }

    std::string Partition() const { return ReadFile(tDevice.Path("/dev/mtd_data")); }
    std::string Log() const
    {
        return ReadFile(tDevice.Path("/Applications/tmp/Driver/log/Slot62000_log.txt"));
    }

    CSimDevice tDevice;
    std::unique_ptr<CTestProcess> pHub;
};

TEST_F(SystemDriverFlash, StoredConfigurationComesBackIntoAnEmptyDirectory)
{
    // An erased partition restores nothing, and the hub starts all the same.
    StartHub();
    const std::string dir = tDevice.Path(kConfig);
    Write(dir + "Config_62001_Duf.xml", "<Module Name=\"Duf\"/>\n");
    Write(dir + "fo.cfg", "speed=2\n");
    Write(dir + "post.sh", "echo done\n");
    Write(dir + "notes.txt", "stays in RAM\n");
    // Names of 100 bytes and more go into the archive as long names, up to the longest a file
    // may have.
    const std::string longNames[] = {std::string(96, 'h') + ".xml", std::string(251, 'l') + ".cfg"};
    for (const std::string& name : longNames)
        Write(dir + name, name.substr(90));

    CReply reply = Request(kHead + "<StoreConfiguration/>");
    EXPECT_TRUE(reply.Has("Status=\"Done\"")) << reply.sText;
    EXPECT_EQ(Partition().substr(0, 8), std::string("KCFG\0\0\0\0", 8));
    EXPECT_FALSE(std::filesystem::exists(dir + "Config.tar.gz"));
    StopHub();

    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::remove(entry.path());
    Boot();
    EXPECT_EQ(ReadFile(dir + "Config_62001_Duf.xml"), "<Module Name=\"Duf\"/>\n");
    EXPECT_EQ(ReadFile(dir + "fo.cfg"), "speed=2\n");
    EXPECT_EQ(ReadFile(dir + "post.sh"), "echo done\n");
    for (const std::string& name : longNames)
        EXPECT_EQ(ReadFile(dir + name), name.substr(90)) << name.size();
    EXPECT_FALSE(std::filesystem::exists(dir + "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "Config.tar"));
    EXPECT_NE(Log().find("Configuration restored from flash"), std::string::npos) << Log();
}

// The configuration comes back from flash in the boot's start-up run only. The resident hub
// works with the files it finds, also with none: it never puts stored files back over what was
// removed while the device ran.
TEST_F(SystemDriverFlash, OnlyTheStartupRunRestores)
{
    CTempDir work;
    const std::string dir = tDevice.Path(kConfig);
    WriteAtStart(tDevice.Path("/dev/mtd_data"),
                 Record("KCFG", Packed(work, "Config.tar", TarImage({{"a.xml", "<A/>"}}), false)));
    StartHub();
    StopHub();
    EXPECT_FALSE(std::filesystem::exists(dir + "a.xml"));
    EXPECT_EQ(Log().find("Configuration restored from flash"), std::string::npos) << Log();

    std::string output;
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_EQ(ReadFile(dir + "a.xml"), "<A/>");
    EXPECT_NE(Log().find("Configuration restored from flash"), std::string::npos) << Log();
    EXPECT_FALSE(ReadFile(tDevice.Path("/tmp/DeviceName")).empty());
}

TEST_F(SystemDriverFlash, FailedStoresKeepTheOldRecord)
{
    StartHub();
    const std::string dir = tDevice.Path(kConfig);
    Write(dir + "small.xml", "<Small/>\n");
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    const std::string stored = Partition();

    // Data that does not compress makes an archive too large for the record.
    std::mt19937 random(7);
    std::string noise(400000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    Write(dir + "big.cfg", noise);
    CReply reply = Request(kHead + "<StoreConfiguration/>");
    EXPECT_TRUE(reply.Has("Status=\"ERROR\"")) << reply.sText;
    EXPECT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\"")) << reply.sText;
    EXPECT_EQ(Partition(), stored);
    EXPECT_FALSE(std::filesystem::exists(dir + "Config.tar.gz"));
    std::filesystem::remove(dir + "big.cfg");

    // A write that fails is a failed store.
    Write(dir + "other.xml", "<Other/>\n");
    tDevice.Tool("flash", {"data", "fail"});
    reply = Request(kHead + "<StoreConfiguration/>");
    EXPECT_TRUE(reply.Has("Status=\"ERROR\"")) << reply.sText;
    EXPECT_EQ(Partition(), stored);
    EXPECT_NE(Log().find("writing /dev/mtd_data failed"), std::string::npos) << Log();
}

TEST_F(SystemDriverFlash, RecordMemberThatLeavesTheDirectoryIsLeftOut)
{
    CTempDir work;
    const std::string archive =
        Packed(work, "Config.tar",
               TarImage({{"fine.xml", "<Fine/>"}, {"../../escape.sh", "echo out"}}), false);
    WriteAtStart(tDevice.Path("/dev/mtd_data"), Record("KCFG", archive));
    Boot();
    EXPECT_EQ(ReadFile(tDevice.Path(kConfig) + "fine.xml"), "<Fine/>");
    EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/Applications/tmp/escape.sh")));
    EXPECT_NE(Log().find("left out: member \"../../escape.sh\" would leave the configuration "
                         "directory"),
              std::string::npos)
        << Log();

    // A length outside the record's bounds restores nothing either.
    StopHub();
    WriteAtStart(tDevice.Path("/dev/mtd_data"), Record("KCFG", archive, 0x50000));
    Boot();
    EXPECT_NE(Log().find("ERROR: Can not restore configuration (#4)"), std::string::npos) << Log();
}

TEST_F(SystemDriverFlash, RestoreIsBoundedAndTakesNoSetIdBits)
{
    CTempDir work;
    const std::string dir = tDevice.Path(kConfig);
    const struct
    {
        const char* what;
        std::vector<CTarMember> members;
        bool restored;
        const char* log;
    } cases[] = {
        // About 17 KB in flash, more than 16 MiB unpacked.
        {"bomb",
         {{"a.xml", "<A/>"}, {"big.xml", std::string((16u << 20) + 1, ' ')}},
         false,
         "ERROR: Can not restore configuration (#0): the configuration archive uncompresses to "
         "more than 16777216 bytes"},
        {"set-ID bits",
         {{"run.sh", "echo run", '0', "", 04755}, {"a.xml", "<A/>", '0', "", 02644}},
         true,
         "Configuration restored from flash"},
        // pax form: the names of the extended headers are the ones tar unpacks to.
        {"pax",
         {{"PaxHeaders/r", PaxRecords({{"path", "run.sh"}, {"mtime", "1.5"}}), 'x'},
          {"header-run.sh", "echo run", '0', "", 04755},
          {"PaxHeaders/a", PaxRecords({{"path", "a.xml"}}), 'x'},
          {"header-a.xml", "<A/>", '0', "", 02644}},
         true,
         "Configuration restored from flash"},
        {"pax leaving the directory",
         {{"a.xml", "<A/>"},
          {"PaxHeaders/e", PaxRecords({{"path", "../../escape.sh"}}), 'x'},
          {"escape.sh", "echo out"},
          {"run.sh", "echo run", '0', "", 0755}},
         true,
         "left out: member \"../../escape.sh\" would leave the configuration directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string archive = Packed(work, "Config.tar", TarImage(c.members), false);
        ASSERT_LE(archive.size(), 0x4FFFFu);
        WriteAtStart(tDevice.Path("/dev/mtd_data"), Record("KCFG", archive));
        tDevice.PowerCycle();
        const size_t logged = Log().size();
        Boot();
        EXPECT_NE(Log().find(c.log, logged), std::string::npos) << Log();
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        StopHub();
        if (!c.restored)
        {
            // Nothing of the archive, and no work file, is left in the directory.
            EXPECT_EQ(names, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "run.sh"}));
        EXPECT_EQ(std::filesystem::status(dir + "run.sh").permissions(),
                  std::filesystem::perms(0755));
        EXPECT_EQ(std::filesystem::status(dir + "a.xml").permissions(),
                  std::filesystem::perms(0644));
    }
}

// Archives as GNU tar writes them, in every form an earlier store or a person with tar may have
// made: short names in ustar form, long names in GNU and pax form, and the whole directory with
// its own "./" entry. The archives name an owner that is not the hub's: the files come out as
// the hub's own all the same.
TEST_F(SystemDriverFlash, EveryFormOfTarComesBackAsTheHubsFiles)
{
    const std::string dir = tDevice.Path(kConfig);
    const std::vector<std::string> shortNames = {"Config_62001_Duf.xml", "post.sh"};
    std::vector<std::string> longNames = shortNames;
    for (size_t length : {100, 180, 255})
        longNames.push_back(std::string(length - 4, 'n') + ".xml");
    // Two names for each of two files (names of one length are one file), packed as tar packs
    // them unless told otherwise: the second name as a hard link member.
    const std::vector<std::string> linkedNames = {"Config_62001_Duf.xml", "Config_62001_Old.xml",
                                                  std::string(176, 'n') + ".xml",
                                                  std::string(176, 'm') + ".xml"};
    const struct
    {
        const char* what;
        std::vector<std::string> options;
        const std::vector<std::string>& names;
        bool wholeFolder; // "tar -C dir -czf x ."
        bool linked;      // names of one length are one file
    } cases[] = {
        {"ustar", {"--format=ustar"}, shortNames, false, false},
        {"GNU long names", {"--format=gnu"}, longNames, false, false},
        {"pax", {"--format=pax"}, longNames, false, false},
        {"the whole folder", {}, longNames, true, false},
        {"hard links, GNU", {"--format=gnu"}, linkedNames, false, true},
        {"hard links, pax", {"--format=pax"}, linkedNames, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTempDir work;
        const std::string source = work.Path() + "/source";
        std::filesystem::create_directories(source);
        std::map<size_t, std::string> first;
        for (const std::string& name : c.names)
        {
            if (c.linked && first.count(name.size()) != 0)
            {
                ASSERT_EQ(link((source + "/" + first[name.size()]).c_str(),
                               (source + "/" + name).c_str()),
                          0);
            }
            else
                Write(source + "/" + name, "<" + std::to_string(name.size()) + "/>");
            first.emplace(name.size(), name);
        }
        std::vector<std::string> command = {"/usr/bin/env", "tar"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        for (const char* option : {"--owner=4321", "--group=4321", "--numeric-owner", "-C"})
            command.push_back(option);
        command.push_back(source);
        command.push_back("-czf");
        command.push_back(work.Path() + "/Config.tar.gz");
        if (c.wholeFolder)
            command.push_back(".");
        else
            command.insert(command.end(), c.names.begin(), c.names.end());
        ASSERT_EQ(RunCommand(command), 0);
        WriteAtStart(tDevice.Path("/dev/mtd_data"),
                     Record("KCFG", ReadFile(work.Path() + "/Config.tar.gz")));
        tDevice.PowerCycle();

        std::string output;
        EXPECT_TRUE(RunHubStartup(tDevice, &output)) << output;
        std::vector<std::string> restored;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
        {
            restored.push_back(entry.path().filename().string());
            struct stat st;
            ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, geteuid()) << restored.back();
            EXPECT_EQ(ReadFile(entry.path()), "<" + std::to_string(restored.back().size()) + "/>");
        }
        std::sort(restored.begin(), restored.end());
        std::vector<std::string> expected = c.names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(restored, expected) << Log();
    }
}

// A record whose archive holds a member the restore cannot take (a symbolic link, as "tar c
// *.xml" packs it from a folder holding one; a folder; a sparse file; a name with a control
// character or the name of the restore's own folder), or whose archive was cut short: after a
// power cycle the start-up run restores the other files and names what it left out. A field the
// files' bytes do not depend on (a time, an owner), or a gzip trailer that does not match, costs
// no file.
TEST_F(SystemDriverFlash, ARecordWithAMemberItCannotTakeRestoresTheOthers)
{
    const std::string dir = tDevice.Path(kConfig);
    CTempDir work;
    const std::string source = work.Path() + "/source";
    std::filesystem::create_directories(source + "/sub.xml");
    Write(source + "/a.xml", "<A/>");
    Write(source + "/z.xml", "<Z/>");
    Write(source + "/sub.xml/inner.xml", "<Inner/>");
    ASSERT_EQ(symlink("a.xml", (source + "/link.xml").c_str()), 0);
    ASSERT_TRUE(WriteSparseFile(source + "/s.xml", 3));
    // The system's tar, given names of the folder as a shell gives "*.xml".
    const auto SystemTar =
        [&](const std::vector<std::string>& names, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> command = {"/usr/bin/env", "tar"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"-C", source, "-czf", work.Path() + "/Config.tar.gz"});
        command.insert(command.end(), names.begin(), names.end());
        EXPECT_EQ(RunCommand(command), 0);
        return ReadFile(work.Path() + "/Config.tar.gz");
    };
    // A member whose data does not compress, so that a cut of the stream falls inside it.
    std::mt19937 random(11);
    std::string noise(60000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string whole =
        Packed(work, "Config.tar",
               TarImage({{"a.xml", "<A/>"}, {"z.xml", "<Z/>"}, {"big.cfg", noise}}), false);
    const CTarMember a{"a.xml", "<A/>"};
    const CTarMember z{"z.xml", "<Z/>"};
    const auto Gzipped = [&](const std::vector<CTarMember>& members)
    { return Packed(work, "Config.tar", TarImage(members), false); };
    std::string flipped = Gzipped({a, z});
    flipped[flipped.size() - 8] ^= 0x40;
    const struct
    {
        const char* what;
        std::string archive;
        std::vector<const char*> log;
    } cases[] = {
        {"a symbolic link",
         SystemTar({"a.xml", "link.xml", "z.xml"}),
         {"left out: member \"link.xml\" is a link"}},
        {"a folder",
         SystemTar({"a.xml", "sub.xml", "z.xml"}),
         {"left out: member \"sub.xml/\" is a folder",
          "left out: member \"sub.xml/inner.xml\" would leave the configuration directory"}},
        {"a control character",
         Packed(work, "Config.tar",
                TarImage({{"a.xml", "<A/>"}, {"b\x01.xml", "<B/>"}, {"z.xml", "<Z/>"}}), false),
         {"left out: member name \"b?.xml\" holds a control character"}},
        {"a record cut short",
         whole.substr(0, whole.size() / 2),
         {"left out: the configuration archive is cut short",
          "left out: member \"big.cfg\" is cut short"}},
        {"a sparse file, pax",
         SystemTar({"a.xml", "s.xml", "z.xml"}, {"-S", "--format=pax"}),
         {"left out: member \"s.xml\" is a sparse file"}},
        {"the name of the restore's folder",
         Gzipped({a, {".Restore", "<R/>"}, z}),
         {"left out: member \".Restore\" has the name of the folder the restore unpacks into"}},
        // What the system's tar refuses: a header's time, a pax owner.
        {"a time that is no number",
         Packed(work, "Config.tar", WithHeaderField(TarImage({a, z}), 0, 136, "yesterday!!"),
                false),
         {}},
        {"a pax owner that is no number",
         Gzipped({{"h", PaxRecords({{"uid", "root"}, {"mtime", "now"}}), 'x'}, a, z}),
         {}},
        {"a flipped byte in the gzip trailer",
         flipped,
         {"left out: the configuration archive does not match the check in its gzip trailer"}},
        {"bytes after the gzip stream",
         Gzipped({a, z}) + "junk",
         {"left out: the configuration archive is followed by other data (4 bytes)"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteAtStart(tDevice.Path("/dev/mtd_data"), Record("KCFG", c.archive));
        tDevice.PowerCycle();
        const size_t logged = Log().size();
        std::string output;
        EXPECT_TRUE(RunHubStartup(tDevice, &output)) << output;
        std::vector<std::string> restored;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            restored.push_back(entry.path().filename().string());
        std::sort(restored.begin(), restored.end());
        EXPECT_EQ(restored, (std::vector<std::string>{"a.xml", "z.xml"})) << Log();
        EXPECT_EQ(ReadFile(dir + "a.xml"), "<A/>");
        EXPECT_EQ(ReadFile(dir + "z.xml"), "<Z/>");
        const std::string log = Log().substr(logged);
        for (const char* line : c.log)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_NE(log.find("Configuration restored from flash"), std::string::npos) << log;
    }
}

// The store takes a symbolic link to a stored file as that file, under the link's name. Every
// other entry with a name of the configuration that it leaves out (a link out of the directory,
// a folder, a pipe, a name with a control character) is named in the log, and the store is done.
TEST_F(SystemDriverFlash, StoredLinksComeBackAsFilesAndLinksOutAreNamed)
{
    StartHub();
    const std::string dir = tDevice.Path(kConfig);
    Write(dir + "a.xml", "<A/>");
    Write(dir + "../outside.xml", "<Outside/>");
    ASSERT_EQ(symlink("a.xml", (dir + "link.xml").c_str()), 0);
    ASSERT_EQ(symlink("../outside.xml", (dir + "out.xml").c_str()), 0);
    std::filesystem::create_directories(dir + "x.xml");
    ASSERT_EQ(mkfifo((dir + "p.cfg").c_str(), 0644), 0);
    Write(dir + "b\x01.sh", "echo b");
    CReply reply = Request(kHead + "<StoreConfiguration/>");
    EXPECT_TRUE(reply.Has("Status=\"Done\"")) << reply.sText;
    for (const char* line :
         {"left out link \"out.xml\" leads out of the configuration directory",
          "left out folder \"x.xml\" is not a file", "left out pipe \"p.cfg\" is not a file",
          "left out file \"b?.sh\" has a name with a control character"})
        EXPECT_NE(Log().find(std::string("ERROR: Configuration store ") + line), std::string::npos)
            << line << "\n"
            << Log();
    StopHub();

    tDevice.PowerCycle();
    std::string output;
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    std::vector<std::string> restored;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        restored.push_back(entry.path().filename().string());
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ(restored, (std::vector<std::string>{"a.xml", "link.xml"}));
    EXPECT_EQ(ReadFile(dir + "a.xml"), "<A/>");
    EXPECT_EQ(ReadFile(dir + "link.xml"), "<A/>");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "link.xml")));
}

// A restore that cannot put every file in place puts none there: a file of the archive whose
// place a folder takes keeps the others from replacing what is there.
TEST_F(SystemDriverFlash, ARestoreThatCannotFinishLeavesTheDirectoryAsItWas)
{
    CTempDir work;
    const std::string dir = tDevice.Path(kConfig);
    const std::string archive =
        Packed(work, "Config.tar",
               TarImage({{"a.xml", "<New/>"}, {"m.xml", "<M/>"}, {"z.xml", "<Z/>"}}), false);
    WriteAtStart(tDevice.Path("/dev/mtd_data"), Record("KCFG", archive));
    std::filesystem::create_directories(dir + "z.xml");
    Write(dir + "a.xml", "<Old/>");
    // A start-up run restores whatever the directory holds, and ends.
    CTestProcess hub(tDevice, "systemdriver", {"-Startup=" + tDevice.Path("/name")});
    const int status = hub.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hub.Output();
    EXPECT_EQ(ReadFile(dir + "a.xml"), "<Old/>");
    EXPECT_FALSE(std::filesystem::exists(dir + "m.xml"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "z.xml"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "z.xml"}));
    EXPECT_NE(Log().find("ERROR: Can not restore configuration (#0): \"z.xml\" is a folder in the "
                         "configuration directory"),
              std::string::npos)
        << Log();
}

// The configuration folder lies in RAM (24 MiB here). A restore needs no more room in it than
// the set took when it was stored: a file of 7 MB with a second name and a symbolic link to it
// comes back after a power cycle as three names of one file. A set that the folder cannot take
// whole (stored where it had more room) gives back the rest, the log names what was left out,
// and stores are taken.
TEST_F(SystemDriverFlash, ARestoreNeedsNoMoreRoomThanTheSetTook)
{
    const std::string dir = tDevice.Path(kConfig);
    std::filesystem::create_directories(dir);
    auto folder = std::make_unique<CSmallFileSystem>(dir, 24u << 20);
    if (!folder->Usable())
        GTEST_SKIP() << folder->Why();
    const auto Text = [](char c, size_t bytes = 7000000)
    { return "<Big>" + std::string(bytes, c) + "</Big>\n"; };
    const auto Store = [this]
    {
        StartHub();
        const CReply reply = Request(kHead + "<StoreConfiguration/>");
        EXPECT_TRUE(reply.Has("Status=\"Done\"")) << reply.sText << Log();
        StopHub();
    };
    const auto Names = [&dir]
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    Write(dir + "a.xml", Text('a'));
    ASSERT_EQ(link((dir + "a.xml").c_str(), (dir + "b.xml").c_str()), 0);
    ASSERT_EQ(symlink("a.xml", (dir + "c.xml").c_str()), 0);
    Write(dir + "d.cfg", "d=1\n");
    Store();

    tDevice.PowerCycle();
    ASSERT_TRUE(std::filesystem::is_empty(dir));
    std::string output;
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.xml", "b.xml", "c.xml", "d.cfg"})) << Log();
    EXPECT_EQ(std::filesystem::hard_link_count(dir + "a.xml"), 3u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "c.xml")));
    EXPECT_TRUE(ReadFile(dir + "c.xml") == Text('a'));
    EXPECT_EQ(ReadFile(dir + "d.cfg"), "d=1\n");
    EXPECT_EQ(Log().find("ERROR: Can not restore"), std::string::npos) << Log();
    Store();

    // Files of 4 MB and 7 MB stored where the folder is on disk; the folder of the next boot
    // takes 10 MiB. (A store writes the archive beside the files: 4 MB stay free for it.)
    folder.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::remove(entry.path());
    Write(dir + "big1.xml", Text('p', 4000000));
    Write(dir + "big2.xml", Text('q'));
    Write(dir + "small.xml", "<Small/>");
    Store();
    folder = std::make_unique<CSmallFileSystem>(dir, 10u << 20);
    ASSERT_TRUE(folder->Usable()) << folder->Why();
    tDevice.PowerCycle();
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_EQ(Names(), (std::vector<std::string>{"big1.xml", "small.xml"})) << Log();
    EXPECT_TRUE(ReadFile(dir + "big1.xml") == Text('p', 4000000));
    for (const char* line :
         {"ERROR: Can not restore configuration, left out: member \"big2.xml\" (7000012 bytes): "
          "the configuration directory has no room for it",
          "ERROR: The configuration directory has no room for \"big2.xml\" of the configuration "
          "record; the next store writes the record without them"})
        EXPECT_NE(Log().find(line), std::string::npos) << line << "\n" << Log();
    Write(dir + "small.xml", "<Changed/>");
    Store();
    tDevice.PowerCycle();
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_EQ(ReadFile(dir + "small.xml"), "<Changed/>");

    // A start-up run again in the same boot, with files of this boot taking the room: what it
    // cannot take may fit at the next start, so this boot takes no store over the record; the
    // power cycle ends that.
    Write(dir + "this-boot.bin", std::string(5000000, 't'));
    const std::string stored = Partition();
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_NE(Log().find("which holds files of this boot, has no room for \"big1.xml\""),
              std::string::npos)
        << Log();
    StartHub();
    EXPECT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Name=\"CanNotStoreConfiguration\""));
    StopHub();
    EXPECT_EQ(Partition(), stored);
    tDevice.PowerCycle();
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    EXPECT_EQ(Names(), (std::vector<std::string>{"big1.xml", "small.xml"})) << Log();
    Store();
}

// Files of text that compresses about 4 to 3, as tar and gzip pack them.
std::map<std::string, std::string> ConfigurationSet(unsigned seed, size_t files, size_t bytes)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    std::map<std::string, std::string> set;
    for (size_t i = 0; i < files; ++i)
    {
        std::string text = "<Config Seed=\"" + std::to_string(seed) + "\">";
        for (size_t j = 0; j < bytes; ++j)
            text += kAlphabet[random() % 64];
        set["Config_" + std::to_string(62001 + i) + ".xml"] = text + "</Config>\n";
    }
    return set;
}

// Stores cut short in the middle of the flash write, as by a power cut: the simulated partition
// kills the hub after a count of bytes. The boot after it (configuration directory emptied)
// brings back the old files or the new ones, all of them.
class SystemDriverFlashCut : public SystemDriverFlash
{
protected:
    explicit SystemDriverFlashCut(const std::vector<std::string>& createArgs = {})
        : SystemDriverFlash(createArgs)
    {
    }

    // The files of a set, each time with the same time stamps: each store of them makes the
    // same archive, so that the cuts land where the test means them to.
    void PutFiles(const std::map<std::string, std::string>& set)
    {
        EmptyDirectory();
        for (const auto& file : set)
        {
            const std::string path = tDevice.Path(kConfig) + file.first;
            Write(path, file.second);
            const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }

    void EmptyDirectory()
    {
        for (const auto& entry : std::filesystem::directory_iterator(tDevice.Path(kConfig)))
            std::filesystem::remove_all(entry.path());
    }

    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(tDevice.Path(kConfig)))
            files[entry.path().filename().string()] = ReadFile(entry.path());
        return files;
    }

    void SetPartition(const std::string& image)
    {
        std::ofstream(tDevice.Path("/dev/mtd_data"), std::ios::binary | std::ios::trunc) << image;
    }

    // A store by a hub that the partition kills after `bytes` bytes; true when it was killed.
    bool StoreCut(uint64_t bytes)
    {
        StartHub();
        tDevice.Tool("flash", {"data", "cut", std::to_string(bytes)});
        const CReply reply = Request(kHead + "<StoreConfiguration/>");
        tDevice.Tool("flash", {"data", "ok"});
        if (reply.Has("Status=\"Done\""))
        {
            StopHub();
            return false;
        }
        // No answer: the connection ended with the hub.
        const int status = pHub->WaitExit();
        pHub.reset();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << reply.sText;
        return true;
    }

    // From the partition image `before`, a store of the set cut after `bytes` bytes, then the
    // power cycle: booted gets the files the start-up run brings back.
    void CutStoreAndBoot(const std::string& before, const std::map<std::string, std::string>& set,
                         uint64_t bytes, std::map<std::string, std::string>& booted)
    {
        SetPartition(before);
        PutFiles(set);
        ASSERT_TRUE(StoreCut(bytes));
        booted = PowerCycle();
    }

    // The data length in the head of the record at the partition's start.
    static uint64_t RecordLength(const std::string& partition)
    {
        uint64_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(partition.at(8 + i));
        return length;
    }

    // The power cycle after it: the device's programs end and its RAM is lost, then the boot's
    // start-up run restores from flash; the files it brings back.
    std::map<std::string, std::string> PowerCycle()
    {
        tDevice.PowerCycle();
        std::string output;
        EXPECT_TRUE(RunHubStartup(tDevice, &output)) << output;
        return Files();
    }
};

TEST_F(SystemDriverFlashCut, EveryCutOfAStoreBootsWithTheOldOrTheNewFiles)
{
    std::map<std::string, std::string> added = ConfigurationSet(2, 14, 9000);
    added["added.cfg"] = "speed=4\n";
    const struct
    {
        const char* what;
        std::map<std::string, std::string> oldSet;
        std::map<std::string, std::string> newSet;
        bool reaching; // the new record reaches into its own copy
    } cases[] = {
        // Fourteen files that make a record of about 100 KB each time: the 320 KB partition
        // holds the old record, the new one and the copy of the new one.
        {"100 KB over 100 KB", ConfigurationSet(1, 14, 9000), added, false},
        // The copy fits beside the old record; the new record, written over the start, reaches
        // into it.
        {"200 KB over 100 KB", ConfigurationSet(1, 14, 9000), ConfigurationSet(7, 14, 19000), true},
        {"319 KB over 3 KB", ConfigurationSet(8, 1, 4000), ConfigurationSet(9, 14, 30300), true},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n)
    {
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        SetPartition(std::string(Partition().size(), '\xFF'));
        StartHub();
        PutFiles(c.oldSet);
        ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
        PutFiles(c.newSet);
        ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
        StopHub();
        const std::string stored = Partition();
        const uint64_t length = RecordLength(stored);

        PutFiles(c.oldSet);
        StartHub();
        ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
        StopHub();
        const std::string before = Partition();
        const uint64_t room = before.size();
        ASSERT_LE(RecordLength(before) + 16 + length + 16, room);
        ASSERT_EQ(12 + length + 4 > room - 16 - length, c.reaching) << length;

        // The store writes the copy (data and a 16-byte tail), the record (12-byte head, data,
        // 4-byte check), then makes the copy's tail stale: cuts spread over all of it, and at
        // the edges of each part (and where the record reaches the copy).
        const uint64_t copy = length + 16;
        const uint64_t record = copy + 12 + length + 4;
        std::vector<uint64_t> edges = {0,         1,          copy - 1,   copy,       copy + 4,
                                       copy + 11, copy + 12,  record - 5, record - 4, record - 1,
                                       record,    record + 8, record + 15};
        if (c.reaching)
            for (const uint64_t past : {0, 1, 5000})
                edges.push_back(copy + (room - copy) + past);
        // Where sweeps run as a sample, each case takes every other edge, the cases in turn the
        // even and the odd ones, so that together they still meet every edge.
        std::vector<uint64_t> cuts;
        for (size_t i = 0; i < edges.size(); ++i)
            if (RunsWholeSweeps() || (i + n) % 2 == 0)
                cuts.push_back(edges[i]);
        // Between the edges: every sixteenth of the write where sweeps run whole; elsewhere two,
        // the cases in turn taking the first and the second half of every fourth.
        for (uint64_t k = RunsWholeSweeps() ? 1 : 1 + 4 * (n % 2); k < 16;
             k += RunsWholeSweeps() ? 1 : 8)
            cuts.push_back(k * (record + 16) / 16);
        std::sort(cuts.begin(), cuts.end());
        int oldOnes = 0;
        int newOnes = 0;
        for (const uint64_t bytes : cuts)
        {
            SCOPED_TRACE(bytes);
            std::map<std::string, std::string> booted;
            ASSERT_NO_FATAL_FAILURE(CutStoreAndBoot(before, c.newSet, bytes, booted));
            if (booted == c.oldSet)
                ++oldOnes;
            else if (booted == c.newSet)
                ++newOnes;
            else
                ADD_FAILURE() << booted.size() << " files restored\n" << Log();
        }
        EXPECT_GT(oldOnes, 0);
        EXPECT_GT(newOnes, 0);

        // A store that the cut does not reach is whole.
        SetPartition(before);
        PutFiles(c.newSet);
        EXPECT_FALSE(StoreCut(record + 17));
        EXPECT_EQ(PowerCycle(), c.newSet);
    }
}

// A store cut short while it wrote the record at the start leaves its copy whole. Wherever the
// hub starts next, the boot's start-up run (which restores the copy) or the resident hub started
// again in the same boot, it puts the copy back at the start and makes it stale. That write cut
// at any point still boots with the new files; once it is done, a record that an earlier updater
// writes at the start in the plain form is the one the next boot restores.
TEST_F(SystemDriverFlashCut, ACopyGoesBackToTheStartWhereverTheHubStartsAndGivesWayToALaterRecord)
{
    const std::map<std::string, std::string> oldSet = ConfigurationSet(3, 4, 2000);
    const std::map<std::string, std::string> newSet = ConfigurationSet(4, 4, 2000);
    const std::map<std::string, std::string> plainSet = ConfigurationSet(10, 3, 500);
    PutFiles(oldSet);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    PutFiles(newSet);
    // Cut in the record, after its copy (of about the old record's length).
    ASSERT_TRUE(StoreCut(RecordLength(Partition()) + 16 + 100));
    const std::string cut = Partition();
    // The new record's length, in the copy's tail (as in a head: the third word).
    const uint64_t length = RecordLength(cut.substr(cut.size() - 16));
    // An update archive carrying an earlier updater stores the configuration as it did.
    CTempDir work;
    std::vector<CTarMember> members;
    for (const auto& file : plainSet)
        members.push_back({file.first, file.second});
    const std::string plain = Record("KCFG", Packed(work, "Config.tar", TarImage(members), false));

    // The hub writes the record (head, data, check), then the copy's tail: cuts in each part and
    // at their edges for the start-up run; the resident hub settles in the same way, a sample.
    const struct
    {
        const char* what;
        bool startup; // the boot's start-up run; else the resident hub, in the same boot
        std::vector<uint64_t> cuts;
        std::vector<uint64_t> sample; // where sweeps run as a sample: one cut in each part
    } starts[] = {
        {"the start-up run",
         true,
         {0, 1, 11, 12, length / 2, length + 11, length + 15, length + 16, length + 20, length + 31,
          length + 32, length + 33},
         {1, length / 2, length + 15, length + 32, length + 33}},
        {"the resident hub",
         false,
         {1, length / 2, length + 16, length + 31, length + 33},
         {1, length + 16, length + 33}},
    };
    for (const auto& start : starts)
    {
        SCOPED_TRACE(start.what);
        // The hub's start; true when it came to its end (the resident hub then serves, and is
        // killed).
        const auto Start = [&]
        {
            std::string output;
            if (start.startup)
            {
                tDevice.PowerCycle();
                return RunHubStartup(tDevice, &output);
            }
            CTestProcess hub(tDevice, "systemdriver");
            if (!hub.WaitForPort(62000))
                return false;
            hub.Signal(SIGKILL);
            hub.WaitExit();
            return true;
        };
        for (const uint64_t bytes : RunsWholeSweeps() ? start.cuts : start.sample)
        {
            SCOPED_TRACE(bytes);
            SetPartition(cut);
            tDevice.Tool("flash", {"data", "cut", std::to_string(bytes)});
            const bool ended = Start();
            tDevice.Tool("flash", {"data", "ok"});
            EXPECT_EQ(ended, bytes > length + 32);
            if (ended)
            {
                EXPECT_NE(Log().find("The copy of the configuration record is back at the start"),
                          std::string::npos)
                    << Log();
            }
            EXPECT_EQ(PowerCycle(), newSet) << Log();
        }

        // Settled by this start alone, the copy gives way.
        SetPartition(cut);
        ASSERT_TRUE(Start());
        WriteAtStart(tDevice.Path("/dev/mtd_data"), plain);
        EXPECT_EQ(PowerCycle(), plainSet) << Log();
    }
}

// The start-up run ends before its restore (killed, or crashed), and the boot goes on: a driver
// that finds no file of its own writes its first one and has the hub store the configuration, as
// the routing driver does in static fiber-optic mode. The hub does not write the record that
// this boot did not restore over with it: the stored files come back at the next boot. The
// start-up run killed at points that grow with the delay lands before or after its restore.
TEST_F(SystemDriverFlashCut, NoStoreOverARecordThisBootDidNotRestore)
{
    const std::map<std::string, std::string> set = ConfigurationSet(11, 60, 200);
    const std::string first = "Config_62001_Duf.xml";
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string stored = Partition();

    int refused = 0;
    for (int delayMs = -1; delayMs < 24; ++delayMs)
    {
        if (!InSweepSample(static_cast<size_t>(delayMs + 1), 25))
            continue;
        SCOPED_TRACE(delayMs);
        SetPartition(stored);
        tDevice.PowerCycle();
        if (delayMs >= 0)
        {
            // (The delay spreads the kill points; nothing waits for it.)
            CTestProcess startup(tDevice, "systemdriver", {"-Startup=/tmp/DeviceName"});
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            startup.Signal(SIGKILL);
            startup.WaitExit();
        }
        // -1: the start-up run did not come as far as its start.
        StartHub();
        const bool restored = Files() == set;
        Write(tDevice.Path(kConfig) + first, "<Module Name=\"Duf\"/>\n");
        const size_t logged = Log().size();
        const CReply reply = Request(kHead + "<StoreConfiguration/>");
        StopHub();
        if (reply.Has("Status=\"Done\""))
        {
            EXPECT_TRUE(restored) << Log().substr(logged);
        }
        else
        {
            ++refused;
            EXPECT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\"")) << reply.sText;
            // The line says where the start-up run ended: before its restore, or in it.
            const std::string log = Log().substr(logged);
            EXPECT_NE(log.find("was not restored in this boot"), std::string::npos) << log;
            const bool before =
                log.find("(the start-up run ended before its restore)") != std::string::npos;
            const bool during =
                log.find("(the start-up run ended during its restore)") != std::string::npos;
            EXPECT_TRUE(delayMs < 0 ? before : before != during) << log;
            EXPECT_EQ(Partition(), stored);
        }
        const std::map<std::string, std::string> booted = PowerCycle();
        for (const auto& file : set)
            EXPECT_EQ(booted.count(file.first) ? booted.at(file.first) : "", file.second)
                << file.first;
    }
    EXPECT_GT(refused, 0);

    // A partition with nothing to restore takes stores all the same: the factory-default marker
    // over the start.
    WriteAtStart(tDevice.Path("/dev/mtd_data"),
                 std::string(16, '\xFF') + std::string("Factory-Default", 16));
    tDevice.PowerCycle();
    StartHub();
    EXPECT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\"")) << Log();
}

// A restore that fails for a cause of the device (here the configuration folder cannot take the
// archive) leaves the record for the next start: no store of this boot writes it over with the
// few files the drivers wrote since.
TEST_F(SystemDriverFlashCut, ARestoreThatFailsOnTheDeviceLeavesTheRecordForTheNextStart)
{
    const std::map<std::string, std::string> set = ConfigurationSet(12, 20, 200);
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string stored = Partition();

    tDevice.PowerCycle();
    const std::string folder = tDevice.Path(kConfig);
    std::filesystem::remove_all(folder);
    Write(folder.substr(0, folder.size() - 1), "not a folder");
    std::string output;
    RunHubStartup(tDevice, &output);
    std::filesystem::remove(folder.substr(0, folder.size() - 1));
    std::filesystem::create_directories(folder);
    StartHub();
    Write(folder + "Config_62001_Duf.xml", "<Module Name=\"Duf\"/>\n");
    const CReply reply = Request(kHead + "<StoreConfiguration/>");
    StopHub();
    EXPECT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\"")) << reply.sText << Log();
    // The line says that the restore ran and failed on the device.
    EXPECT_NE(Log().find("was not restored in this boot (the start-up run's restore failed for a "
                         "cause of the device: the partition or the configuration folder could "
                         "not be read or written, or the folder, holding files of this boot, had "
                         "no room for the stored ones); it is kept for the next start"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Partition(), stored);
    EXPECT_EQ(PowerCycle(), set);
}

// A record too large for a copy beside the old one is written over the old one, after both
// records' data was cleared: a cut loses the old files and the new files from the cut on, and
// the start-up run brings back the new files that are whole before the cut, each exactly as
// stored, and nothing else.
TEST_F(SystemDriverFlashCut, ACutOfARecordTooLargeForACopyRestoresTheWholeFilesBeforeIt)
{
    const std::map<std::string, std::string> oldSet = ConfigurationSet(5, 14, 18000);
    const std::map<std::string, std::string> newSet = ConfigurationSet(6, 14, 18000);
    StartHub();
    PutFiles(oldSet);
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string before = Partition();
    const uint64_t length = RecordLength(before);
    ASSERT_GT(2 * length + 48, before.size());

    // The store clears about one record's length, then writes the record: cuts in the clearing,
    // in the record's head, data and check, and between. Where sweeps run as a sample: one in
    // each part, the record's last byte, and two between.
    const uint64_t record = length + 16;
    std::vector<uint64_t> cuts = {length / 2, record + 11, 2 * record - 30, 2 * record - 1};
    if (RunsWholeSweeps())
        for (const uint64_t bytes : {record + 4, 2 * record - 4})
            cuts.push_back(bytes);
    for (int k = 1; k < 8; k += RunsWholeSweeps() ? 1 : 4)
        cuts.push_back(record + k * record / 8);
    size_t most = 0;
    for (const uint64_t bytes : cuts)
    {
        SCOPED_TRACE(bytes);
        std::map<std::string, std::string> booted;
        ASSERT_NO_FATAL_FAILURE(CutStoreAndBoot(before, newSet, bytes, booted));
        for (const auto& file : booted)
        {
            ASSERT_TRUE(newSet.count(file.first)) << file.first;
            EXPECT_EQ(file.second, newSet.at(file.first)) << file.first;
        }
        EXPECT_LE(booted.size() * 13000, bytes > record ? bytes - record : 0)
            << "more files than were written";
        most = std::max(most, booted.size());
    }
    // Cut in its last bytes, the record gives back all of the files or all but the last.
    EXPECT_GE(most, newSet.size() - 1) << Log();
    EXPECT_NE(Log().find("was cut short: restoring what it holds before the cut"),
              std::string::npos);
}

// A store cut short while it wrote the record leaves its copy whole; the factory-default marker
// over the start of the partition still means factory defaults, copy or not.
TEST_F(SystemDriverFlashCut, FactoryDefaultsAfterACutStoreRestoreNothing)
{
    const std::map<std::string, std::string> set = ConfigurationSet(3, 4, 2000);
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string stored = Partition();
    const uint64_t length = RecordLength(stored);
    PutFiles(ConfigurationSet(4, 4, 2000));
    // Cut in the record, after its copy.
    ASSERT_TRUE(StoreCut(length + 16 + 100));
    EXPECT_EQ(PowerCycle(), ConfigurationSet(4, 4, 2000));
    EXPECT_NE(Log().find("was cut short: restoring its copy"), std::string::npos) << Log();

    // A device set up anew with the button held asks for factory defaults at its start; its
    // flash stays.
    tDevice.Tool("create", {"--factory-button", "on"});
    EXPECT_EQ(PowerCycle(), (std::map<std::string, std::string>{}));
    tDevice.Tool("create", {"--factory-button", "off"});
    EXPECT_EQ(PowerCycle(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(Partition().substr(0, 32),
              std::string(16, '\xFF') + std::string("Factory-Default", 16));
}

// A device-wide reset is kept only once it is stored. In a boot whose start-up run did not
// restore the record a store would be refused, and so is the reset, before anything changes; a
// reset whose store fails (the flash write fails) puts the folder back. Either way every file of
// the folder, one that lives only there too, is as it was, and the flash holds the record of
// before. After a proper boot the reset is done.
TEST_F(SystemDriverFlashCut, AResetThatIsNotStoredLeavesTheFolderAsItWas)
{
    const std::map<std::string, std::string> set = ConfigurationSet(13, 3, 200);
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string stored = Partition();
    const std::string dir = tDevice.Path(kConfig);
    const std::string aside = dir.substr(0, dir.size() - 1) + ".before-factory-default";

    for (const bool restored : {false, true})
    {
        SCOPED_TRACE(restored ? "the flash write fails" : "a boot that did not restore");
        tDevice.PowerCycle();
        std::filesystem::create_directories(dir);
        if (restored)
        {
            std::string output;
            ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
        }
        else
            Write(dir + "Config_62001_Duf.xml", "<Module Name=\"Duf\"/>\n");
        Write(dir + "notes.txt", "only here\n");
        const std::map<std::string, std::string> before = Files();
        StartHub();
        if (restored)
            tDevice.Tool("flash", {"data", "fail"});
        const CReply reply = Request(kHead + "<FactorySettings/>");
        tDevice.Tool("flash", {"data", "ok"});
        StopHub();
        EXPECT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\"")) << reply.sText << Log();
        EXPECT_EQ(Files(), before) << Log();
        EXPECT_FALSE(std::filesystem::exists(aside));
        EXPECT_EQ(Partition(), stored);
    }

    tDevice.PowerCycle();
    std::string output;
    ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
    ASSERT_EQ(Files(), set);
    StartHub();
    const CReply reply = Request(kHead + "<FactorySettings/>");
    StopHub();
    EXPECT_FALSE(reply.Has("<Errors")) << reply.sText << Log();
    for (const auto& file : set)
        EXPECT_FALSE(std::filesystem::exists(dir + file.first)) << file.first;
    EXPECT_NE(Partition(), stored);
    EXPECT_EQ(PowerCycle().count(set.begin()->first), 0u);
}

// A reset whose hub is killed before the reset is stored (here in the write of its record, before
// its copy is whole) is not kept: the hub that starts next, in the same boot, puts the folder
// back, so that a later store keeps the user's files and a power cycle brings them back.
TEST_F(SystemDriverFlashCut, AResetCutOffBeforeItIsStoredIsPutBackWhereTheHubStarts)
{
    const std::map<std::string, std::string> set = ConfigurationSet(5, 3, 200);
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string dir = tDevice.Path(kConfig);
    const std::string aside = dir.substr(0, dir.size() - 1) + ".before-factory-default";
    ASSERT_EQ(PowerCycle(), set);
    Write(dir + "notes.xml", "only here\n");
    const std::map<std::string, std::string> before = Files();

    StartHub();
    tDevice.Tool("flash", {"data", "cut", "1"});
    const CReply reply = Request(kHead + "<FactorySettings/>");
    tDevice.Tool("flash", {"data", "ok"});
    const int status = pHub->WaitExit();
    pHub.reset();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << reply.sText;

    StartHub();
    EXPECT_EQ(Files(), before) << Log();
    EXPECT_FALSE(std::filesystem::exists(aside));
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    EXPECT_EQ(PowerCycle(), before);
}

// A device-wide reset on the real programs: the hub, the fiber-optic driver (which takes its own
// factory defaults) and a stand-in module driver in slot 1 that the test can keep busy with the
// reset's request, the window in which the reset waits for the drivers. The user's set is many
// files, so that the removal of what the reset set aside takes a while.
class SystemDriverFlashReset : public SystemDriverFlashCut
{
protected:
    static std::string HubDocument(const std::string& marker)
    {
        return kHead + "<Module Name=\"System\"><Properties><Property Name=\"Marker\" Value=\"" +
               marker + "\"/></Properties></Module>\n";
    }

    static std::string FiberOptic(int frames)
    {
        return kHead + "<Module Name=\"FiberOptic\"><Properties>" +
               FiberOpticFrameProperties(frames) + "</Properties></Module>\n";
    }

    // The user's set: the hub's and the fiber-optic driver's configurations and files of others.
    static std::map<std::string, std::string> UserSet()
    {
        std::map<std::string, std::string> set = ConfigurationSet(21, 400, 150);
        set["Config_62000_System.xml"] = HubDocument("user");
        set["Config_62002_FiberOptic.xml"] = FiberOptic(8);
        return set;
    }

    // The drivers' factory defaults come with the device's image, in RAM, at every boot.
    void InstallFactoryDefaults()
    {
        const std::string drivers = tDevice.Path("/Applications/tmp/Driver/");
        for (const char* driver : {"systemdriver", "fodriver"})
            std::filesystem::create_directories(drivers + driver);
        Write(drivers + "systemdriver/FactoryDefault.xml", HubDocument("factory"));
        Write(drivers + "fodriver/FactoryDefault.xml", FiberOptic(16));
    }

    // From the stored user's set: a boot, a file that lives only in the folder, the hub, the
    // fiber-optic driver (registered by itself) and the module driver (registered by hand).
    // Returns the folder as it is before the reset.
    std::map<std::string, std::string> BootDevice(const std::string& image)
    {
        SetPartition(image);
        PowerCycle();
        pFiberOptic.reset();
        Write(tDevice.Path(kConfig) + "notes.xml", "only here\n");
        InstallFactoryDefaults();
        StartHub();
        pFiberOptic = std::make_unique<CTestProcess>(tDevice, "fodriver");
        EXPECT_TRUE(pFiberOptic->WaitForPort(62002)) << pFiberOptic->Output();
        EXPECT_TRUE(WaitFor([this] { return Registered(62002); }));
        EXPECT_EQ(Request(kHead + "<RegisterModule Name=\"AI:62101\"/>").sRoot, "RegisterModule");
        return Files();
    }

    bool Registered(int port)
    {
        return Request(kHead + "<Identify/>").Has("<Port>" + std::to_string(port) + "</Port>");
    }

    // The reset, asked for on a connection of its own.
    std::future<CReply> AskReset()
    {
        return std::async(std::launch::async,
                          [this] {
                              return SendRequest(62000, kHead + "<FactorySettings/>",
                                                 tDevice.Dir() + "/reset-reply.xml");
                          });
    }

    static bool AnsweredDone(const CReply& reply)
    {
        return reply.sRoot == "FactorySettings" && !reply.Has("<Error");
    }

    // The stored user's set as a partition image.
    std::string StoredUserSet()
    {
        SetPartition(std::string(Partition().size(), '\xFF'));
        PutFiles(UserSet());
        StartHub();
        EXPECT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\"")) << Log();
        StopHub();
        return Partition();
    }

    std::string Aside() const
    {
        const std::string dir = tDevice.Path(kConfig);
        return dir.substr(0, dir.size() - 1) + ".before-factory-default";
    }

    CFakeModuleDriver tModule{1};
    std::unique_ptr<CTestProcess> pFiberOptic;
};

// The hub killed at every step of a reset, from the set-aside of the folder to the end of its
// removal: at the set-aside, while a driver holds the reset's request (the fiber-optic driver has
// taken its defaults), at points of the flash write (before the copy is whole, when it is whole,
// in the record, after it), when the folder set aside is marked done, and at files of its
// removal. Each is followed by a hub start, a store, a power cycle and a boot: the folder is the
// reset whole or the user's folder from before it whole, and a reset answered as done is the
// one that comes back.
TEST_F(SystemDriverFlashReset, AResetKilledAtAnyStepLeavesTheResetWholeOrTheFolderBeforeIt)
{
    ASSERT_TRUE(tModule.Start());
    const std::string image = StoredUserSet();

    // The reset uncut: what it leaves, and the length of its record.
    BootDevice(image);
    ASSERT_TRUE(AnsweredDone(AskReset().get())) << Log();
    StopHub();
    const std::map<std::string, std::string> reset = PowerCycle();
    ASSERT_TRUE(reset.count("Config_62002_FiberOptic.xml") &&
                reset.count("Config_62000_System.xml"))
        << Log();
    const uint64_t length = RecordLength(Partition());

    enum class EKill
    {
        SetAside, // the folder is renamed aside
        Held,     // a driver holds the reset's request
        Cut,      // the flash write kills the hub after `at` bytes
        Done,     // the folder set aside is renamed as stored
        Removal,  // the `at`-th file of the folder set aside is removed
    };
    // The store writes the copy (data and a 16-byte tail), the record (12-byte head, data, 4-byte
    // check) and makes the copy's tail stale: 2 * length + 48 bytes. (The reset's files bear the
    // time they were written, so its record's length may differ by a byte from the one above.)
    // Where sweeps run as a sample, the steps marked: one of each kind, and a removal cut short
    // in the middle, where the folder set aside is neither whole nor gone (at its last file it
    // is empty, which tells little).
    const struct
    {
        const char* what;
        EKill kill;
        uint64_t at;
        bool sample;
    } steps[] = {
        {"at the set-aside", EKill::SetAside, 0, true},
        {"while a driver holds the request", EKill::Held, 0, true},
        {"at the first byte of the store", EKill::Cut, 1, false},
        {"before the copy is whole", EKill::Cut, length + 8, false},
        {"when the copy is whole", EKill::Cut, length + 16 + 12 + 4, false},
        {"in the record", EKill::Cut, length + 16 + 12 + length / 2, true},
        {"after the record", EKill::Cut, 2 * length + 36, false},
        {"after the whole write", EKill::Cut, 2 * length + 48, false},
        {"when the folder set aside is marked done", EKill::Done, 0, true},
        {"at the first file removed", EKill::Removal, 1, false},
        {"at the 100th file removed", EKill::Removal, 100, true},
        {"at the 300th file removed", EKill::Removal, 300, false},
        {"at the last file removed", EKill::Removal, 402, true},
    };
    int before = 0;
    int whole = 0;
    for (const auto& step : steps)
    {
        if (!step.sample && !RunsWholeSweeps())
            continue;
        SCOPED_TRACE(step.what);
        const std::map<std::string, std::string> folder = BootDevice(image);
        const std::string dir = tDevice.Path(kConfig);
        // The folder's own inode: set aside, marked done and emptied, it is the same folder.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVE_SELF | IN_DELETE), 0);
        if (step.kill == EKill::Cut)
            tDevice.Tool("flash", {"data", "cut", std::to_string(step.at)});
        if (step.kill == EKill::Held)
            tModule.SetFault("FactorySettings", CFakeHub::EFault::Hold);
        std::future<CReply> asked = AskReset();
        if (step.kill == EKill::Held)
        {
            ASSERT_TRUE(tModule.WaitForHold());
            pHub->Signal(SIGKILL);
            tModule.Release();
        }
        else if (step.kill != EKill::Cut)
        {
            // The watched folder's events: the first move is the set-aside, the second the mark.
            const uint32_t wanted = step.kill == EKill::Removal ? IN_DELETE : IN_MOVE_SELF;
            const uint64_t nth = step.kill == EKill::Done ? 2 : std::max<uint64_t>(step.at, 1);
            uint64_t seen = 0;
            alignas(inotify_event) char events[8192];
            pollfd ready{watch, POLLIN, 0};
            while (seen < nth && poll(&ready, 1, 20000) == 1)
            {
                const ssize_t got = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < got && seen < nth;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if ((event->mask & wanted) != 0 && ++seen == nth)
                        pHub->Signal(SIGKILL);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            EXPECT_EQ(seen, nth);
        }
        close(watch);
        const CReply reply = asked.get();
        // A cut at the end of the write finds no byte to strike where the reset's record is a
        // byte shorter than the one above: the hub is killed after its whole write here.
        pHub->Signal(SIGKILL);
        pHub->WaitExit();
        pHub.reset();
        tDevice.Tool("flash", {"data", "ok"});
        // The fiber-optic driver has ended what it was asked before the hub starts again.
        EXPECT_EQ(SendRequest(62002, kHead + "<Ping/>", tDevice.Dir() + "/ping.xml").sRoot, "Ping");

        StartHub();
        EXPECT_FALSE(std::filesystem::exists(Aside())) << Log();
        const CReply stored = Request(kHead + "<StoreConfiguration/>");
        EXPECT_TRUE(stored.Has("Status=\"Done\"")) << stored.sText << Log();
        StopHub();
        const std::map<std::string, std::string> booted = PowerCycle();
        if (booted == folder)
            ++before;
        else if (booted == reset)
            ++whole;
        else
            ADD_FAILURE() << booted.size() << " files, of which " << booted.count("notes.xml")
                          << " notes\n"
                          << Log();
        if (AnsweredDone(reply))
        {
            EXPECT_EQ(booted, reset) << reply.sText;
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(whole, 0);
}

// The hub stopped (SIGTERM) at each step of a reset, each step held until the signal is sent: at
// the set-aside (the hub's own defaults, or the drivers), while the stand-in module driver holds
// the reset's request (it answers once the hub stops, or only after the hub has ended), while the
// web server's reset script runs, in the flash write of the reset's store (held by the simulated
// partition), and when the folder set aside is marked done; and once stopped by an EndDriver
// request. Until the store begins, the hub puts the folder back and answers FactoryDefaultFailed
// before it ends; a store that began ends, and the reset is answered as done and is whole. Where
// the store outlasts the stop's wait, the hub ends unanswered and the next start decides from the
// record. Each is followed by a hub start, a store, a power cycle and a boot.
TEST_F(SystemDriverFlashReset, AHubStoppedInAResetAnswersAndLeavesTheFolderOrTheResetWhole)
{
    ASSERT_TRUE(tModule.Start());
    const std::string image = StoredUserSet();
    BootDevice(image);
    ASSERT_TRUE(AnsweredDone(AskReset().get())) << Log();
    StopHub();
    const std::map<std::string, std::string> reset = PowerCycle();
    ASSERT_TRUE(reset.count("Config_62000_System.xml") && !reset.count("notes.xml")) << Log();

    enum class EStop
    {
        SetAside,     // the folder is set aside, and the module driver holds the request
        SlowDriver,   // the module driver holds the request and answers once the hub stops
        Silent,       // the module driver holds the request and answers only after the hub ended
        Script,       // the web server's reset script runs
        Store,        // the flash write of the store is held
        StoreTooLong, // the flash write is held until the hub has ended
        Stored,       // the folder set aside is marked done
    };
    const struct
    {
        const char* what;
        EStop stop;
        bool done;         // the reset is answered as done and comes back; else the folder before
        const char* where; // the step the hub's log names, where it is sure
        bool endDriver = false; // stopped with an EndDriver request, not SIGTERM
    } steps[] = {
        {"at the set-aside", EStop::SetAside, false, nullptr},
        {"while a slow driver holds the request", EStop::SlowDriver, false,
         "while the registered drivers are told"},
        {"while a silent driver holds the request", EStop::Silent, false,
         "while the registered drivers are told"},
        {"by EndDriver while a silent driver holds the request", EStop::Silent, false,
         "while the registered drivers are told", true},
        {"while the reset script runs", EStop::Script, false,
         "while the web server's reset script runs"},
        {"in the store's flash write", EStop::Store, true, "in its store"},
        {"in a flash write longer than the stop's wait", EStop::StoreTooLong, false,
         "in its store"},
        {"when the folder set aside is marked done", EStop::Stored, true, nullptr},
    };
    const std::string stopped = "The hub stops while a factory default runs, ";
    for (const auto& step : steps)
    {
        // The stop's wait for a store that does not end takes its whole 10 s.
        if (step.stop == EStop::StoreTooLong && !RunsWholeSweeps())
            continue;
        SCOPED_TRACE(step.what);
        const std::map<std::string, std::string> folder = BootDevice(image);
        const std::string dir = tDevice.Path(kConfig);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVE_SELF), 0);
        const std::string fifo = tDevice.Dir() + "/reset-script.fifo";
        int scriptEnd = -1;
        const bool holdsModule = step.stop == EStop::SetAside || step.stop == EStop::SlowDriver ||
                                 step.stop == EStop::Silent;
        if (holdsModule)
            tModule.SetFault("FactorySettings", CFakeHub::EFault::Hold);
        if (step.stop == EStop::Script)
        {
            // The script waits until the test closes its end of the pipe.
            std::filesystem::create_directories(tDevice.Path("/tmp/fw2"));
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const std::string script = tDevice.Path("/tmp/fw2/httpdSetFactoryDefault.sh");
            Write(script, "#!/bin/sh\nread line < '" + fifo + "'\n");
            ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        }
        if (step.stop == EStop::Store || step.stop == EStop::StoreTooLong)
            tDevice.Tool("flash", {"data", "hold", "1"});
        const size_t logged = Log().size();
        std::future<CReply> asked = AskReset();

        if (step.stop == EStop::SetAside || step.stop == EStop::Stored)
        {
            // The watched folder's moves: the first is the set-aside, the second the mark.
            const int nth = step.stop == EStop::SetAside ? 1 : 2;
            int seen = 0;
            alignas(inotify_event) char events[4096];
            pollfd ready{watch, POLLIN, 0};
            while (seen < nth && poll(&ready, 1, 20000) == 1)
            {
                const ssize_t got = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < got;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    seen += (event->mask & IN_MOVE_SELF) != 0 ? 1 : 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            ASSERT_GE(seen, nth);
        }
        else if (holdsModule)
            ASSERT_TRUE(tModule.WaitForHold());
        else if (step.stop == EStop::Script)
            ASSERT_TRUE(WaitFor(
                [&]
                {
                    scriptEnd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return scriptEnd >= 0;
                },
                kHangBound))
                << Log();
        else
            ASSERT_TRUE(WaitFor(
                [&] { return std::filesystem::exists(tDevice.Path("/dev/held-write.mtd_data")); },
                kHangBound))
                << Log();
        close(watch);

        if (step.endDriver)
            Request(kHead + "<Debug><Properties><Property Name=\"EndDriver\" Value=\"\"/>"
                            "</Properties></Debug>\n");
        else
            pHub->Signal(SIGTERM);
        if (step.where != nullptr)
        {
            ASSERT_TRUE(WaitFor([&] { return Log().find(stopped, logged) != std::string::npos; },
                                kHangBound))
                << Log().substr(logged);
            EXPECT_NE(Log().find(stopped + step.where, logged), std::string::npos)
                << Log().substr(logged);
        }
        // The slow driver answers now, and the held write goes on.
        if (step.stop == EStop::SlowDriver)
            tModule.Release();
        if (step.stop == EStop::Store)
            tDevice.Tool("flash", {"data", "ok"});
        const CReply reply = asked.get();
        const int status = pHub->WaitExit(kHangBound);
        pHub.reset();
        // The end of a stop (SIGTERM), or of the serving loop (EndDriver).
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (step.endDriver ? 0 : 255))
            << status;
        // What the hub left behind it ends now: the silent driver's answer, the script, the write
        // of the hub that ended.
        tModule.Release();
        if (scriptEnd >= 0)
            close(scriptEnd);
        tDevice.Tool("flash", {"data", "ok"});

        if (step.stop == EStop::StoreTooLong)
        {
            // Unanswered: the hub ended in its store, as a killed one does.
            EXPECT_TRUE(reply.sRoot.empty()) << reply.sText;
            EXPECT_NE(
                Log().find("ERROR: The hub ends before its factory default has ended", logged),
                std::string::npos)
                << Log().substr(logged);
        }
        else if (step.done)
        {
            EXPECT_TRUE(AnsweredDone(reply)) << reply.sRoot << reply.sText << Log();
            EXPECT_EQ(Files(), reset) << Log();
        }
        else
        {
            EXPECT_TRUE(reply.Has("Name=\"FactoryDefaultFailed\"")) << reply.sText << Log();
            EXPECT_EQ(Files(), folder) << Log();
        }
        // Nothing of the reset is left beside the folder (but of the one that ended in its store).
        for (const char* left :
             {".before-factory-default", ".factory-default-stored", ".factory-default-record"})
        {
            const bool there = std::filesystem::exists(dir.substr(0, dir.size() - 1) + left);
            EXPECT_TRUE(!there || step.stop == EStop::StoreTooLong) << left;
        }
        // The fiber-optic driver has ended what it was asked before the hub starts again.
        EXPECT_EQ(SendRequest(62002, kHead + "<Ping/>", tDevice.Dir() + "/ping.xml").sRoot, "Ping");

        StartHub();
        const std::map<std::string, std::string>& expected = step.done ? reset : folder;
        EXPECT_EQ(Files(), expected) << Log();
        EXPECT_FALSE(std::filesystem::exists(Aside())) << Log();
        const CReply store = Request(kHead + "<StoreConfiguration/>");
        EXPECT_TRUE(store.Has("Status=\"Done\"")) << store.sText << Log();
        StopHub();
        EXPECT_EQ(PowerCycle(), expected);
        unlink(fifo.c_str());
    }
}

// A reset held by a driver that takes its time: a store asked for meanwhile (a client's, the
// fiber-optic driver's for its new configuration, the hub's own for a System configuration) is
// refused at once with the reason, and one of another process finds the turn held by the reset.
// The reset's own store then fails (the flash write fails): the folder is as it was, a file that
// lives only there too, the flash holds the record of before, and a store after it keeps them.
TEST_F(SystemDriverFlashReset, AStoreInTheResetsWindowIsRefusedAndAFailedResetPutsTheFolderBack)
{
    ASSERT_TRUE(tModule.Start());
    const std::map<std::string, std::string> folder = BootDevice(StoredUserSet());
    const std::string stored = Partition();
    tModule.SetFault("FactorySettings", CFakeHub::EFault::Hold);
    std::future<CReply> asked = AskReset();
    ASSERT_TRUE(tModule.WaitForHold());

    const size_t logged = Log().size();
    const CReply client = Request(kHead + "<StoreConfiguration/>");
    EXPECT_TRUE(client.Has("Name=\"CanNotStoreConfiguration\"")) << client.sText;
    const CReply fiberOptic = SendRequest(62002, FiberOptic(16), tDevice.Dir() + "/fo-reply.xml");
    EXPECT_TRUE(fiberOptic.Has("Name=\"ErrorWritingConfiguration\"")) << fiberOptic.sText;
    const CReply hub = Request(HubDocument("in the window"));
    EXPECT_TRUE(hub.Has("Name=\"ErrorWritingConfiguration\"")) << hub.sText;
    EXPECT_EQ(CountOf(Log().substr(logged), "a device-wide reset (FactorySettings) runs"), 3u)
        << Log().substr(logged);
    // Another process (the updater) waits for the turn that the reset holds, and learns why.
    const int lock = open(tDevice.Path("/tmp/ConfigurationStore.lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    EXPECT_NE(flock(lock, LOCK_EX | LOCK_NB), 0);
    close(lock);
    EXPECT_NE(ReadFile(tDevice.Path("/tmp/ConfigurationStore.lock"))
                  .find("the hub's device-wide reset (FactorySettings)"),
              std::string::npos);
    EXPECT_EQ(Partition(), stored);

    tDevice.Tool("flash", {"data", "fail"});
    tModule.Release();
    const CReply reply = asked.get();
    tDevice.Tool("flash", {"data", "ok"});
    EXPECT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\"")) << reply.sText;
    EXPECT_EQ(Files(), folder) << Log();
    EXPECT_FALSE(std::filesystem::exists(Aside()));
    EXPECT_EQ(Partition(), stored);
    EXPECT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\"")) << Log();
    StopHub();
    EXPECT_EQ(PowerCycle(), folder);
}

// A reset that is not kept while the fiber-optic driver serves a client on a kept connection: the
// reset's request waits in the driver's queue, and the folder is put back, by the hub itself (its
// store fails) or by the hub that starts after it was killed. Once the client lets go, the driver
// refuses that request: the user's configuration stays in the folder put back, in the next store
// and after a power cycle.
TEST_F(SystemDriverFlashReset, AResetPutBackIsNotTakenLaterByADriverItsRequestWaitedFor)
{
    ASSERT_TRUE(tModule.Start());
    const std::string image = StoredUserSet();
    for (const bool killed : {false, true})
    {
        SCOPED_TRACE(killed ? "the hub is killed" : "the reset's store fails");
        const std::map<std::string, std::string> folder = BootDevice(image);
        CQTXCommunication client;
        const std::string keep = kHead + "<Ping KeepConnection=\"true\"/>\n";
        const auto talk = [&]
        {
            std::string root;
            uint16_t binaryTag = 0;
            return client.SendBuffer(keep.data(), static_cast<int>(keep.size())) &&
                   client.ReceiveDocument(tDevice.Dir() + "/kept.xml", 0, root, binaryTag);
        };
        ASSERT_TRUE(client.Open("127.0.0.1:62002") && talk());

        if (!killed)
            tDevice.Tool("flash", {"data", "fail"});
        // The reset waits out its request to the busy driver: its answer comes later than a
        // client's usual wait.
        std::future<CReply> asked = std::async(
            std::launch::async,
            [this]
            {
                CQTXCommunication connection;
                connection.SetTimeout(60000, 0);
                const std::string request = kHead + "<FactorySettings/>";
                CReply answer;
                uint16_t tag = 0;
                if (connection.Open("127.0.0.1:62000") &&
                    connection.SendBuffer(request.data(), static_cast<int>(request.size())) &&
                    connection.ReceiveDocument(tDevice.Dir() + "/reset-reply.xml", 0, answer.sRoot,
                                               tag))
                    answer.sText = ReadFile(tDevice.Dir() + "/reset-reply.xml");
                return answer;
            });
        if (killed)
        {
            // The hub's request lies in the driver's queue, not taken yet.
            ASSERT_TRUE(WaitFor([&] { return talk() && QueuedBytes(62002) > 0; })) << Log();
            pHub->Signal(SIGKILL);
            pHub->WaitExit();
            pHub.reset();
            asked.wait();
            StartHub();
        }
        else
        {
            // The client goes on talking on its connection until the reset is answered.
            while (asked.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
                ASSERT_TRUE(talk());
            const CReply reply = asked.get();
            ASSERT_TRUE(reply.Has("Name=\"CanNotStoreConfiguration\""))
                << reply.sRoot << reply.sText << Log();
        }
        tDevice.Tool("flash", {"data", "ok"});
        ASSERT_EQ(Files(), folder) << Log();

        client.Close();
        // Served after what waited in the driver's queue.
        EXPECT_EQ(SendRequest(62002, kHead + "<Ping/>", tDevice.Dir() + "/ping.xml").sRoot, "Ping");
        EXPECT_EQ(ReadFile(tDevice.Path(kConfig) + "Config_62002_FiberOptic.xml"),
                  folder.at("Config_62002_FiberOptic.xml"))
            << Log();
        // The next store writes the folder to flash.
        EXPECT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\"")) << Log();
        StopHub();
        EXPECT_EQ(PowerCycle(), folder);
    }
}

// A second hub started by mistake while a reset runs finds the other hub and leaves the folder
// set aside alone; the reset goes on to its end and is the one that comes back.
TEST_F(SystemDriverFlashReset, ASecondHubStartedDuringAResetLeavesItsFolderAlone)
{
    ASSERT_TRUE(tModule.Start());
    BootDevice(StoredUserSet());
    tModule.SetFault("FactorySettings", CFakeHub::EFault::Hold);
    std::future<CReply> asked = AskReset();
    ASSERT_TRUE(tModule.WaitForHold());
    const std::map<std::string, std::string> halfway = Files();

    CTestProcess second(tDevice, "systemdriver");
    second.WaitExit();
    EXPECT_TRUE(std::filesystem::is_directory(Aside()));
    EXPECT_EQ(Files(), halfway) << Log();
    EXPECT_NE(Log().find("another system driver runs; the configuration record and the "
                         "configuration directory are left to it"),
              std::string::npos)
        << Log();

    tModule.Release();
    const CReply reply = asked.get();
    EXPECT_TRUE(AnsweredDone(reply)) << reply.sText << Log();
    const std::map<std::string, std::string> reset = Files();
    EXPECT_FALSE(reset.count("notes.xml"));
    StopHub();
    EXPECT_EQ(PowerCycle(), reset);
}

// The start-up run started by mistake while a reset runs (the same program with -Startup) leaves
// the half-reset folder alone, and the reset stores itself whole.
TEST_F(SystemDriverFlashReset, AStartupRunStartedWhileAHubRunsLeavesItsFolderAlone)
{
    ASSERT_TRUE(tModule.Start());
    BootDevice(StoredUserSet());
    tModule.SetFault("FactorySettings", CFakeHub::EFault::Hold);
    std::future<CReply> asked = AskReset();
    ASSERT_TRUE(tModule.WaitForHold());
    const std::map<std::string, std::string> halfway = Files();

    CTestProcess second(tDevice, "systemdriver", {"-Startup=" + tDevice.Path("/name")});
    second.WaitExit();
    EXPECT_EQ(Files(), halfway) << "the start-up run changed the half-reset folder\n"
                                << second.Output();

    tModule.Release();
    const CReply reply = asked.get();
    EXPECT_TRUE(AnsweredDone(reply)) << reply.sText << Log();
    const std::map<std::string, std::string> reset = Files();
    EXPECT_EQ(reset.size(), halfway.size()) << "the stored reset holds files from before it";
    StopHub();
    EXPECT_EQ(PowerCycle(), reset);
}

// A System configuration that changes the hub's own settings is stored in flash; where that store
// fails, the reply carries the error, as every driver's does, and flash keeps the record of
// before: in a boot whose start-up run did not restore the record, while another process holds
// the stores' turn past the wait (10 s; where sweeps run whole), when the flash write fails. (A
// reset that runs is the window test's.)
TEST_F(SystemDriverFlashReset, AHubConfigurationWhoseStoreFailsIsAnsweredWithTheError)
{
    std::map<std::string, std::string> set = ConfigurationSet(22, 3, 100);
    set["Config_62000_System.xml"] = HubDocument("user");
    PutFiles(set);
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    StopHub();
    const std::string stored = Partition();
    const std::string lockFile = tDevice.Path("/tmp/ConfigurationStore.lock");

    enum class ECause
    {
        None,
        NoStartupRun,
        TurnHeld,
        FlashFails,
    };
    const struct
    {
        const char* what;
        ECause cause;
        const char* log;
    } rows[] = {
        {"stored", ECause::None, "Configuration stored in flash"},
        {"a boot without the start-up run", ECause::NoStartupRun, "was not restored in this boot"},
        {"the turn held past the wait", ECause::TurnHeld,
         "held /tmp/ConfigurationStore.lock for more than 10 s"},
        {"the flash write fails", ECause::FlashFails, "writing /dev/mtd_data failed"},
    };
    for (const auto& row : rows)
    {
        if (row.cause == ECause::TurnHeld && !RunsWholeSweeps())
            continue;
        SCOPED_TRACE(row.what);
        SetPartition(stored);
        tDevice.PowerCycle();
        std::filesystem::create_directories(tDevice.Path(kConfig));
        if (row.cause != ECause::NoStartupRun)
        {
            std::string output;
            ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
        }
        StartHub();
        int held = -1;
        if (row.cause == ECause::TurnHeld)
        {
            held = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        if (row.cause == ECause::FlashFails)
            tDevice.Tool("flash", {"data", "fail"});
        const size_t logged = Log().size();
        // A client that waits for the answer longer than the hub waits for the turn.
        CReply reply;
        {
            CQTXCommunication client;
            client.SetTimeout(30000, 0);
            const std::string request = HubDocument("new");
            uint16_t binaryTag = 0;
            if (client.Open("127.0.0.1:62000") &&
                client.SendBuffer(request.data(), static_cast<int>(request.size())) &&
                client.ReceiveDocument(tDevice.Dir() + "/reply.xml", 0, reply.sRoot, binaryTag))
                reply.sText = ReadFile(tDevice.Dir() + "/reply.xml");
        }
        tDevice.Tool("flash", {"data", "ok"});
        if (held >= 0)
            close(held);
        StopHub();
        EXPECT_EQ(reply.sRoot, "Module") << reply.sText;
        EXPECT_NE(Log().find(row.log, logged), std::string::npos) << Log().substr(logged);
        if (row.cause == ECause::None)
        {
            EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
            EXPECT_NE(PowerCycle()["Config_62000_System.xml"].find("Value=\"new\""),
                      std::string::npos);
            continue;
        }
        EXPECT_TRUE(reply.Has("<Error Type=\"GeneralError\" Name=\"ErrorWritingConfiguration\""))
            << reply.sText;
        EXPECT_EQ(Partition(), stored);
    }
}

// On the device named "qorClock" the flash is opened for writing by bit 3 of bus word 12288
// while the record is written: the bit is set when a cut strikes in the write, and clear again
// after a whole store; the other bits of the word stay.
class SystemDriverFlashClock : public SystemDriverFlashCut
{
protected:
    // The hub takes the device's name from its EEPROM file.
    void SetUp() override
    {
        std::string image(512 + 510, '\xFF');
        std::fill(image.begin(), image.begin() + 512, '\0');
        image.replace(16, 6, "001234");
        image.replace(32, 8, "qorClock");
        image.replace(64, 9, "57.311001");
        const std::string directory = tDevice.Path("/Applications/tmp/Driver/systemdriver");
        std::filesystem::create_directories(directory);
        Write(directory + "/EEProm.bin", image);
    }

    std::string Word() const
    {
        std::string word = tDevice.Tool("peek", {"0x3000"});
        word.erase(word.find_last_not_of("\n") + 1);
        return word;
    }
};

TEST_F(SystemDriverFlashClock, FlashWriteBitIsSetWhileTheRecordIsWritten)
{
    tDevice.Tool("poke", {"0x3000", "0x41"});
    PutFiles(ConfigurationSet(5, 2, 500));
    ASSERT_TRUE(StoreCut(600));
    EXPECT_EQ(Word(), "0x00000049");

    tDevice.Tool("poke", {"0x3000", "0x41"});
    StartHub();
    ASSERT_TRUE(Request(kHead + "<StoreConfiguration/>").Has("Status=\"Done\""));
    EXPECT_EQ(Word(), "0x00000041");
}

class SystemDriverFlashFamily2 : public SystemDriverFlash
{
protected:
    SystemDriverFlashFamily2() : SystemDriverFlash({"--family", "0x00880000"}) {}
};

TEST_F(SystemDriverFlashFamily2, CompatibilityListFirstOrBehindTheResultRecord)
{
    CTempDir work;
    const std::string list = "<Compatibility><OverallRelease><Version>2</Version>"
                             "</OverallRelease></Compatibility>\n";
    const std::string zip = Packed(work, "Compatibility.xml", list, true);
    const std::string config = Packed(work, "Config.tar", TarImage({{"a.xml", "<A/>"}}), false);
    const std::string comb = Record("COMB", zip);
    std::string frepData(16, '\0');
    frepData[0] = 40; // the next record begins 40 bytes after the start of this one
    const std::string frep = Record("FREP", frepData) + std::string(40 - 28, '\x55');

    for (const std::string& update : {comb, frep + comb})
    {
        SCOPED_TRACE(update.substr(0, 4));
        CSimDevice device({"--family", "0x00880000"});
        WriteAtStart(device.Path("/dev/mtd_data"), Record("KCFG", config));
        WriteAtStart(device.Path("/dev/mtd_update"), update);
        CTestProcess hub(device, "systemdriver", {"-Startup=" + device.Path("/name")});
        const int status = hub.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hub.Output();
        EXPECT_EQ(ReadFile(device.Path("/tmp/Compatibility.xml")), list) << hub.Output();
        EXPECT_FALSE(std::filesystem::exists(device.Path("/tmp/Compatibility.xml.zip")));
        EXPECT_EQ(ReadFile(device.Path(kConfig + "a.xml")), "<A/>");
    }
}
} // namespace
