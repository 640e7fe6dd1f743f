// Stored configurations, factory defaults, file copies and the module's identity stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KoveTestSupport.h"
#include "QTX.h"
#include "QTXDigest.h"

namespace
{
class CConfigDriver : public CQTX
{
public:
    std::string GetModuleName() override { return sModuleName; }
    void InitCQTX() override {}
    void BootHardware() override {}
    bool ParseAndCheckConfiguration(int& /*setIndex*/) override { return true; }
    void SetHardwareConfiguration() override {}

    // What Init would set up for a driver of that name on that port, without opening it.
    // A driver with a port above 62000 unregisters at its end: not this one, which never
    // registered.
    ~CConfigDriver() override { ulPort = 0; }

    void Prepare(const std::string& directory, uint32_t port, const std::string& name)
    {
        sDirectory = directory;
        ulPort = port;
        sModuleName = name;
        sFileName = name;
        for (char& c : sFileName)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        sConfigurationDirectory = directory + "Configuration/";
    }
    bool Load(const std::string& path) { return LoadCommandFile(path.c_str(), 0x101) == 0; }
    static bool Replace(const std::string& path,
                        const std::function<bool(const std::string&)>& write)
    {
        return ReplaceFile(path, write);
    }
    void RemoveLeftovers() { RemoveInterruptedStores(); }
    // Stores `document` as set `set` of `stored` the way a factory-defaults step stores what the
    // driver's check left of the factory file (or as a request stores a user's, when not).
    bool StoreAs(const std::string& stored, const std::string& document, bool factoryStep,
                 int set = 0)
    {
        const std::string request = sDirectory + "request.xml";
        std::ofstream(request, std::ios::binary) << document;
        bFactoryDefault = factoryStep;
        const bool done = Load(request) && StoreConfiguration(stored, set);
        bFactoryDefault = false;
        return done;
    }
    // Writes the lock holder into the stored file, as the answer to a Configuration request does.
    void Answer(const std::string& stored, const std::string& lockHolder)
    {
        sLockSignature = lockHolder;
        UpdateConfigurationFileXml(stored, true);
    }
    std::string Order() const { return sOrderNumber; }
    std::string Serial() const { return sSerialNumber; }
    std::string Hw() const { return sHwVersion; }
    std::string Sw() const { return sSwVersion; }
};

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ModuleDocument(const std::string& name, const std::string& setting)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Module Name=\"" + name + "\"><Setting>" +
           setting + "</Setting></Module>\n";
}

class QTXConfiguration : public testing::Test
{
protected:
    void SetUp() override
    {
        sSavedRoot = sQTXRootDirectory;
        sQTXRootDirectory = tRoot.Path() + "/";
        sDir = tRoot.Path() + "/";
        mkdir((sDir + "log").c_str(), 0755);
        mkdir((sDir + "Configuration").c_str(), 0755);
    }
    void TearDown() override { sQTXRootDirectory = sSavedRoot; }

    std::string Config(const std::string& name) const { return sDir + "Configuration/" + name; }

    kovetest::CTempDir tRoot;
    std::string sSavedRoot;
    std::string sDir;
};

TEST_F(QTXConfiguration, SetsAreStoredUnderTheirNumberAndOnlyFrameworkNumbersAreReplaced)
{
    const struct
    {
        const char* module;
        const char* name;
        int set;
        const char* stored;
    } cases[] = {
        {"XY", "Config_62101_XY.xml", 2, "Config_62101_XY_2.xml"},
        {"XY", "Config_62101_XY_7.xml", 0, "Config_62101_XY.xml"},
        {"XY", "Config_62101_XY_7.xml", 3, "Config_62101_XY_3.xml"},
        // A module whose own name ends like a set number keeps it.
        {"Mod-4", "Config_62101_Mod_4.xml", 0, "Config_62101_Mod_4.xml"},
        {"Mod-4", "Config_62101_Mod_4.xml", 3, "Config_62101_Mod_4_3.xml"},
        {"Mod-4", "Config_62101_Mod_4_3.xml", 0, "Config_62101_Mod_4.xml"},
        {"7", "Config_62101_7_7.xml", 0, "Config_62101_7.xml"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.module) + " " + c.name + " " + std::to_string(c.set));
        kovetest::CTempDir dir;
        const std::string directory = dir.Path() + "/";
        mkdir((directory + "Configuration").c_str(), 0755);
        CConfigDriver driver;
        driver.Prepare(directory, 62101, c.module);
        WriteFile(directory + "request.xml", ModuleDocument(c.module, "x"));
        ASSERT_TRUE(driver.Load(directory + "request.xml"));

        driver.StoreConfiguration(directory + "Configuration/" + c.name, c.set);
        EXPECT_EQ(std::vector<std::string>{c.stored}, FilesIn(directory + "Configuration"));
        // A relative name lies in the driver directory.
        driver.StoreConfiguration(c.name, c.set);
        EXPECT_TRUE(std::ifstream(directory + c.stored).good());
    }
}

TEST_F(QTXConfiguration, TheConfigurationNameOfASetDoesNotChangeTheIndex)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "XY-10V");
    int set = 3;
    EXPECT_EQ(Config("Config_62101_XY_10V_3.xml"), driver.GetConfigurationFileName(set));
    EXPECT_EQ(3, set);
    set = 0;
    EXPECT_EQ(Config("Config_62101_XY_10V.xml"), driver.GetConfigurationFileName(set));
}

TEST_F(QTXConfiguration, AFailedStoreKeepsTheOldFileAndIsReported)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "XY");
    const std::string stored = Config("Config_62101_XY.xml");
    WriteFile(stored, ModuleDocument("XY", "old"));

    // A writer that fails half-way leaves neither a cut file nor its temporary file.
    EXPECT_FALSE(CConfigDriver::Replace(stored,
                                        [](const std::string& file)
                                        {
                                            WriteFile(file, "<?xml version=\"1.0\"?>\n<Mod");
                                            return false;
                                        }));
    EXPECT_EQ(ModuleDocument("XY", "old"), kovetest::ReadFile(stored));
    EXPECT_EQ(std::vector<std::string>{"Config_62101_XY.xml"}, FilesIn(sDir + "Configuration"));

    // Nothing to store: the error goes to the log.
    driver.StoreConfiguration(stored, 0);
    EXPECT_EQ(ModuleDocument("XY", "old"), kovetest::ReadFile(stored));
    EXPECT_NE(kovetest::ReadFile(sDir + "log/Slot62101_log.txt").find("ErrorWritingConfiguration"),
              std::string::npos);

    // A successful replacement keeps the file's mode.
    chmod(stored.c_str(), 0640);
    EXPECT_TRUE(CConfigDriver::Replace(stored,
                                       [](const std::string& file)
                                       {
                                           WriteFile(file, "new");
                                           return true;
                                       }));
    EXPECT_EQ("new", kovetest::ReadFile(stored));
    struct stat info;
    ASSERT_EQ(0, stat(stored.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"Config_62101_XY.xml"}, FilesIn(sDir + "Configuration"));
}

TEST_F(QTXConfiguration, FactoryDefaultsReplaceOnlyTheSetsTheyHave)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "XY");
    for (int set = 0; set < 10; ++set)
    {
        const std::string suffix = set == 0 ? "" : "_" + std::to_string(set);
        WriteFile(Config("Config_62101_XY" + suffix + ".xml"), ModuleDocument("XY", "old"));
    }
    WriteFile(sDir + "FactoryDefault.xml", ModuleDocument("XY", "factory0"));
    WriteFile(sDir + "FactoryDefault_3.xml", ModuleDocument("XY", "factory3"));

    // The configuration name may carry a set number of its own.
    driver.CopyFactoryDefault("FactoryDefault.xml", Config("Config_62101_XY_5.xml"));
    EXPECT_NE(kovetest::ReadFile(Config("Config_62101_XY.xml")).find("factory0"),
              std::string::npos);
    EXPECT_NE(kovetest::ReadFile(Config("Config_62101_XY_3.xml")).find("factory3"),
              std::string::npos);
    for (int set : {1, 2, 4, 5, 9})
        EXPECT_EQ(ModuleDocument("XY", "old"),
                  kovetest::ReadFile(Config("Config_62101_XY_" + std::to_string(set) + ".xml")))
            << set;
    // The ten sets and the kept copies of the two replaced.
    EXPECT_EQ(12u, FilesIn(sDir + "Configuration").size());
}

TEST_F(QTXConfiguration, FactoryDefaultsKeepTheFilesTheyReplaceUnlessWorthless)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "XY");
    const std::string factory = ModuleDocument("XY", "factory");
    WriteFile(sDir + "FactoryDefault.xml", factory);
    WriteFile(sDir + "FactoryDefault_3.xml", factory);
    WriteFile(sDir + "FactoryDefault_4.xml", factory);
    WriteFile(sDir + "FactoryDefault_5.xml", factory);
    WriteFile(Config("Config_62101_XY.xml"), ModuleDocument("XY", "user's"));
    WriteFile(Config("Config_62101_XY_3.xml"), "<Module cut");
    WriteFile(Config("Config_62101_XY_4.xml"), factory);
    WriteFile(Config("Config_62101_XY_5.xml"), "");
    const auto kept = [this](const char* set)
    { return Config("Config_62101_XY" + std::string(set) + ".kept.xml"); };

    driver.CopyFactoryDefault("FactoryDefault.xml", Config("Config_62101_XY.xml"));
    const std::vector<std::string> expected = {
        "Config_62101_XY.kept.xml", "Config_62101_XY.xml",   "Config_62101_XY_3.kept.xml",
        "Config_62101_XY_3.xml",    "Config_62101_XY_4.xml", "Config_62101_XY_5.xml"};
    EXPECT_EQ(expected, FilesIn(sDir + "Configuration"));
    EXPECT_EQ(ModuleDocument("XY", "user's"), kovetest::ReadFile(kept("")));
    EXPECT_EQ("<Module cut", kovetest::ReadFile(kept("_3")));

    // Again: the stored files are now the factory defaults as copied, worth no copy; the kept
    // copies stay. A newer file of a set is kept in place of the older copy.
    WriteFile(Config("Config_62101_XY_3.xml"), ModuleDocument("XY", "newer"));
    driver.CopyFactoryDefault("FactoryDefault.xml", Config("Config_62101_XY.xml"), "again");
    EXPECT_EQ(expected, FilesIn(sDir + "Configuration"));
    EXPECT_EQ(ModuleDocument("XY", "user's"), kovetest::ReadFile(kept("")));
    EXPECT_EQ(ModuleDocument("XY", "newer"), kovetest::ReadFile(kept("_3")));

    // The factory defaults as a driver stores them after it took them: no copy either.
    ASSERT_TRUE(driver.Load(Config("Config_62101_XY.xml")));
    ASSERT_TRUE(driver.StoreConfiguration(Config("Config_62101_XY.xml"), 0));
    driver.CopyFactoryDefault("FactoryDefault.xml", Config("Config_62101_XY.xml"), "again");
    EXPECT_EQ(ModuleDocument("XY", "user's"), kovetest::ReadFile(kept("")));

    // A stored file whose copy cannot be written (here a folder stands in the kept copy's
    // place) stays as it is.
    WriteFile(Config("Config_62101_XY_4.xml"), ModuleDocument("XY", "unkeepable"));
    ASSERT_EQ(0, mkdir(kept("_4").c_str(), 0755));
    driver.CopyFactoryDefault("FactoryDefault.xml", Config("Config_62101_XY.xml"), "again");
    EXPECT_EQ(ModuleDocument("XY", "unkeepable"),
              kovetest::ReadFile(Config("Config_62101_XY_4.xml")));
    rmdir(kept("_4").c_str());

    // Nothing is left of the comparisons.
    for (const auto& entry : std::filesystem::directory_iterator(sDir + "Configuration"))
        EXPECT_NE(entry.path().filename().string().substr(0, 2), "..") << entry.path();
}

// What a factory-defaults step stored, however the driver's check changed the factory file,
// is worth no copy when it gives way: the kept copy of the user's file stays. A check of it is
// remembered beside the stored file, and a stored file with other settings is the user's again;
// a client's lock holder that the answer to a Configuration request writes into it changes none.
TEST_F(QTXConfiguration, WhatAFactoryStepStoredNeverPushesOutAKeptCopy)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "XY");
    const std::string stored = Config("Config_62101_XY.xml");
    const std::string kept = Config("Config_62101_XY.kept.xml");
    const std::string check = Config("Config_62101_XY.factory.xml");
    WriteFile(sDir + "FactoryDefault.xml", ModuleDocument("XY", "factory"));
    const std::string edited = ModuleDocument("XY", "factory with the user's locked half");
    const auto withInfo = [](std::string document)
    { return document.insert(document.find("</Module>"), "<ModuleInfo><Note/></ModuleInfo>"); };

    const struct
    {
        const char* what;
        std::string before; // stored after the factory step, before the next one
        bool factoryStep;   // ... by a factory-defaults step
        bool keptAgain;     // the next factory step keeps it
        bool answered = false; // then a client's lock holder is written into it
    } cases[] = {
        {"what the factory step stored", edited, true, false},
        {"the same bytes sent back by the user", edited, false, false},
        {"a newer file of the user's", ModuleDocument("XY", "the user's newer"), false, true},
        {"another edit of a later factory step", ModuleDocument("XY", "factory, slot 0"), true,
         false},
        {"what the factory step stored, answered under a lock", withInfo(edited), true, false,
         true},
        {"a newer file of the user's, answered under a lock",
         withInfo(ModuleDocument("XY", "the user's newer")), false, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string user = ModuleDocument("XY", std::string("the user's before ") + c.what);
        WriteFile(stored, user);
        driver.CopyFactoryDefault("FactoryDefault.xml", stored);
        ASSERT_EQ(user, kovetest::ReadFile(kept));
        ASSERT_TRUE(driver.StoreAs(stored, edited, true));
        ASSERT_TRUE(driver.StoreAs(stored, c.before, c.factoryStep));
        if (c.answered)
        {
            driver.Answer(stored, "Bench");
            ASSERT_NE(kovetest::ReadFile(stored).find("<LockedBy>Bench</LockedBy>"),
                      std::string::npos);
        }
        const std::string inPlace = kovetest::ReadFile(stored);

        driver.CopyFactoryDefault("FactoryDefault.xml", stored);
        EXPECT_EQ(c.keptAgain ? inPlace : user, kovetest::ReadFile(kept));
        // The check stays whole and one of a kind beside the stored file.
        EXPECT_NE(kovetest::ReadFile(check).find("Sha3="), std::string::npos);
    }
    // A stored file without its check, as earlier versions left it, is kept as before.
    unlink(check.c_str());
    ASSERT_TRUE(driver.StoreAs(stored, edited, false));
    const std::string storedEdited = kovetest::ReadFile(stored);
    driver.CopyFactoryDefault("FactoryDefault.xml", stored);
    EXPECT_EQ(storedEdited, kovetest::ReadFile(kept));
    // A check that cannot be written (a folder stands in its place) stores nothing: the file
    // would pass for a user's.
    ASSERT_EQ(0, mkdir(check.c_str(), 0755));
    const std::string before = kovetest::ReadFile(stored);
    EXPECT_FALSE(driver.StoreAs(stored, edited, true));
    EXPECT_EQ(before, kovetest::ReadFile(stored));
    rmdir(check.c_str());

    // The step stores into a set it did not replace (there is no factory file of set 1): the
    // user's file of that set is kept first, and one that cannot be kept stays.
    const std::string set1 = Config("Config_62101_XY_1.xml");
    const std::string kept1 = Config("Config_62101_XY_1.kept.xml");
    WriteFile(set1, ModuleDocument("XY", "the user's set 1"));
    driver.CopyFactoryDefault("FactoryDefault.xml", stored);
    ASSERT_TRUE(driver.StoreAs(set1, edited, true, 1));
    EXPECT_EQ(ModuleDocument("XY", "the user's set 1"), kovetest::ReadFile(kept1));
    driver.CopyFactoryDefault("FactoryDefault.xml", stored);
    ASSERT_TRUE(driver.StoreAs(set1, edited, true, 1));
    EXPECT_EQ(ModuleDocument("XY", "the user's set 1"), kovetest::ReadFile(kept1));
    unlink(kept1.c_str());
    ASSERT_EQ(0, mkdir(kept1.c_str(), 0755));
    WriteFile(set1, ModuleDocument("XY", "the user's newer set 1"));
    EXPECT_FALSE(driver.StoreAs(set1, edited, true, 1));
    EXPECT_EQ(ModuleDocument("XY", "the user's newer set 1"), kovetest::ReadFile(set1));
    rmdir(kept1.c_str());
    for (const auto& entry : std::filesystem::directory_iterator(sDir + "Configuration"))
        EXPECT_NE(entry.path().filename().string().substr(0, 2), "..") << entry.path();
}

TEST(QTXDigest, Sha3OfTextsAndFiles)
{
    const struct
    {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {std::string(1000000, 'a'),
         "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    kovetest::CTempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(c.digest, Sha3Hex(c.data));
        WriteFile(dir.Path() + "/file", c.data);
        std::string hex;
        EXPECT_TRUE(Sha3HexOfFile(dir.Path() + "/file", hex));
        EXPECT_EQ(c.digest, hex);
    }
    std::string hex = "x";
    EXPECT_FALSE(Sha3HexOfFile(dir.Path() + "/missing", hex));
    EXPECT_EQ("", hex);
}

// A factory-defaults step (the copy, then the store of what the driver's check made of it) cut
// short (kill -9) at any point loses no stored file: each user's file is whole in its place or
// in its kept copy, every file in place loads, the next start removes what the cut left, and
// the next factory step keeps the user's files, not what the cut step stored.
TEST_F(QTXConfiguration, FactoryDefaultsCutShortLoseNoStoredFile)
{
    const std::string factory = ModuleDocument("XY", "factory");
    const std::string user[] = {ModuleDocument("XY", "user 0"), ModuleDocument("XY", "user 1")};
    const std::string stored[] = {Config("Config_62101_XY.xml"), Config("Config_62101_XY_1.xml")};
    const std::string kept[] = {Config("Config_62101_XY.kept.xml"),
                                Config("Config_62101_XY_1.kept.xml")};
    WriteFile(sDir + "FactoryDefault.xml", factory);
    WriteFile(sDir + "FactoryDefault_1.xml", factory);

    // One factory step in a child, killed delayUs after it began (left to its end when
    // negative): its wait status, and in tookUs how long it ran.
    const auto runStep = [&](long delayUs, long& tookUs)
    {
        for (int set = 0; set < 2; ++set)
        {
            WriteFile(stored[set], user[set]);
            unlink(kept[set].c_str());
        }
        int started[2];
        if (pipe(started) != 0)
        {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return -1;
        }
        const pid_t child = fork();
        if (child == 0)
        {
            CConfigDriver driver;
            driver.Prepare(sDir, 62101, "XY");
            const char go = 1;
            if (write(started[1], &go, 1) != 1)
                _exit(2);
            driver.CopyFactoryDefault("FactoryDefault.xml", stored[0], "cut");
            // Then what the driver's check made of the factory file is stored, as a
            // factory-defaults step stores it.
            driver.StoreAs(stored[0], ModuleDocument("XY", "factory, checked"), true);
            _exit(0);
        }
        close(started[1]);
        char go = 0;
        const bool going = child > 0 && read(started[0], &go, 1) == 1;
        close(started[0]);
        if (child < 0)
        {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return -1;
        }
        EXPECT_TRUE(going);
        const auto began = std::chrono::steady_clock::now();
        if (delayUs >= 0)
        {
            const timespec delay{delayUs / 1000000, delayUs % 1000000 * 1000L};
            nanosleep(&delay, nullptr);
            kill(child, SIGKILL);
        }
        int status = -1;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        tookUs = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - began)
                                       .count());
        // A run that ended by itself went through to its end.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;
        return status;
    };
    // What any step, whole or cut, leaves.
    const auto check = [&]
    {
        CConfigDriver driver;
        driver.Prepare(sDir, 62101, "XY");
        for (int set = 0; set < 2; ++set)
        {
            const std::string inPlace = kovetest::ReadFile(stored[set]);
            EXPECT_TRUE(inPlace == user[set] || kovetest::ReadFile(kept[set]) == user[set]) << set;
            EXPECT_TRUE(driver.Load(stored[set])) << inPlace;
        }
        driver.RemoveLeftovers();
        for (const auto& entry : std::filesystem::directory_iterator(sDir + "Configuration"))
            EXPECT_NE(entry.path().filename().string().substr(0, 2), "..") << entry.path();
        // The next factory step keeps nothing that the cut one stored over a user's file.
        driver.CopyFactoryDefault("FactoryDefault.xml", stored[0], "again");
        for (int set = 0; set < 2; ++set)
            EXPECT_EQ(user[set], kovetest::ReadFile(kept[set])) << set;
    };

    // A step left to its end gives the sweep its scale on this machine: the kill comes later
    // by 5 % and by a 50th of that step each time, until five runs in a row ended by themselves
    // before it. The sweep ends where the step does, however long the step takes here.
    long wholeUs = 0;
    ASSERT_TRUE(WIFEXITED(runStep(-1, wholeUs)));
    check();
    int whole = 0; // runs in a row that ended before the kill
    int cut = 0;
    for (long delayUs = 0; whole < 5 && !HasFatalFailure();
         delayUs += 5 + delayUs / 20 + wholeUs / 50)
    {
        long tookUs = 0;
        const int status = runStep(delayUs, tookUs);
        if (status == -1)
            break;
        whole = WIFEXITED(status) ? whole + 1 : 0;
        cut += WIFSIGNALED(status) ? 1 : 0;
        SCOPED_TRACE("killed after " + std::to_string(delayUs) + " us");
        check();
    }
    EXPECT_GT(cut, 10);
}

TEST_F(QTXConfiguration, CopyFileCopiesWholeFilesOrNothing)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 0, "XY");
    std::string data;
    for (int i = 0; i < 10000; ++i)
        data += static_cast<char>(i * 7);
    WriteFile(sDir + "source.bin", data);

    EXPECT_TRUE(driver.CopyFile("copy.bin", "source.bin"));
    EXPECT_EQ(data, kovetest::ReadFile(sDir + "copy.bin"));
    WriteFile(sDir + "empty.bin", "");
    EXPECT_TRUE(driver.CopyFile(sDir + "copy2.bin", sDir + "empty.bin"));
    EXPECT_EQ("", kovetest::ReadFile(sDir + "copy2.bin"));

    EXPECT_FALSE(driver.CopyFile("copy.bin", "missing.bin"));
    EXPECT_EQ(data, kovetest::ReadFile(sDir + "copy.bin"));
    EXPECT_FALSE(driver.CopyFile("no-such-dir/copy.bin", "source.bin"));
}

// A 512-byte EEPROM image with the stamp fields at their offsets.
std::string StampImage(const std::string& name, const std::string& order, const std::string& serial,
                       const std::string& versions)
{
    std::string image(512, '\0');
    image.replace(16, serial.size(), serial);
    image.replace(32, name.size(), name);
    image.replace(64, order.size(), order);
    image.replace(128, versions.size(), versions);
    return image;
}

TEST_F(QTXConfiguration, TheStampComesFromTheImageOrTheProductTable)
{
    const struct
    {
        const char* what;
        uint32_t port;
        std::string image; // empty: no file
        const char* order;
        const char* serial;
        const char* hw;
        const char* sw;
    } cases[] = {
        {"image of this module", 62102, StampImage("QORQM8XICP", "52.999999", "123456", "0A0B"),
         "52.999999", "123456", "0A", "0B"},
        {"image of another module", 62102, StampImage("other", "52.999999", "123456", "0A0B"),
         "52.374300", "0", "--", "--"},
        {"short image", 62100, StampImage("qorQM8xICP", "1", "2", "3").substr(0, 511), "52.374300",
         "0", "--", "--"},
        {"no image", 62104, "", "52.374300", "0", "--", "--"},
        {"not a module slot", 62105, StampImage("qorQM8xICP", "52.999999", "1", "0A0B"), "", "",
         "--", "--"},
        {"system driver", 62000, "", "", "", "--", "--"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        kovetest::CTempDir dir;
        CConfigDriver driver;
        driver.Prepare(dir.Path() + "/", c.port, "qorQM8xICP");
        if (!c.image.empty())
            WriteFile(dir.Path() + "/EEProm.bin", c.image);
        driver.ProcessStampData();
        EXPECT_EQ(c.order, driver.Order());
        EXPECT_EQ(c.serial, driver.Serial());
        EXPECT_EQ(c.hw, driver.Hw());
        EXPECT_EQ(c.sw, driver.Sw());
    }
}

TEST_F(QTXConfiguration, StampTextsEndWithTheImage)
{
    CConfigDriver driver;
    driver.Prepare(sDir, 62101, "Tst");
    std::string image = StampImage("Tst", "", "", "");
    for (size_t i = 64; i < 512; ++i)
        image[i] = '9'; // no terminator up to the end of the image
    WriteFile(sDir + "EEProm.bin", image + "tail that is not part of the image");
    driver.ProcessStampData();
    EXPECT_EQ(std::string(448, '9'), driver.Order());
    EXPECT_EQ("99", driver.Hw());
}
} // namespace
