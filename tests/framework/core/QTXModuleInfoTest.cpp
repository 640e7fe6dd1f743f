// The module description "ModuleInfo.xml" and the module sections of configuration documents.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "KoveTestSupport.h"
#include "QTX.h"

namespace
{
// The head with a UTF-8 encoding; kPlainHead names none, for the cases where an encoding named
// later in the text sets the charset.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kPlainHead[] = "<?xml version=\"1.0\"?>\n";

// A CQTX with a fixed module name whose GetSignalDescription returns "group#channel", so the full
// update shows which list and which signal number each description was made for. The setters write
// CQTX's protected fields directly.
class CInfoDriver : public CQTX
{
public:
    std::string GetModuleName() override { return "XY-10V"; }
    void InitCQTX() override {}
    void BootHardware() override {}
    bool ParseAndCheckConfiguration(int& /*setIndex*/) override { return true; }
    void SetHardwareConfiguration() override {}
    std::string GetSignalDescription(const std::string& group, int channel) override
    {
        return group + "#" + std::to_string(channel);
    }

    // WriteModuleInfoFile puts "ModuleInfo.xml" into this directory. The stored module name
    // matches GetModuleName.
    void Prepare(const std::string& directory)
    {
        sDirectory = directory;
        sModuleName = "XY-10V";
    }
    // The holder that the text rewrite writes into LockedBy.
    void Lock(const std::string& holder) { sLockSignature = holder; }
    void SetStamp(const std::string& order, const std::string& serial)
    {
        sOrderNumber = order;
        sSerialNumber = serial;
        // The stamp test expects this value as the text of HwVersion.
        sHwVersion = "0A";
    }
    // The full update turns these values into abilities: a clock period gives MinSysClockPeriod, a
    // power delay gives PowerFrequencyAvailable and PowerFrequencyMeasurementDelay, and filter
    // abilities need both the ADC and the biquad delay. The table's rows follow these.
    void SetAbilities(double clock, double adc, double biquad, double power,
                      const AbilityItem_t* table)
    {
        dMinSysClockPeriod = clock;
        dAdcConvertionDelay = adc;
        dFilterDelayPerBiquad = biquad;
        dPowerFrequencyMeasurementDelay = power;
        pAbilityTable = table;
    }
};

class QTXModuleInfo : public testing::Test
{
protected:
    void SetUp() override { tDriver.Prepare(sDir); }
    // Every call writes the same path in binary mode, so each case replaces the previous file byte
    // for byte.
    std::string Write(const std::string& text)
    {
        const std::string path = sDir + "Config.xml";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The element `path` (names separated by "/") under the root of a stored document.
    XMLNode Node(const std::string& file, const std::string& path)
    {
        tTree = XMLNode::parseFile(file.c_str());
        XMLNode node = tTree.getChildNode("Module");
        size_t start = 0;
        // Each name takes the first child with that name. For "ModuleInfo/Abilities": start 0
        // finds "/" at 10 and takes "ModuleInfo"; start 11 finds no "/", so end becomes 20 and
        // "Abilities" is taken; start becomes 21 and the loop ends.
        while (start < path.size())
        {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            node = node.getChildNode(path.substr(start, end - start).c_str());
            start = end + 1;
        }
        return node;
    }

    kovetest::CTempDir tDir;
    std::string sDir = tDir.Path() + "/";
    CInfoDriver tDriver;
    XMLNode tTree;
};

TEST_F(QTXModuleInfo, TheTextRewriteSetsTheLockHolderAndDropsTheErrors)
{
    // The cases establish these rules: LockedBy inside ModuleInfo gets the holder, escaped, and is
    // added at the end of ModuleInfo when absent. Errors elements directly under the root are
    // dropped, while nested ones are kept. Look-alike markers in CDATA, comments, processing
    // instructions, the document type or attributes are ignored. An unclosed section, a text the
    // reader refuses or a rewrite that would change how the document reads all leave the file as
    // it was. Only a root other than Module returns false.
    const struct
    {
        const char* what;
        const char* holder;
        std::string before;
        std::string after;
        bool rewritten = true; // false: the rewrite would not load, the file stays
        // Most cases use kHead; the encoding cases change the head to choose how the bytes are
        // read.
        const char* head = kHead;
    } cases[] = {
        {"unlocked", "",
         "<Module><ModuleInfo><A/></ModuleInfo><Errors><Error Name=\"x\"/></Errors></Module>",
         "<Module><ModuleInfo><A/><LockedBy></LockedBy></ModuleInfo></Module>"},
        {"empty element", "PC1", "<Module><ModuleInfo><LockedBy/><A/></ModuleInfo></Module>",
         "<Module><ModuleInfo><LockedBy>PC1</LockedBy><A/></ModuleInfo></Module>"},
        {"old holder", "PC2",
         "<Module><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo><Errors /></Module>",
         "<Module><ModuleInfo><LockedBy>PC2</LockedBy></ModuleInfo></Module>"},
        {"outside ModuleInfo", "PC1",
         "<Module><LockedBy>x</LockedBy><ModuleInfo></ModuleInfo></Module>",
         "<Module><LockedBy>x</LockedBy><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo></"
         "Module>"},
        {"no ModuleInfo", "PC1", "<Module><Errors>\n<Error/>\n</Errors><B/></Module>",
         "<Module><B/></Module>"},
        {"errors first", "PC1", "<Module><Errors/><ModuleInfo><LockedBy/></ModuleInfo></Module>",
         "<Module><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo></Module>"},
        {"errors inside LockedBy", "PC1",
         "<Module><ModuleInfo><LockedBy><Errors/></LockedBy></ModuleInfo></Module>",
         "<Module><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo></Module>"},
        {"unclosed errors", "", "<Module><Errors><B/></Module>", "<Module><Errors><B/></Module>"},
        {"escaped holder", "A&B <\"x\">", "<Module><ModuleInfo></ModuleInfo></Module>",
         "<Module><ModuleInfo><LockedBy>A&amp;B &lt;&quot;x&quot;&gt;</LockedBy></ModuleInfo>"
         "</Module>"},
        // What only looks like the sections: text of a CDATA section, a comment, a processing
        // instruction, the document type, an attribute value, an element of the client's.
        {"markers in a CDATA section", "",
         "<Module><Note><![CDATA[see <Errors> here]]></Note><Keep>precious</Keep>"
         "<Errors><Error/></Errors></Module>",
         "<Module><Note><![CDATA[see <Errors> here]]></Note><Keep>precious</Keep></Module>"},
        {"markers in a comment", "PC1",
         "<Module><!-- <ModuleInfo></ModuleInfo> <Errors> --><ModuleInfo/><B/><Errors/></Module>",
         "<Module><!-- <ModuleInfo></ModuleInfo> <Errors> --><ModuleInfo/><B/></Module>"},
        {"markers in a processing instruction", "PC1",
         "<Module><?note <Errors/> <ModuleInfo> ?><B/></Module>",
         "<Module><?note <Errors/> <ModuleInfo> ?><B/></Module>"},
        {"markers in the document type", "",
         "<!DOCTYPE Module [<!-- <Errors> -->]><Module><ModuleInfo></ModuleInfo></Module>",
         "<!DOCTYPE Module [<!-- <Errors> -->]><Module><ModuleInfo><LockedBy></LockedBy>"
         "</ModuleInfo></Module>"},
        {"markers in an attribute", "PC1",
         "<Module Note=\"<Errors/>\"><ModuleInfo><LockedBy Was=\"x>\"/></ModuleInfo></Module>",
         "<Module Note=\"<Errors/>\"><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo></Module>"},
        {"the client's own Errors element", "",
         "<Module><Properties><Errors>3</Errors></Properties><Errors/></Module>",
         "<Module><Properties><Errors>3</Errors></Properties></Module>"},
        {"errors with content first", "PC2",
         "<Module><Errors><Error Name=\"x\"/></Errors><B/><ModuleInfo><LockedBy>PC1</LockedBy>"
         "</ModuleInfo></Module>",
         "<Module><B/><ModuleInfo><LockedBy>PC2</LockedBy></ModuleInfo></Module>"},
        {"another kind of document", "PC1", "<Ping><ModuleInfo></ModuleInfo></Ping>",
         "<Ping><ModuleInfo></ModuleInfo></Ping>", false},
        {"a text the reader refuses", "PC1",
         "<Module><ModuleInfo></ModuleInfo><B>&nope;</B></Module>",
         "<Module><ModuleInfo></ModuleInfo><B>&nope;</B></Module>"},
        {"unclosed CDATA section", "PC1", "<Module><ModuleInfo></ModuleInfo><![CDATA[</Module>",
         "<Module><ModuleInfo></ModuleInfo><![CDATA[</Module>"},
        // Markup only where the reader finds it: a PRE section ends at "</PRE>" alone, the
        // document type at its first ">" (no internal subset follows), a processing
        // instruction's quoted value holds "?>", and the second byte of a two-byte character
        // is no "]".
        {"markers in a PRE section", "PC1",
         "<Module><PRE>x</PRE ><Errors>precious</Errors><PRE>y</PRE><ModuleInfo/><Errors/>"
         "</Module>",
         "<Module><PRE>x</PRE ><Errors>precious</Errors><PRE>y</PRE><ModuleInfo/></Module>"},
        {"a quote in the document type", "",
         "<!DOCTYPE Module \"x><Module><![CDATA[\"<Errors>precious</Errors>]]><Errors/></Module>",
         "<!DOCTYPE Module \"x><Module><![CDATA[\"<Errors>precious</Errors>]]></Module>"},
        {"\"?>\" in a processing instruction", "PC1",
         "<Module><?note a=\"?><Errors>precious</Errors>\"?><ModuleInfo></ModuleInfo></Module>",
         "<Module><?note a=\"?><Errors>precious</Errors>\"?><ModuleInfo><LockedBy>PC1</LockedBy>"
         "</ModuleInfo></Module>"},
        {"Shift_JIS", "",
         "<Module><![CDATA[\x83\x5D]><Errors>precious</Errors>]]><Errors/></Module>",
         "<Module><![CDATA[\x83\x5D]><Errors>precious</Errors>]]></Module>", true,
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"},
        {"Big5", "", "<Module><![CDATA[\xA4\x5D]><Errors>precious</Errors>]]><Errors/></Module>",
         "<Module><![CDATA[\xA4\x5D]><Errors>precious</Errors>]]></Module>", true,
         "<?xml version=\"1.0\" encoding=\"Big5\"?>\n"},
        // The reader takes the charset from an encoding named among the first 200 bytes,
        // wherever it stands: a rewrite that drops the name, or moves it out of them, would
        // have the rest read in another charset ("\xC3\xA9" as two characters or as one).
        {"an encoding named in the Errors section", "PC1",
         "<Module><ModuleInfo></ModuleInfo><Errors><Error Text='encoding=\"ISO-8859-1\"'/>"
         "</Errors><B>\xC3\xA9</B></Module>",
         "<Module><ModuleInfo></ModuleInfo><Errors><Error Text='encoding=\"ISO-8859-1\"'/>"
         "</Errors><B>\xC3\xA9</B></Module>",
         true, kPlainHead},
        // A '[' opens the document type's internal subset only where something further on
        // ends it: dropping the Errors section (its quote) would let the declaration run on
        // over the ModuleInfo section.
        {"a document type that the rewrite would let run on", "PC1",
         "<!DOCTYPE Module [ x><Module><ModuleInfo></ModuleInfo><Errors>\"</Errors><B/></Module>"
         "]><Module><C/></Module>",
         "<!DOCTYPE Module [ x><Module><ModuleInfo></ModuleInfo><Errors>\"</Errors><B/></Module>"
         "]><Module><C/></Module>"},
        {"an encoding named where the LockedBy element moves it on", "PC1",
         "<Module><ModuleInfo></ModuleInfo><Note Text='" + std::string(100, '.') +
             " encoding=\"ISO-8859-1\"'/><B>\xC3\xA9</B></Module>",
         "<Module><ModuleInfo></ModuleInfo><Note Text='" + std::string(100, '.') +
             " encoding=\"ISO-8859-1\"'/><B>\xC3\xA9</B></Module>",
         true, kPlainHead},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The holder is set before each case, so no case relies on the one before it.
        tDriver.Lock(c.holder);
        const std::string file = Write(c.head + c.before);
        EXPECT_EQ(c.rewritten, tDriver.UpdateConfigurationFileXml(file, true));
        // The whole file is compared, head included, so the declaration must come through the
        // rewrite unchanged.
        EXPECT_EQ(c.head + c.after, kovetest::ReadFile(file));
    }
}

TEST_F(QTXModuleInfo, DocumentsThatAreNotXmlConfigurationsAreLeftAlone)
{
    // The length is given explicitly because the text holds NUL bytes, where a plain char pointer
    // would stop.
    const std::string binary = std::string("<?bin\0\x01\x01\0\0\0\0\0\0\0\0", 16);
    // Both modes leave such a file unchanged and return true.
    for (bool textOnly : {true, false})
    {
        const std::string file = Write(binary);
        EXPECT_TRUE(tDriver.UpdateConfigurationFileXml(file, textOnly));
        EXPECT_EQ(binary, kovetest::ReadFile(file));
    }
    // Nothing in hand: the in-memory update has nothing to do.
    EXPECT_TRUE(tDriver.UpdateConfigurationFileXml("", false));
    // An XML document of another kind cannot be loaded as a configuration.
    const std::string other = std::string(kHead) + "<Ping/>\n";
    const std::string file = Write(other);
    EXPECT_FALSE(tDriver.UpdateConfigurationFileXml(file, false));
    EXPECT_EQ(other, kovetest::ReadFile(file));
}

TEST_F(QTXModuleInfo, TheDocumentUpdateWritesAbilitiesAndSignalDescriptions)
{
    // The empty-named row ends the table, so "After" never appears. A null unit means the Ability
    // has no Unit attribute.
    static const AbilityItem_t table[] = {
        {"Channels", "16", nullptr},
        {"Range", "10", "V"},
        {"", "ignored", nullptr},
        {"After", "end", nullptr},
    };
    tDriver.SetAbilities(12.5, 5, 0, 7, table); // no filter abilities without a biquad delay
    const std::string file =
        Write(std::string(kHead) +
              "<Module Name=\"XY-10V\"><ModuleInfo><Abilities><Ability Name=\"Old\"/>"
              "</Abilities><LockedBy/></ModuleInfo>"
              "<Signals Name=\"AI\"><Signal Number=\"0\"/><Signal Number=\"3\">"
              "<Description>stale</Description></Signal></Signals>"
              "<Signals Name=\"DO\"><Signal Number=\"1\"/></Signals></Module>");
    // textOnly false selects the full update, which writes abilities and descriptions.
    ASSERT_TRUE(tDriver.UpdateConfigurationFileXml(file, false));

    XMLNode abilities = Node(file, "ModuleInfo/Abilities");
    // Five abilities: MinSysClockPeriod from the clock of 12.5, the two power entries from the
    // delay of 7, then Channels and Range. The old "Old" entry does not survive.
    ASSERT_EQ(5, abilities.nChildNode("Ability"));
    const char* expected[][3] = {
        {"MinSysClockPeriod", "12.5", "us"},
        {"PowerFrequencyAvailable", "true", nullptr},
        {"PowerFrequencyMeasurementDelay", "7", "us"},
        {"Channels", "16", nullptr},
        {"Range", "10", "V"},
    };
    for (int i = 0; i < 5; ++i)
    {
        XMLNode ability = abilities.getChildNode("Ability", i);
        EXPECT_STREQ(expected[i][0], ability.getAttribute("Name"));
        EXPECT_STREQ(expected[i][1], ability.getAttribute("Value"));
        if (expected[i][2] == nullptr)
            EXPECT_FALSE(ability.isAttributeSet("Unit")) << i;
        else
            EXPECT_STREQ(expected[i][2], ability.getAttribute("Unit"));
    }
    // The new Abilities element follows the other children of ModuleInfo.
    EXPECT_STREQ("Abilities", Node(file, "ModuleInfo").getChildNode(1).getName());

    XMLNode ai = Node(file, "Signals");
    // Each description comes from GetSignalDescription with the list's Name and the signal's
    // Number. The stale text is replaced, and only one Description remains.
    EXPECT_STREQ("AI#0", ai.getChildNode("Signal", 0).getChildNode("Description").getText());
    EXPECT_STREQ("AI#3", ai.getChildNode("Signal", 1).getChildNode("Description").getText());
    EXPECT_EQ(1, ai.getChildNode("Signal", 1).nChildNode("Description"));
    // Node follows the first child by name, so the second Signals list is reached through tTree.
    XMLNode doList = tTree.getChildNode("Module").getChildNode("Signals", 1);
    EXPECT_STREQ("DO#1", doList.getChildNode("Signal").getChildNode("Description").getText());
}

TEST_F(QTXModuleInfo, FilterAbilitiesNeedBothDelaysAndADocumentWithoutModuleInfoGetsNone)
{
    // With clock and power at 0 only the filter abilities appear: the ADC delay of 5 and the
    // biquad delay of 0.5 give three entries, the last with the value 0.5.
    tDriver.SetAbilities(0, 5, 0.5, 0, nullptr);
    std::string file = Write(std::string(kHead) + "<Module Name=\"XY-10V\"><ModuleInfo/></Module>");
    ASSERT_TRUE(tDriver.UpdateConfigurationFileXml(file, false));
    XMLNode abilities = Node(file, "ModuleInfo/Abilities");
    ASSERT_EQ(3, abilities.nChildNode("Ability"));
    EXPECT_STREQ("UserFilterAvailable", abilities.getChildNode(0).getAttribute("Name"));
    EXPECT_STREQ("0.5", abilities.getChildNode(2).getAttribute("Value"));

    file = Write(std::string(kHead) +
                 "<Module Name=\"XY-10V\"><Signals Name=\"AI\"><Signal Number=\"0\"/></Signals>"
                 "</Module>");
    ASSERT_TRUE(tDriver.UpdateConfigurationFileXml(file, false));
    // No ModuleInfo is created, and the signals get no descriptions either; the Signal itself
    // stays.
    EXPECT_TRUE(Node(file, "ModuleInfo").isEmpty());
    EXPECT_TRUE(Node(file, "Signals/Signal/Description").isEmpty());
    EXPECT_FALSE(Node(file, "Signals/Signal").isEmpty());
}

TEST_F(QTXModuleInfo, TheModuleDescriptionNamesTheModuleAndItsStamp)
{
    tDriver.SetStamp("52.374100", "<42>");
    ASSERT_TRUE(tDriver.WriteModuleInfoFile());
    const std::string file = sDir + "ModuleInfo.xml";
    XMLNode root = XMLNode::parseFile(file.c_str()).getChildNode("Module");
    EXPECT_STREQ("XY-10V", root.getAttribute("Name"));
    XMLNode stamp = root.getChildNode("Stamp");
    const char* names[] = {"ProductName", "ProductNumber", "ProductionDate", "ProducerName",
                           "HwVersion",   "SwVersion",     "SerialNumber",   "ModuleId"};
    // A null entry means no text at all. "<42>" must read back unchanged, so the serial number
    // comes through escaping intact.
    const char* texts[] = {"XY-10V", "52.374100", nullptr, nullptr, "0A", "--", "<42>", nullptr};
    ASSERT_EQ(8, stamp.nChildNode());
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_STREQ(names[i], stamp.getChildNode(i).getName());
        EXPECT_STREQ(texts[i], stamp.getChildNode(i).getText()) << names[i];
    }
}

TEST(QTXModuleInfoPath, NamesWithoutALeadingSlashLieInTheDriverDirectory)
{
    // A local driver outside the fixture; only sDirectory matters to the path conversion.
    class CPathDriver : public CQTX
    {
    public:
        std::string GetModuleName() override { return "P"; }
        void InitCQTX() override {}
        void BootHardware() override {}
        bool ParseAndCheckConfiguration(int&) override { return true; }
        void SetHardwareConfiguration() override {}
        void SetDirectory(const std::string& d) { sDirectory = d; }
    } driver;
    driver.SetDirectory("/drv/");
    // A leading "/" keeps the name as it is. Any other name, the empty one included, is put after
    // sDirectory, which need not exist.
    EXPECT_EQ("/abs/x.xml", driver.FileNameToAbsolutePath("/abs/x.xml"));
    EXPECT_EQ("/drv/x.xml", driver.FileNameToAbsolutePath("x.xml"));
    EXPECT_EQ("/drv/sub/x.xml", driver.FileNameToAbsolutePath("sub/x.xml"));
    EXPECT_EQ("/drv/", driver.FileNameToAbsolutePath(""));
}
} // namespace
