/*
 * Checks XMLSameModuleConfiguration and XMLSameElement against pairs of module documents that
 * differ either only in how they are written or in what a reader gets back from them. Each
 * document is parsed from memory down to its Module element. Most pairs start from kWritten and
 * change it with Edited, which swaps one exact substring. Every pair is compared in both
 * directions, and each document is also written out in both writer formats, read again, and
 * compared with itself, so equality has to survive a round trip through the writer. A few single
 * checks then cover a Latin-1 declaration, how the two comparison functions differ on an Errors
 * section, and empty nodes.
 */
#include "QTXXmlCompare.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The Module element of a document, read as the framework reads a file.
XMLNode ModuleOf(const std::string& text)
{
    // A parse error is recorded as a test failure that shows the text, but the node is still
    // returned, so the remaining checks of the case still run.
    XMLResults results;
    XMLNode module = XMLNode::openBufferHelper(text.data(), text.size(), "Module", &results);
    EXPECT_EQ(results.error, eXMLErrorNone) << text;
    return module;
}

// Prepending this to kWritten and to the UTF-8 side of the charset check makes both read as UTF-8.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// A module configuration in the layout the framework writes.
const std::string kWritten = kDeclaration +
                             "<Module Name=\"m\">\n"
                             "\t<ModuleInfo>\n\t\t<UserText>Pump &amp; valve</UserText>\n"
                             "\t</ModuleInfo>\n"
                             "\t<Signals Name=\"AnalogOut\">\n"
                             "\t\t<NumberOfSignals>\n\t\t\t<Value>16</Value>\n"
                             "\t\t</NumberOfSignals>\n"
                             "\t\t<Signal Number=\"0\">\n\t\t\t<Properties>\n"
                             "\t\t\t\t<Property Name=\"Enable\" Value=\"true\"/>\n"
                             "\t\t\t\t<Property Name=\"PowerOn\" Value=\"true\"/>\n"
                             "\t\t\t</Properties>\n\t\t</Signal>\n"
                             "\t</Signals>\n"
                             "</Module>\n";

// The written configuration with one piece replaced.
std::string Edited(const std::string& from, const std::string& to)
{
    // Only the first match is replaced, so every from string has to be unique in kWritten or must
    // target its first occurrence. The "another value" case passes the longer Value="true"/> plus
    // the next PowerOn tag, because Value="true"/> alone matches twice.
    std::string text = kWritten;
    const size_t at = text.find(from);
    // A from string that is not in the text is reported with the string that was searched for.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Each pair is judged as the reader reads both documents: the same where every name, value and
// text it gives back is the same (names as its lookups take them), different otherwise.
TEST(XmlCompare, ModuleConfigurationsWrittenOtherwiseReadTheSame)
{
    // This matches only the Enable property, because PowerOn's tag has a different Name, so edits
    // of enable leave PowerOn as written.
    const std::string enable = "<Property Name=\"Enable\" Value=\"true\"/>";
    const std::string value = "<Value>16</Value>";
    // In each case, what names it in the trace, a and b are whole documents, and same is the
    // expected result for both argument orders. The true cases come first. After them come the
    // false cases, which include an Errors section or a LockedBy at any place other than directly
    // under the root or inside ModuleInfo.
    const struct
    {
        const char* what;
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        // Written otherwise, read the same.
        {"attributes in another order", kWritten,
         Edited(enable, "<Property Value=\"true\" Name=\"Enable\"/>"), true},
        {"single quotes", kWritten, Edited(enable, "<Property Name='Enable' Value='true'/>"), true},
        {"an end tag for an empty element", kWritten,
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\"></Property>"), true},
        {"character references", kWritten,
         Edited(enable, "<Property Name=\"Ena&#98;le\" Value=\"&#x74;rue\"/>"), true},
        {"a reference for the ampersand in a text", kWritten,
         Edited("Pump &amp; valve", "Pump &#38; valve"), true},
        {"blanks inside a tag", kWritten,
         Edited(enable, "<Property\n  Name = \"Enable\"\tValue=\"true\" />"), true},
        {"another layout", kWritten, Edited("\t\t\t<Value>16</Value>\n", "<Value> 16\n</Value>"),
         true},
        {"layout around a blank that came as a reference", Edited(value, "<Value>&#32;16</Value>"),
         Edited(value, "<Value>\n\t&#32;16 </Value>"), true},
        {"a comment between two parts of a text, which the reader joins", kWritten,
         Edited(value, "<Value>1<!-- count -->6</Value>"), true},
        {"a carriage return in a CDATA section as the writer writes it",
         Edited(value, "<Value><![CDATA[1\r6]]></Value>"),
         Edited(value, "<Value><![CDATA[1]]>&#13;<![CDATA[6]]></Value>"), true},
        {"names in other case", kWritten,
         Edited(enable, "<property name=\"Enable\" value=\"true\"/>"), true},
        {"names that differ in case only, in another order among the others",
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" value=\"false\"/>"),
         Edited(enable, "<Property value=\"true\" NAME=\"Enable\" VALUE=\"false\"/>"), true},
        {"a lock's LockedBy in the module information", kWritten,
         Edited("</ModuleInfo>", "<LockedBy>Bench 7</LockedBy></ModuleInfo>"), true},
        {"an Errors section of the root with a warning", kWritten,
         Edited("</Module>", "<Errors><Warning Type=\"ParameterError\" Name=\"x\" "
                             "Text=\"y\"/></Errors></Module>"),
         true},
        // Read otherwise.
        {"another value", kWritten,
         Edited("Value=\"true\"/>\n\t\t\t\t<Property Name=\"PowerOn\"",
                "Value=\"false\"/>\n\t\t\t\t<Property Name=\"PowerOn\""),
         false},
        {"another text", kWritten, Edited(value, "<Value>15</Value>"), false},
        {"blanks inside a text", kWritten, Edited("Pump &amp; valve", "Pump  &amp; valve"), false},
        {"a blank that came as a reference at a text's start", kWritten,
         Edited(value, "<Value>&#32;16</Value>"), false},
        {"a tab that came as a reference at a text's end", kWritten,
         Edited(value, "<Value>16&#9;</Value>"), false},
        {"a CDATA section in place of a text", kWritten,
         Edited(value, "<Value><![CDATA[16]]></Value>"), false},
        {"another CDATA section", Edited(value, "<Value><![CDATA[16]]></Value>"),
         Edited(value, "<Value><![CDATA[17]]></Value>"), false},
        {"another PRE section", Edited(value, "<Value><PRE>16</PRE></Value>"),
         Edited(value, "<Value><PRE>17</PRE></Value>"), false},
        {"a comment", kWritten, Edited(value, "<!-- count -->" + value), false},
        {"a processing instruction", kWritten, Edited("</Signals>", "<?check x?></Signals>"),
         false},
        {"values swapped between names that differ in case only",
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" value=\"false\"/>"),
         Edited(enable, "<Property Name=\"Enable\" Value=\"false\" value=\"true\"/>"), false},
        {"a letter outside ASCII in another case in a name",
         Edited("UserText>Pump &amp; valve</UserText", "UserText\xC3\x84>x</UserText\xC3\x84"),
         Edited("UserText>Pump &amp; valve</UserText", "UserText\xC3\xA4>x</UserText\xC3\xA4"),
         false},
        {"an attribute without a value in place of an empty one",
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" Unit=\"\"/>"),
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" Unit/>"), false},
        {"an attribute more", kWritten,
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" Unit=\"V\"/>"), false},
        {"an element more", kWritten,
         Edited("</Properties>", "<Property Name=\"Range\" Value=\"1\"/>"
                                 "</Properties>"),
         false},
        {"elements in another order", kWritten,
         Edited(enable + "\n\t\t\t\t<Property Name=\"PowerOn\" Value=\"true\"/>",
                "<Property Name=\"PowerOn\" Value=\"true\"/>" + enable),
         false},
        {"an empty value in place of a text", kWritten, Edited(value, "<Value/>"), false},
        {"an Errors section below the root", kWritten,
         Edited("</Signals>", "<Errors><Error Name=\"x\"/></Errors></Signals>"), false},
        {"a LockedBy outside the module information", kWritten,
         Edited("</Signals>", "<LockedBy>Bench 7</LockedBy></Signals>"), false},
    };
    // SCOPED_TRACE attaches the case's text to every failure inside the loop, so a failing
    // expectation names its pair.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const XMLNode a = ModuleOf(c.a);
        const XMLNode b = ModuleOf(c.b);
        // The comparison runs in both orders, so it has to be symmetric. For example, an attribute
        // found on only one side must be caught whichever side is passed first.
        EXPECT_EQ(XMLSameModuleConfiguration(a, b), c.same);
        EXPECT_EQ(XMLSameModuleConfiguration(b, a), c.same);
        // Each document reads the same as itself written out by the writer and read again.
        for (const XMLNode& document : {a, b})
        {
            // Both values of writeToString's format argument are used, so both writer layouts must
            // read back as the original.
            for (char format : {0, 1})
            {
                std::string rewritten;
                // ASSERT_EQ ends the whole test if the writer fails, since comparing against an
                // unwritten string would mean nothing.
                ASSERT_EQ(document.writeToString(rewritten, nullptr, format), eXMLErrorNone);
                EXPECT_TRUE(XMLSameModuleConfiguration(document, ModuleOf(rewritten))) << rewritten;
            }
        }
    }
    // A document in another charset reads as its characters.
    EXPECT_TRUE(XMLSameModuleConfiguration(
        ModuleOf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Module><T>\xE4</T></Module>"),
        ModuleOf(kDeclaration + "<Module><T>\xC3\xA4</T></Module>")));
    // Only a module configuration's own sections are aside.
    const XMLNode written = ModuleOf(kWritten);
    // An empty Errors element under the root is enough to tell the two functions apart.
    const XMLNode withErrors = ModuleOf(Edited("</Module>", "<Errors/></Module>"));
    // XMLSameElement does not set aside the root's Errors section the way
    // XMLSameModuleConfiguration does. Attribute order still does not matter to it, as the next
    // check shows.
    EXPECT_FALSE(XMLSameElement(written, withErrors));
    EXPECT_TRUE(XMLSameElement(written, ModuleOf(Edited(enable, "<Property Value='true' "
                                                                "Name='Enable'/>"))));
    // An empty node never matches a loaded module, but two empty nodes compare equal.
    EXPECT_FALSE(XMLSameModuleConfiguration(written, XMLNode()));
    EXPECT_TRUE(XMLSameModuleConfiguration(XMLNode(), XMLNode()));
}
} // namespace
