// The module description "ModuleInfo.xml" and the module sections of configuration documents:
// the abilities and signal descriptions (kept by a document update) and the holder of the
// module lock (kept by a text rewrite, which also drops the errors of an earlier reply and
// replaces the file only with a text that loads).
#include "QTX.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QTXMessages.h"
#include "QTXModuleSections.h"

namespace
{
const char kModuleInfoFile[] = "ModuleInfo.xml";

// Reads a whole file; false when it cannot be read or is empty.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    bool ok = fseek(file, 0, SEEK_END) == 0;
    const long length = ok ? ftell(file) : -1;
    // A zero length, or -1 from a failed ftell, ends the read here before any resize; otherwise
    // the position goes back to the start for one read of exactly that many bytes.
    ok = ok && length >= 1 && fseek(file, 0, SEEK_SET) == 0;
    if (ok)
    {
        text.resize(static_cast<size_t>(length));
        // fread must deliver every byte that ftell reported, so a file that shrank in between
        // gives false.
        ok = fread(&text[0], 1, text.size(), file) == text.size();
    }
    fclose(file);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose is checked as well, since buffered bytes may only reach the file there; a failing
    // flush makes the result false even when fwrite counted every byte.
    return (fclose(file) == 0) && written;
}

} // namespace

std::string CQTX::FileNameToAbsolutePath(const std::string& name) const
{
    // An empty name is not absolute and also gets sDirectory in front. No '/' is inserted:
    // "ModuleInfo.xml" becomes sDirectory + "ModuleInfo.xml", which lies inside the directory only
    // when sDirectory ends in '/'.
    if (!name.empty() && name[0] == '/')
        return name;
    return sDirectory + name;
}

bool CQTX::WriteModuleInfoFile()
{
    CQTXXml document;
    if (!document.New("Module", sModuleName.c_str()))
        return false;
    XMLNode stamp = document.GetXMLNodeRoot().addChild("Stamp");
    // Entries with nullptr (ProductionDate, ProducerName, ModuleId) still get their element,
    // always without text, so Stamp always has these eight children in this order.
    const std::pair<const char*, const std::string*> fields[] = {
        {"ProductName", &sModuleName},    {"ProductNumber", &sOrderNumber},
        {"ProductionDate", nullptr},      {"ProducerName", nullptr},
        {"HwVersion", &sHwVersion},       {"SwVersion", &sSwVersion},
        {"SerialNumber", &sSerialNumber}, {"ModuleId", nullptr},
    };
    for (const auto& field : fields)
    {
        XMLNode element = stamp.addChild(field.first);
        // An empty member likewise leaves its element empty rather than dropping it.
        if (field.second != nullptr && !field.second->empty())
            element.addText(field.second->c_str());
    }
    // The document is written by the callback under the name ReplaceFile passes, and the result is
    // ReplaceFile's.
    return ReplaceFile(FileNameToAbsolutePath(kModuleInfoFile), [&document](const std::string& f)
                       { return document.StoreFile(f.c_str(), false); });
}

bool CQTX::UpdateConfigurationFileXml(const std::string& name, bool textOnly)
{
    // An empty name stands for the document in hand; nothing XML to update, in either case, counts
    // as success.
    const std::string fileName = name.empty() ? name : FileNameToAbsolutePath(name);
    if (fileName.empty())
    {
        if (pCurrentCommandFile == nullptr || !pCurrentCommandFile->IsXml())
            return true;
    }
    else if (CQTXCommandFile::GetFileType(fileName.c_str()) != QTX_FILE_TYPE_XML)
    {
        return true;
    }

    if (textOnly)
    {
        // The text rewrite works on a file; the document in hand has none of its own.
        if (fileName.empty())
            return true;
        std::string text;
        if (!ReadWholeFile(fileName, text))
            return false;
        // The signature goes in as element text, so blanks at its ends survive as references. No
        // edits (an unreadable text, no non-empty ModuleInfo and no Errors) leaves the file as it
        // is and is not a failure.
        const std::vector<SQTXTextEdit> edits = FindModuleSectionEdits(
            text, "<LockedBy>" + EscapeXmlText(sLockSignature) + "</LockedBy>");
        if (edits.empty())
            return true;
        const std::string rewritten = ApplyTextEdits(text, edits);
        // The text stays the same when LockedBy already holds this signature and there is no
        // Errors section; then nothing is written.
        if (rewritten == text)
            return true;

        // The file is replaced only by a text that loads as it does at the start; otherwise it
        // stays as it is and goes out as it is.
        CQTXXml check;
        check.SetItemBound(XML_UNBOUNDED_ITEMS); // a file of the driver's own
        if (CQTXCommandFile::GetContentType(rewritten.data(), rewritten.size()) !=
                QTX_FILE_TYPE_XML ||
            !check.LoadBuffer(rewritten.data(), rewritten.size(), QTX_TAG_MODULE))
        {
            WriteToLogfile(
                "Configuration " + fileName + " left as stored: its rewritten text would not load" +
                (check.GetParseError().empty() ? "" : " (" + check.GetParseError() + ")"));
            // False here means the file was left untouched, not that it was damaged.
            return false;
        }
        return ReplaceFile(fileName, [&rewritten](const std::string& f)
                           { return WriteWholeFile(f, rewritten); });
    }

    CQTXXml loaded;
    // Without a name the command document in hand is updated in place; with one, the loaded copy
    // is.
    CQTXXml* document = &tXmlCommandFile;
    if (!fileName.empty())
    {
        loaded.SetItemBound(XML_UNBOUNDED_ITEMS); // a file of the driver's own
        if (!loaded.LoadFile(fileName.c_str(), QTX_TAG_MODULE))
            return false;
        document = &loaded;
    }
    else if (pCurrentCommandFile != &tXmlCommandFile)
    {
        return true;
    }

    XMLNode root = document->GetXMLNodeRoot();
    XMLNode moduleInfo = root.getChildNode("ModuleInfo");
    if (!moduleInfo.isEmpty())
    {
        // deleteNodeContent removes the old Abilities element, and a fresh one is appended, so
        // repeated updates never pile up Abilities elements.
        XMLNode old = moduleInfo.getChildNode("Abilities");
        if (!old.isEmpty())
            old.deleteNodeContent();
        XMLNode abilities = moduleInfo.addChild("Abilities");

        auto add = [&abilities](const char* name, const std::string& value, const char* unit)
        {
            XMLNode ability = abilities.addChild("Ability");
            ability.addAttribute("Name", name);
            ability.addAttribute("Value", value.c_str());
            if (unit != nullptr)
                ability.addAttribute("Unit", unit);
        };
        // Only positive values give rows. The three filter rows need both delays:
        // dAdcConvertionDelay 5 with dFilterDelayPerBiquad 0 adds none of them.
        if (dMinSysClockPeriod > 0)
            add("MinSysClockPeriod", FloatToString(dMinSysClockPeriod), "us");
        if (dAdcConvertionDelay > 0 && dFilterDelayPerBiquad > 0)
        {
            add("UserFilterAvailable", "true", nullptr);
            add("AdcConvertionDelay", FloatToString(dAdcConvertionDelay), "us");
            add("FilterDelayPerBiquad", FloatToString(dFilterDelayPerBiquad), "us");
        }
        if (dPowerFrequencyMeasurementDelay > 0)
        {
            add("PowerFrequencyAvailable", "true", nullptr);
            add("PowerFrequencyMeasurementDelay", FloatToString(dPowerFrequencyMeasurementDelay),
                "us");
        }
        // The table ends at a null or empty name; a null table adds nothing, and a null value is
        // written as "".
        for (const AbilityItem_t* row = pAbilityTable;
             row != nullptr && row->name != nullptr && row->name[0] != '\0'; ++row)
            add(row->name, row->value != nullptr ? row->value : "", row->unit);

        // Every signal of every list carries the driver's description of it.
        const int lists = root.nChildNode("Signals");
        for (int l = 0; l < lists; ++l)
        {
            XMLNode list = root.getChildNode("Signals", l);
            const std::string listName = CharPointerToString(list.getAttribute("Name"));
            const int signals = list.nChildNode("Signal");
            for (int s = 0; s < signals; ++s)
            {
                XMLNode signal = list.getChildNode("Signal", s);
                XMLNode description = signal.getChildNode("Description");
                if (description.isEmpty())
                    description = signal.addChild("Description");
                // False here leaves the changes already made in the document and stores no file.
                if (description.isEmpty())
                    return false;
                const std::string text =
                    GetSignalDescription(listName, StringToInt(signal.getAttribute("Number")));
                // Only the first text of Description is replaced; a Description without text gets
                // one added.
                if (description.nText() > 0)
                    description.updateText(text.c_str(), 0);
                else
                    description.addText(text.c_str());
            }
        }
    }

    // The document in hand is changed in memory only; a loaded file is written back.
    if (fileName.empty())
        return true;
    return ReplaceFile(fileName, [&loaded](const std::string& f)
                       { return loaded.StoreFile(f.c_str(), false); });
}
