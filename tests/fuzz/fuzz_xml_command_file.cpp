// Fuzz target: an XML request file as the request server hands it to the driver.
//
// The input is the file. Its kind and root tag are peeked at as the dispatch does
// (CQTXCommandFile::GetFileType, GetFileTag), it is loaded with CQTXXml::LoadFile by that root
// name and by the Module tag, and a loaded document is read the way drivers read requests:
// every signal list, signal and property with the value readers, then answered with errors
// and stored; the stored reply loads again by the name its root went out under, with its
// errors.
#include "FuzzSupport.h"
#include "QTXConvert.h"
#include "QTXXml.h"

#include <string>

using kovefuzz::Fail;

namespace
{

const Item_t aFuzzItems[] = {{"Input", 0}, {"Output", 1}, {"true", 2}, {nullptr, -1}};

// Reads every property of the selected property list.
void ReadProperties(CQTXXml& xml)
{
    for (std::string name = xml.SelectPropertyByOrder(true); !name.empty();
         name = xml.SelectPropertyByOrder(false))
    {
        int32_t ints[8];
        double floats[8];
        bool bools[8];
        xml.GetStringProperty();
        xml.GetIntProperty();
        xml.GetFloatProperty();
        if (xml.GetIntArrayProperty(ints, 8, true) > 8 ||
            xml.GetFloatArrayProperty(floats, 8) > 8 || xml.GetBoolArrayProperty(bools, 8) > 8)
            Fail("array reader wrote past its maximum");
        xml.GetListProperty(aFuzzItems, true);
    }
}

void ReadLikeADriver(CQTXXml& xml)
{
    xml.GetRootTagNameAttribute();
    xml.GetAttributeKeepConnection();
    std::string slot, list;
    int lists = 0;
    for (int count = xml.SelectSignalListByOrder(slot, list, true); count != -1 && lists < 64;
         count = xml.SelectSignalListByOrder(slot, list, false), ++lists)
    {
        try
        {
            xml.SelectSignalByNumber(-1, false);
            ReadProperties(xml);
        }
        catch (CQTXError&)
        {
            // A list without global properties.
        }
        int signals = 0;
        for (int number = xml.SelectSignalByOrder(true); number != -1 && signals < 256;
             number = xml.SelectSignalByOrder(false), ++signals)
        {
            xml.GetName();
            ReadProperties(xml);
            int32_t gain[2];
            xml.ReadIntProperty("Gain", gain, 2, true, -10, 10, false);
            uint32_t flags = 0;
            xml.ReadBooleanProperty("Enable", &flags, 3);
            xml.SetPropertyError("FuzzError", "refused <&\">");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kovefuzz::CMemoryFile file("xml_request");
    static kovefuzz::CMemoryFile reply("xml_reply");
    file.Set(data, size);

    const int type = CQTXCommandFile::GetFileType(file.Path());
    const std::string root = CQTXCommandFile::GetFileTag(file.Path());
    if (type < QTX_FILE_TYPE_NONE || type > QTX_FILE_TYPE_BINARY)
        Fail("unknown file type");

    CQTXXml xml;
    const bool byName = !root.empty() && xml.LoadFile(file.Path(), root.c_str());
    if (!byName && !xml.LoadFile(file.Path(), static_cast<unsigned short>(257)))
    {
        if (xml.GetType() != QTX_FILE_TYPE_NONE)
            Fail("failed load left a document behind");
        return 0;
    }
    if (xml.GetType() != QTX_FILE_TYPE_XML)
        Fail("loaded document has no type");
    try
    {
        ReadLikeADriver(xml);
    }
    catch (CQTXError&)
    {
        // Writers throw when nothing is selected; that is their way to refuse.
    }
    xml.SetError(CQTXError("Fuzz", "text with <markup> & \"quotes\"", __FILE__, __LINE__));
    xml.SetStdError(-259);
    if (!xml.StoreFile(reply.Path(), true))
        Fail("loaded document could not be stored");

    // What the framework stores, it loads again, by the name its root went out under, with
    // the errors the reply was given. The peeked tag is letters, digits and '_', and the loaded
    // root is of that name: a name XML allows goes out as it is (a root named PRE, whose bare
    // start tag would open a PRE section, with a blank before its '>'); one that starts with a
    // digit, which XML does not allow, gets a '_' before it, unless the document is kept in a
    // charset the C library does not know, whose names keep their bytes. (No driver loads such
    // a root: requests are dispatched by their command tags, whose names XML all allows, and a
    // request of another root gets no reply.)
    CQTXXml again;
    const bool digit = byName && root[0] >= '0' && root[0] <= '9';
    if (!again.LoadFile(reply.Path(), byName ? root.c_str() : "Module") &&
        !(digit && again.LoadFile(reply.Path(), ("_" + root).c_str())))
        Fail("stored reply does not load");
    // A name that had to be mended goes out with a '_' in it and can then be written as
    // another element's: only a root whose name has none is sure to be the one found again.
    if (digit || (byName && root.find('_') != std::string::npos))
        return 0;
    const XMLNode errors = again.GetXMLNodeRoot().getChildNode("Errors");
    const int entries = errors.nChildNode();
    if (entries != xml.GetXMLNodeRoot().getChildNode("Errors").nChildNode() || entries < 2 ||
        !SameString(errors.getChildNode(entries - 2).getAttribute("Name"), "Fuzz") ||
        !SameString(errors.getChildNode(entries - 1).getAttribute("Name"), "LengthShort"))
        Fail("stored reply lost its errors");
    return 0;
}
