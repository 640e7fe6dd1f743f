#include "QTXXmlCompare.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The Module element of a document, read as the framework reads a file.
XMLNode ModuleOf(const std::string& text)
{
    XMLResults results;
    XMLNode module = XMLNode::openBufferHelper(text.data(), text.size(), "Module", &results);
    EXPECT_EQ(results.error, eXMLErrorNone) << text;
    return module;
}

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
    std::string text = kWritten;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(XmlCompare, ModuleConfigurationsWrittenOtherwiseReadTheSame)
{
    const std::string enable = "<Property Name=\"Enable\" Value=\"true\"/>";
    const struct
    {
        const char* what;
        std::string text;
        bool same;
    } cases[] = {
        {"attributes in another order",
         Edited(enable, "<Property Value=\"true\" Name=\"Enable\"/>"), true},
        {"single quotes", Edited(enable, "<Property Name='Enable' Value='true'/>"), true},
        {"an end tag for an empty element",
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\"></Property>"), true},
        {"character references",
         Edited(enable, "<Property Name=\"Ena&#98;le\" Value=\"&#x74;rue\"/>"), true},
        {"a reference for the ampersand in a text", Edited("Pump &amp; valve", "Pump &#38; valve"),
         true},
        {"blanks inside a tag", Edited(enable, "<Property\n  Name = \"Enable\"\tValue=\"true\" />"),
         true},
        {"another layout", Edited("\t\t\t<Value>16</Value>\n", "<Value> 16\n</Value>"), true},
        {"a CDATA section for a text", Edited("<Value>16</Value>", "<Value><![CDATA[16]]></Value>"),
         true},
        {"a comment", Edited("<Value>16</Value>", "<!-- count --><Value>16</Value>"), true},
        {"names in other case", Edited(enable, "<property name=\"Enable\" value=\"true\"/>"), true},
        {"a lock's LockedBy in the module information",
         Edited("</ModuleInfo>", "<LockedBy>Bench 7</LockedBy></ModuleInfo>"), true},
        {"an Errors section of the root with a warning",
         Edited("</Module>", "<Errors><Warning Type=\"ParameterError\" Name=\"x\" "
                             "Text=\"y\"/></Errors></Module>"),
         true},
        {"another value",
         Edited("Value=\"true\"/>\n\t\t\t\t<Property Name=\"PowerOn\"",
                "Value=\"false\"/>\n\t\t\t\t<Property Name=\"PowerOn\""),
         false},
        {"another text", Edited("<Value>16</Value>", "<Value>15</Value>"), false},
        {"blanks inside a text", Edited("Pump &amp; valve", "Pump  &amp; valve"), false},
        {"an attribute more",
         Edited(enable, "<Property Name=\"Enable\" Value=\"true\" Unit=\"V\"/>"), false},
        {"an element more",
         Edited("</Properties>", "<Property Name=\"Range\" Value=\"1\"/>"
                                 "</Properties>"),
         false},
        {"elements in another order",
         Edited(enable + "\n\t\t\t\t<Property Name=\"PowerOn\" Value=\"true\"/>",
                "<Property Name=\"PowerOn\" Value=\"true\"/>" + enable),
         false},
        {"an empty value in place of a text", Edited("<Value>16</Value>", "<Value/>"), false},
        {"an Errors section below the root",
         Edited("</Signals>", "<Errors><Error Name=\"x\"/></Errors></Signals>"), false},
        {"a LockedBy outside the module information",
         Edited("</Signals>", "<LockedBy>Bench 7</LockedBy></Signals>"), false},
    };
    const XMLNode written = ModuleOf(kWritten);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const XMLNode other = ModuleOf(c.text);
        EXPECT_EQ(XMLSameModuleConfiguration(written, other), c.same);
        EXPECT_EQ(XMLSameModuleConfiguration(other, written), c.same);
    }
    // A document in another charset reads as its characters.
    EXPECT_TRUE(XMLSameModuleConfiguration(
        ModuleOf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Module><T>\xE4</T></Module>"),
        ModuleOf(kDeclaration + "<Module><T>\xC3\xA4</T></Module>")));
    // Only a module configuration's own sections are aside.
    const XMLNode withErrors = ModuleOf(Edited("</Module>", "<Errors/></Module>"));
    EXPECT_FALSE(XMLSameElement(written, withErrors));
    EXPECT_TRUE(XMLSameElement(written, ModuleOf(Edited(enable, "<Property Value='true' "
                                                                "Name='Enable'/>"))));
    EXPECT_FALSE(XMLSameModuleConfiguration(written, XMLNode()));
    EXPECT_TRUE(XMLSameModuleConfiguration(XMLNode(), XMLNode()));
}
} // namespace
