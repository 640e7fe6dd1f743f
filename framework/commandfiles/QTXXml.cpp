/*
 * Loads a command document into an XMLNode tree from a file or a buffer, or builds a new one, then
 * picks its root element by name or by command tag number. Reading and writing then go down a
 * chain of selections kept in members: root, signal list, signal, property list, property. Getters
 * and setters act only on the property selected last. The ByOrder calls walk with index cursors
 * that Delete resets, and the Read helpers write their failures as Error attributes on the
 * property. Delete must drop every handle, because the last handle on the top node frees the whole
 * tree.
 */
#include "QTXXml.h"

#include "QTXCommandTags.h"
#include "QTXGlobal.h"

const std::string sXmlStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
const std::string sEmptyString;

namespace
{
// Location of the errors this unit throws.
const char* const kUnit = "QTXXml";

// Looks up the name of a command tag number in aCommandTags; callers hand the result to SelectRoot
// or New, which refuse a null or empty name.
const char* TagName(unsigned tag)
{
    return ItemIntToString(aCommandTags, static_cast<int>(tag));
}

// Takes the count stored in the list's NumberOfSignals/Value text as it stands; it does not count
// the Signal children.
int32_t NumberOfSignals(const XMLNode& list)
{
    return StringToInt(list.getChildNode("NumberOfSignals").getChildNode("Value").getText());
}
} // namespace

// Every cursor starts at 0, so the first ByOrder call without restart still begins at the first
// item.
CQTXXml::CQTXXml() : m_iNextSignalList(0), m_iNextSignal(0), m_iNextProperty(0) {}

CQTXXml::~CQTXXml()
{
    // Delete drops every handle first, so the tree is already freed when heap_minimize runs.
    Delete();
    heap_minimize();
}

// ---- Documents

int CQTXXml::GetType() const
{
    return m_xTop.isEmpty() ? QTX_FILE_TYPE_NONE : QTX_FILE_TYPE_XML;
}

bool CQTXXml::LoadTree(const char* path)
{
    // Delete first frees the old tree and clears the old parse error, so a failed load never
    // leaves the previous document selected.
    Delete();
    XMLResults results;
    m_xTop = XMLNode::openFileHelper(path, nullptr, &results, m_nItemBound);
    return KeepTree(results);
}

bool CQTXXml::LoadTree(const char* data, size_t length)
{
    Delete();
    XMLResults results;
    m_xTop = XMLNode::openBufferHelper(data, length, nullptr, &results, m_nItemBound);
    return KeepTree(results);
}

// Any result other than eXMLErrorNone counts as failure, including the parser's warning for an
// element never closed, so such a document is refused here.
bool CQTXXml::KeepTree(const XMLResults& results)
{
    if (results.error != eXMLErrorNone || m_xTop.isEmpty())
    {
        Delete();
        if (results.error != eXMLErrorNone)
            m_sParseError = std::string(XMLNode::getError(results.error)) + " at line " +
                            std::to_string(results.nLine) + ", column " +
                            std::to_string(results.nColumn);
        return false;
    }
    return true;
}

bool CQTXXml::SelectRoot(const char* rootName)
{
    if (rootName == nullptr || *rootName == '\0')
        return false;
    // The root is an element, never a processing instruction of its name (<?Ping?><Ping/>):
    // what is written into an instruction goes out beside it, not in it.
    int next = 0;
    // getChildNode with &next resumes behind the previous match; with <?Ping?><Ping/> the first
    // call returns the instruction (next becomes 1), and the second returns the element.
    do
        m_xRoot = m_xTop.getChildNode(rootName, &next);
    while (!m_xRoot.isEmpty() && m_xRoot.isDeclaration());
    if (m_xRoot.isEmpty())
        return false;
    // The root's Name attribute, which New writes and CutToError carries over.
    m_sRootName = CharPointerToString(m_xRoot.getAttribute("Name"));
    return true;
}

bool CQTXXml::LoadFile(const char* path, const char* rootName)
{
    if (!LoadTree(path))
        return false;
    if (!SelectRoot(rootName))
    {
        Delete();
        return false;
    }
    return true;
}

bool CQTXXml::LoadFile(const char* path, unsigned short tag)
{
    // The high bit of the tag is masked off, so 0x8005 selects number 5, while both 0 and 0x8000
    // fail and leave no tree.
    if ((tag & 0x7FFFu) == 0)
    {
        Delete();
        return false;
    }
    if (!LoadTree(path)) // empty, with the parser's error kept
        return false;
    return SelectRootByTag(tag);
}

bool CQTXXml::LoadBuffer(const char* data, size_t length, unsigned short tag)
{
    if ((tag & 0x7FFFu) == 0)
    {
        Delete();
        return false;
    }
    if (!LoadTree(data, length)) // empty, with the parser's error kept
        return false;
    return SelectRootByTag(tag);
}

bool CQTXXml::SelectRootByTag(unsigned short tag)
{
    const unsigned number = tag & 0x7FFFu;
    // Tries the table's name for the number first, which is the common case.
    if (SelectRoot(TagName(number)))
        return true;
    // A tag may have more than one name (Ping and NOP): take the first element whose name the
    // table maps to this number.
    for (int i = 0; i < m_xTop.nChildNode(); ++i)
    {
        XMLNode child = m_xTop.getChildNode(i);
        // Instructions are passed over here as in SelectRoot; ignoreCase is set for the name
        // lookup.
        if (!child.isDeclaration() &&
            ItemStringToInt(aCommandTags, child.getName(), true) == static_cast<int>(number))
            return SelectRoot(child.getName());
    }
    // Neither lookup found an element, so the tree is dropped; m_sParseError stays empty because
    // parsing itself succeeded.
    Delete();
    return false;
}

bool CQTXXml::StoreBuffer(std::string& out) const
{
    // Reset first, so the flag reports only this store; it is set when the writer passes its
    // output limit.
    m_bStoreTooLong = false;
    if (m_xTop.isEmpty())
        return false;
    // No encoding is named and the output is formatted; because New and CutToError put an xml
    // declaration first, documentHead adds no second one.
    const XMLError result = m_xTop.writeToString(out, nullptr, 1);
    m_bStoreTooLong = result == eXMLErrorTooLong;
    return result == eXMLErrorNone;
}

bool CQTXXml::StoreFile(const char* path, bool /*reply*/)
{
    m_bStoreTooLong = false;
    if (m_xTop.isEmpty())
        return false; // nothing would be written
    // writeToFile builds the whole text before opening the file, so a document too long to write
    // leaves no file behind.
    const XMLError result = m_xTop.writeToFile(path, nullptr, 1);
    m_bStoreTooLong = result == eXMLErrorTooLong;
    return result == eXMLErrorNone;
}

void CQTXXml::CutToError(const CQTXError& error)
{
    // Without a root there is nothing to carry over, and the tree stays as it is.
    if (m_xRoot.isEmpty())
        return;
    // A new tree rather than the old one emptied: dropping the root's content item by item
    // would cost as much as the content is long, once per item.
    XMLNode top = XMLNode::createXMLTopNode(nullptr);
    XMLNode declaration = top.addChild("xml", 1);
    declaration.addAttribute("version", "1.0");
    declaration.addAttribute("encoding", "utf-8");
    // The root is rebuilt under the same element name with its attributes in their order; only its
    // content is dropped.
    XMLNode root = top.addChild(m_xRoot.getName());
    for (int i = 0; i < m_xRoot.nAttribute(); ++i)
    {
        const XMLAttribute attribute = m_xRoot.getAttribute(i);
        root.addAttribute(attribute.lpszName, attribute.lpszValue);
    }
    // Copied before Delete, which clears m_sRootName.
    const std::string rootName = m_sRootName;
    Delete();
    // Delete has also cleared the signal and property selections and the cursors, so the new tree
    // starts with nothing below the root selected.
    m_xTop = top;
    m_xRoot = root;
    m_sRootName = rootName;
    // The error goes into a fresh Errors section of the rebuilt root.
    SetError(error);
}

void CQTXXml::Delete()
{
    m_xProperty = XMLNode();
    m_xPropertyList = XMLNode();
    m_xSignal = XMLNode();
    m_xSignalList = XMLNode();
    m_xRoot = XMLNode();
    m_xTop = XMLNode(); // the last handle on the top node frees the tree
    // Resetting the cursors makes the next ByOrder walks start from the first item of the new
    // tree.
    m_iNextSignalList = m_iNextSignal = m_iNextProperty = 0;
    m_sRootName.clear();
    m_sParseError.clear();
}

bool CQTXXml::New(const char* rootName, const char* name)
{
    // Delete runs before the argument check, so a failed New leaves no document at all.
    Delete();
    if (rootName == nullptr || *rootName == '\0')
        return false;
    m_xTop = XMLNode::createXMLTopNode(nullptr);
    // The declaration added here is what keeps documentHead from writing another one when the tree
    // is stored.
    XMLNode declaration = m_xTop.addChild("xml", 1);
    declaration.addAttribute("version", "1.0");
    declaration.addAttribute("encoding", "utf-8");
    m_xRoot = m_xTop.addChild(rootName);
    // Without a name the root has no Name attribute, and m_sRootName stays empty.
    if (name != nullptr)
    {
        m_xRoot.addAttribute("Name", name);
        m_sRootName = name;
    }
    return true;
}

bool CQTXXml::New(unsigned short tag, int /*length*/)
{
    // A zero tag fails and leaves no tree; any other tag goes through TagName to New by name.
    if (tag == 0)
    {
        Delete();
        return false;
    }
    return New(TagName(tag), nullptr);
}

void CQTXXml::SetError(CQTXError error)
{
    if (m_xRoot.isEmpty())
        return;
    // The Errors section is created once and reused, so each call appends one more entry to it.
    XMLNode errors = m_xRoot.getChildNode("Errors");
    if (errors.isEmpty())
        errors = m_xRoot.addChild("Errors");
    const char* kind;
    // DebugOutput and Note both become Info entries; every severity not listed becomes Error.
    switch (error.ErrorSeverity())
    {
    case DebugOutput:
    case Note:
        kind = "Info";
        break;
    case Warning:
        kind = "Warning";
        break;
    default:
        kind = "Error";
        break;
    }
    XMLNode entry = errors.addChild(kind);
    entry.addAttribute("Type", error.ErrorType().c_str());
    entry.addAttribute("Name", error.ErrorText().c_str());
    entry.addAttribute("Text", error.ErrorParameter().c_str());
    entry.addAttribute("Location", error.ErrorLocation().c_str());
    const int number = error.GetErrorNumber();
    // Only a negative number other than -260 is written as ErrorNr; zero and positive numbers add
    // no ErrorNr attribute.
    if (number < 0 && number != -260)
        entry.addAttribute("ErrorNr", std::to_string(number).c_str());
}

void CQTXXml::SetStdError(short number)
{
    // Non-negative numbers are not errors and add nothing.
    if (number >= 0)
        return;
    const char* text;
    const char* parameter;
    switch (number)
    {
    case -256:
        text = "NoXml";
        parameter = "Device does not support XML format";
        break;
    case -257:
        text = "RootTagUnknown";
        parameter = "RootTag is unknown";
        break;
    case -258:
        text = "NoMemory";
        parameter = "Not enough free memory is currently available on the device";
        break;
    case -259:
        text = "LengthShort";
        parameter = "Protocol error: length too short";
        break;
    // Every other negative number, -260 among them, gets the InternalError texts.
    default:
        text = "InternalError";
        parameter = "InternalError";
        break;
    }
    CQTXError error(text, parameter, nullptr, 0, Error, "GeneralError");
    // The number passes through SetError's ErrorNr rule, so -258 gets an ErrorNr attribute and
    // -260 does not.
    error.SetErrorNumber(number);
    SetError(error);
}

bool CQTXXml::Cfg_1st_Check(unsigned char /*maximum*/)
{
    return true;
}

void CQTXXml::SetAttributeKeepConnection(bool keep)
{
    // updateAttribute adds KeepConnection when it is missing and replaces its value otherwise.
    if (!m_xRoot.isEmpty())
        m_xRoot.updateAttribute(keep ? "true" : "false", nullptr, "KeepConnection");
}

bool CQTXXml::GetAttributeKeepConnection() const
{
    // Without a root or without the attribute, getAttribute gives null, which reads as false here.
    return SameString(m_xRoot.getAttribute("KeepConnection"), "true");
}

// ---- Selection

int CQTXXml::SelectSignalListByName(const char* moduleSlot, const char* name, bool create)
{
    // An empty name selects the root itself as the list, so properties stored directly under the
    // root are read through the same calls.
    if (name == nullptr || *name == '\0')
    {
        m_xSignalList = m_xRoot;
        return 0;
    }
    // The module slot filters only when it is given.
    const bool bySlot = moduleSlot != nullptr && *moduleSlot != '\0';
    m_xSignalList = XMLNode();
    int i = 0;
    // &i resumes the search behind each match, so every Signals child is visited once.
    for (XMLNode list = m_xRoot.getChildNode("Signals", &i); !list.isEmpty();
         list = m_xRoot.getChildNode("Signals", &i))
    {
        if (!SameString(list.getAttribute("Name"), name))
            continue;
        if (bySlot && !SameString(list.getAttribute("ModuleSlot"), moduleSlot))
            continue;
        m_xSignalList = list;
        return NumberOfSignals(list);
    }
    // Without create a missing list gives -1; with create the new list starts with a
    // NumberOfSignals/Value of "0".
    if (!create || m_xRoot.isEmpty())
        return -1;
    XMLNode list = m_xRoot.addChild("Signals");
    list.addAttribute("Name", name);
    if (bySlot)
        list.addAttribute("ModuleSlot", moduleSlot);
    list.addChild("NumberOfSignals").addChild("Value").addText("0");
    m_xSignalList = list;
    return 0;
}

int CQTXXml::SelectSignalListByOrder(std::string& moduleSlot, std::string& name, bool restart)
{
    if (restart)
        m_iNextSignalList = 0;
    // The cursor counts Signals children only; SelectSignalListByName does not move it.
    XMLNode list = m_xRoot.getChildNode("Signals", m_iNextSignalList);
    if (list.isEmpty())
    {
        moduleSlot.clear();
        name.clear();
        // At the end the cursor stays put, so further calls keep returning -1 until restart.
        return -1;
    }
    ++m_iNextSignalList;
    m_xSignalList = list;
    moduleSlot = CharPointerToString(list.getAttribute("ModuleSlot"));
    name = CharPointerToString(list.getAttribute("Name"));
    return NumberOfSignals(list);
}

void CQTXXml::SelectSignalByNumber(int number, bool create)
{
    // A negative number selects the list itself as the signal, and the list's own Properties child
    // as the property list.
    if (number < 0)
    {
        m_xSignal = m_xSignalList;
        m_xPropertyList = m_xSignalList.getChildNode("Properties");
        if (m_xPropertyList.isEmpty() && create)
            m_xPropertyList = m_xSignalList.addChild("Properties");
        if (m_xPropertyList.isEmpty())
            throw CQTXEXmlError("MissingSignal", "Global or signal properties missing", kUnit,
                                __LINE__, Error);
        return;
    }
    // Numbers match as decimal text, so 7 finds Number="7" but not Number="07".
    const std::string text = std::to_string(number);
    m_xSignal = XMLNode();
    int i = 0;
    for (XMLNode signal = m_xSignalList.getChildNode("Signal", &i); !signal.isEmpty();
         signal = m_xSignalList.getChildNode("Signal", &i))
    {
        if (SameString(signal.getAttribute("Number"), text.c_str()))
        {
            m_xSignal = signal;
            m_xPropertyList = signal.getChildNode("Properties");
            return;
        }
    }
    // The message names the list and the number, for example "Pumps:7".
    if (!create || m_xSignalList.isEmpty())
        throw CQTXEXmlError("MissingSignal",
                            CharPointerToString(m_xSignalList.getAttribute("Name")) + ":" + text,
                            kUnit, __LINE__, Error);
    // A new signal gets empty UserText and SignalType children and its own Properties, which
    // become the property list.
    XMLNode signal = m_xSignalList.addChild("Signal");
    signal.addAttribute("Number", text.c_str());
    signal.addChild("UserText");
    signal.addChild("SignalType");
    m_xPropertyList = signal.addChild("Properties");
    m_xSignal = signal;
    XMLNode count = m_xSignalList.getChildNode("NumberOfSignals").getChildNode("Value");
    // The stored count is raised by one, for example "2" to "3"; a list without that node keeps no
    // count.
    if (!count.isEmpty())
        count.updateText(std::to_string(StringToInt(count.getText()) + 1).c_str(), 0);
}

int CQTXXml::SelectSignalByOrder(bool restart)
{
    if (restart)
        m_iNextSignal = 0;
    XMLNode signal = m_xSignalList.getChildNode("Signal", m_iNextSignal);
    if (signal.isEmpty())
    {
        // At the end only the property list is dropped; the signal selected before stays selected.
        m_xPropertyList = XMLNode();
        return -1;
    }
    ++m_iNextSignal;
    m_xSignal = signal;
    m_xPropertyList = signal.getChildNode("Properties");
    return StringToInt(signal.getAttribute("Number"));
}

bool CQTXXml::SelectPropertyListByName(const char* name)
{
    int i = 0;
    // Only Properties children of the current signal are searched; on failure the property list
    // stays as it was.
    for (XMLNode list = m_xSignal.getChildNode("Properties", &i); !list.isEmpty();
         list = m_xSignal.getChildNode("Properties", &i))
    {
        if (SameString(list.getAttribute("Name"), name))
        {
            m_xPropertyList = list;
            return true;
        }
    }
    return false;
}

bool CQTXXml::SelectPropertyByName(const char* name, bool create)
{
    // With create a signal without Properties gets one, so a write always has a list to land in.
    if (m_xPropertyList.isEmpty() && create)
        m_xPropertyList = m_xSignal.addChild("Properties");
    if (m_xPropertyList.isEmpty())
    {
        m_xProperty = XMLNode();
        return false;
    }
    int i = 0;
    for (XMLNode property = m_xPropertyList.getChildNode("Property", &i); !property.isEmpty();
         property = m_xPropertyList.getChildNode("Property", &i))
    {
        // Names are compared with SameString against the Name attribute; the first match wins.
        if (SameString(property.getAttribute("Name"), name))
        {
            m_xProperty = property;
            return true;
        }
    }
    // Not found: with create a new property is selected. Without, nothing stays selected, so
    // that a following setter cannot change another property by mistake.
    m_xProperty = XMLNode();
    // A null name creates nothing and returns false.
    if (create && name != nullptr)
    {
        m_xProperty = m_xPropertyList.addChild("Property");
        m_xProperty.addAttribute("Name", name);
    }
    // False also when a property was just created, so true means only that it was already there.
    return false;
}

std::string CQTXXml::SelectPropertyByOrder(bool restart)
{
    if (restart)
        m_iNextProperty = 0;
    // Counts Property children of the current list; at the end m_xProperty is left empty, so
    // setters then throw.
    m_xProperty = m_xPropertyList.getChildNode("Property", m_iNextProperty);
    if (m_xProperty.isEmpty())
        return std::string();
    ++m_iNextProperty;
    return CharPointerToString(m_xProperty.getAttribute("Name"));
}

// ---- Values

XMLNode CQTXXml::ValueNode() const
{
    // A property keeps its value either in the Value attribute of a Value child or in its own
    // Value attribute; the child wins when it is there.
    XMLNode value = m_xProperty.getChildNode("Value");
    return value.isEmpty() ? m_xProperty : value;
}

std::string CQTXXml::GetStringProperty() const
{
    return CharPointerToString(ValueNode().getAttribute("Value"));
}

int32_t CQTXXml::GetIntProperty() const
{
    return StringToInt(GetStringProperty());
}

double CQTXXml::GetFloatProperty() const
{
    return StringToFloat(GetStringProperty());
}

int CQTXXml::GetIntArrayProperty(int32_t* values, int maximum, bool floatsAllowed) const
{
    const std::string text = GetStringProperty();
    // Conversion runs before the '.' check, so values may already be written when -1001 comes
    // back.
    const int count = StringToIntArray(text, values, maximum, 0);
    // Any '.' at all counts, so "1.0" is refused as well.
    if (!floatsAllowed && text.find('.') != std::string::npos)
        return -1001;
    return count;
}

int CQTXXml::GetFloatArrayProperty(double* values, int maximum) const
{
    return StringToFloatArray(GetStringProperty(), values, maximum, 0);
}

int CQTXXml::GetBoolArrayProperty(bool* values, int maximum) const
{
    return StringToBoolArray(GetStringProperty(), values, maximum, 0);
}

int CQTXXml::GetListProperty(const Item_t* table, bool ignoreCase) const
{
    return ItemStringToInt(table, GetStringProperty(), ignoreCase);
}

void CQTXXml::SetValue(const char* value, const char* whatFails)
{
    // Throws with the caller's text when no property is selected; a null value is written as an
    // empty one.
    if (m_xProperty.isEmpty())
        throw CQTXEXmlError("MissingXMLNode", whatFails, kUnit, __LINE__, Error);
    ValueNode().updateAttribute(value != nullptr ? value : "", nullptr, "Value");
}

void CQTXXml::SetStringProperty(const char* value)
{
    SetValue(value, "Can not set string value");
}

void CQTXXml::SetStringProperty(const std::string& value)
{
    SetValue(value.c_str(), "Can not set string value");
}

void CQTXXml::SetIntProperty(int32_t value)
{
    SetValue(IntToString(value, 10, 0).c_str(), "Can not set number value");
}

void CQTXXml::SetIntArrayProperty(const int32_t* values, int count)
{
    // A negative count throws before any conversion.
    if (count < 0)
        throw CQTXEXmlError("MissingXMLNode", "Can not set number values", kUnit, __LINE__, Error);
    SetValue(IntArrayToString(values, count, 10).c_str(), "Can not set number values");
}

void CQTXXml::SetFloatProperty(double value)
{
    SetValue(FloatToString(value, "%lg").c_str(), "Can not set number value");
}

void CQTXXml::SetFloatArrayProperty(const double* values, int count)
{
    if (count < 0)
        throw CQTXEXmlError("MissingXMLNode", "Can not set number values", kUnit, __LINE__, Error);
    SetValue(FloatArrayToString(values, count, true).c_str(), "Can not set number values");
}

void CQTXXml::SetListProperty(const Item_t* table, int value)
{
    SetValue(ItemIntToString(table, value), "Can not set list value");
}

void CQTXXml::SetPropertyError(const char* name, const char* text)
{
    // Error and ErrorNo go on the property element itself, not on its Value child.
    if (m_xProperty.isEmpty())
        throw CQTXEXmlError("MissingXMLNode", "Can not set error code", kUnit, __LINE__, Error);
    m_xProperty.updateAttribute(name != nullptr ? name : "", nullptr, "Error");
    m_xProperty.updateAttribute(text != nullptr ? text : "", nullptr, "ErrorNo");
}

void CQTXXml::SetPropertyError(const char* name, const std::string& text)
{
    SetPropertyError(name, text.c_str());
}

// ---- Signals

void CQTXXml::SetSignalType(const char* attribute, const char* value)
{
    XMLNode type = m_xSignal.getChildNode("SignalType");
    if (type.isEmpty())
        type = m_xSignal.addChild("SignalType");
    // With no signal selected, addChild gives an empty node and this throws.
    if (type.isEmpty())
        throw CQTXEXmlError("MissingXMLNode", "Can not generate <SignalType> node", kUnit, __LINE__,
                            Error);
    type.updateAttribute(value, nullptr, attribute);
}

std::string CQTXXml::GetName() const
{
    // The text sits under ModuleInfo when the signal has that section, and directly under the
    // signal otherwise.
    XMLNode holder = m_xSignal.getChildNode("ModuleInfo");
    if (holder.isEmpty())
        holder = m_xSignal;
    const char* text = holder.getChildNode("UserText").getText();
    if (text != nullptr)
        return text;
    // Used when there is no UserText text at all, for example for a list selected as its own
    // signal.
    return CharPointerToString(m_xSignal.getAttribute("Name"));
}

void CQTXXml::SetName(const std::string& name)
{
    XMLNode holder = m_xSignal.getChildNode("ModuleInfo");
    if (holder.isEmpty())
        holder = m_xSignal;
    XMLNode userText = holder.getChildNode("UserText");
    if (userText.isEmpty())
        userText = holder.addChild("UserText");
    // updateText with index 0 replaces the first text, or adds one when there is none.
    userText.updateText(name.c_str(), 0);
}

// ---- Reading with error recording

void CQTXXml::RecordError(const char* name, const std::string& text)
{
    // Nothing is recorded when no property is selected.
    if (!m_xProperty.isEmpty())
        SetPropertyError(name, text);
}

bool CQTXXml::SelectForReading(const char* name, bool recordMissing)
{
    // Create is set, so a missing property is added and selected, and the MissingProperty error
    // lands on that new element in the document.
    if (SelectPropertyByName(name, true))
        return true;
    if (recordMissing)
        RecordError("MissingProperty",
                    "Signal property " + CharPointerToString(name) + " is missing");
    return false;
}

bool CQTXXml::ReadBooleanProperty(const char* name, uint32_t* flags, int bit)
{
    if (!SelectForReading(name, true))
        return false;
    const int value = GetListProperty(aBoolItems, true);
    // Only 1 and 0 from aBoolItems count, with case ignored; any other text is a WrongValue.
    if (value != 0 && value != 1)
    {
        RecordError("WrongValue", "Allowed values are true and false");
        return false;
    }
    // Bits outside 0 to 31 are skipped, so only the result is given; bit 3 set to true gives flags
    // |= 8.
    if (flags != nullptr && bit >= 0 && bit < 32)
    {
        if (value == 1)
            *flags |= (1u << bit);
        else
            *flags &= ~(1u << bit);
    }
    return true;
}

bool CQTXXml::ReadBooleanPropertyNoError(const char* name, uint32_t* flags, int bit)
{
    // A missing property is still added, but without an error; a present one is read again below,
    // where a wrong value is still recorded.
    if (!SelectForReading(name, false))
        return false;
    return ReadBooleanProperty(name, flags, bit);
}

bool CQTXXml::ReadIntProperty(const char* name, int32_t* values, int count, bool checkRange,
                              int32_t minimum, int32_t maximum, bool floatsAllowed)
{
    if (!SelectForReading(name, true))
        return false;
    const int read = GetIntArrayProperty(values, count, floatsAllowed);
    // The count must match exactly: count 3 with "1 2" records "Got 2 integer values, but expected
    // 3".
    if (read != count)
    {
        if (read == -1001)
            RecordError("FloatValuesNotAllowed",
                        "Found a float value, but only integer is allowed");
        else
            RecordError("WrongNumberOfValues", "Got " + std::to_string(read) +
                                                   " integer values, but expected " +
                                                   std::to_string(count));
        return false;
    }
    if (checkRange)
    {
        // The range is inclusive at both ends.
        for (int i = 0; i < count; ++i)
        {
            if (values[i] < minimum || values[i] > maximum)
            {
                RecordError("WrongValue", "Value " + std::to_string(values[i]) +
                                              " is not in the range [" + std::to_string(minimum) +
                                              ".." + std::to_string(maximum) + "]");
                return false;
            }
        }
    }
    return true;
}

bool CQTXXml::ReadFloatProperty(const char* name, double* values, int count, bool checkRange,
                                double minimum, double maximum)
{
    if (!SelectForReading(name, true))
        return false;
    const int read = GetFloatArrayProperty(values, count);
    if (read != count)
    {
        RecordError("WrongNumberOfValues", "Got " + std::to_string(read) +
                                               " integer values, but expected " +
                                               std::to_string(count));
        return false;
    }
    if (checkRange)
    {
        for (int i = 0; i < count; ++i)
        {
            // written so that a value that is not a number is refused too
            if (!(values[i] >= minimum && values[i] <= maximum))
            {
                RecordError("WrongValue", "Value " + FloatToString(values[i], "%lg") +
                                              " is not in the range [" +
                                              FloatToString(minimum, "%lg") + ".." +
                                              FloatToString(maximum, "%lg") + "]");
                return false;
            }
        }
    }
    return true;
}

bool CQTXXml::ReadStringProperty(const char* name, std::string* value)
{
    if (!SelectForReading(name, true))
        return false;
    if (value != nullptr)
        *value = GetStringProperty();
    return true;
}

bool CQTXXml::ReadListProperty(const char* name, int* value, const Item_t* table, bool checkRange,
                               int minimum, int maximum, bool ignoreCase)
{
    if (!SelectForReading(name, true))
        return false;
    // The value is handed back even when it then fails the range check.
    const int v = GetListProperty(table, ignoreCase);
    if (value != nullptr)
        *value = v;
    if (checkRange && (v < minimum || v > maximum))
    {
        RecordError("WrongValue", "This value is not allowed");
        return false;
    }
    return true;
}

bool CQTXXml::WriteStringProperty(const char* name, const char* value)
{
    // The result is not checked: when nothing could be selected, SetStringProperty throws, so this
    // returns true or throws.
    SelectPropertyByName(name, true);
    SetStringProperty(value);
    return true;
}

bool CQTXXml::WriteStringProperty(const char* name, const std::string& value)
{
    return WriteStringProperty(name, value.c_str());
}
