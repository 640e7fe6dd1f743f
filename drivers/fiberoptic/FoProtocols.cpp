// The protocol table of the fiber-optic unit and the FiberOptic configuration document: its
// properties, the checks with their error texts, and the module-lock rules.
#include "FoProtocols.h"

#include <cstdlib>
#include <cstring>

#include "QTXError.h"
#include "QTXXml.h"

// Rows are used by their position: 0 is "Off", 1 to 4 are the rows FoIs3M accepts, 19 is "Flex"
// and 20 to 22 are the rows whose names begin with "Ring". Every accessor below reaches them
// through Row, so an index outside the table gives a fixed value rather than a read past the
// array.
const FoProtocol_t aFoProtocols[FO_PROTOCOL_ROWS] = {
    {"Off", 0x40, 1024, 0, 0, 0, 0, 0},
    {"3.3", 0x11, 256, 0, 1000, 272, 3, 0},
    {"KOVE8", 0x91, 256, 0, 1000, 34, 3, 0},
    {"3.3INTPass", 0x91, 256, 0, 1000, -1, 3, 0},
    {"3.3RealPass", 0xD1, 256, 0, 1000, -1, 3, 0},
    {"e05", 0x531, 768, 0x8005, 50, 144, 32, 1},
    {"e06", 0x10631, 768, 0x8106, 100, 288, 32, 2},
    {"e07", 0x30731, 768, 0x8307, 200, 576, 32, 4},
    {"e08", 0x70831, 768, 0x8708, 400, 1152, 32, 8},
    {"e08_500us", 0x70831, 768, 0x8708, 500, 1152, 32, 8},
    {"e09", 0xF0931, 768, 0x8F09, 800, 2304, 32, 15},
    {"e14", 0x1431, 768, 0x8014, 50, 144, 32, -1},
    {"e15", 0x11531, 768, 0x8115, 100, 288, 32, -2},
    {"e16", 0x31631, 768, 0x8316, 200, 576, 32, -4},
    {"e17", 0x71731, 768, 0x8717, 400, 1152, 32, -8},
    {"e18", 0xF1831, 768, 0x8F18, 800, 2304, 32, -16},
    {"ABB", 0xFAB31, 768, 0x8FAB, 1000, 2304, 32, 16},
    {"e30", 0x133031, 768, 0x9330, 1000, 2880, 32, 20},
    {"e38", 0x1B3831, 768, 0x9B38, 1400, 4032, 32, 28},
    {"Flex", 0x2000BC, 2816, 0, 10, -1, 32, 0},
    {"Ring06", 0x106F1, 768, 0x8106, 100, 288, 32, 2},
    {"Ring09", 0xF09F1, 768, 0x8F09, 800, 2304, 32, 15},
    {"RingAB", 0xFABF1, 768, 0x8FAB, 1000, 2304, 32, 16},
};

// The built-in Flex default copies these sixteen values, one per slot, into aiMasterModeLength:
// the first slot gets 214, the other fifteen 192.
const int32_t MasterDefaultFlexFrame[FO_SLOTS] = {214, 192, 192, 192, 192, 192, 192, 192,
                                                  192, 192, 192, 192, 192, 192, 192, 192};

// Item list for the speed properties, ended by the null name; ReadDirection switches on the number
// GetListProperty pairs with the text, and WriteDirection turns a row's speed back into its text
// with ItemIntToString.
const Item_t aFoSpeedItems[] = {{"32", 32}, {"3.3", 3}, {"0", 0}, {nullptr, -1}};

namespace
{
// The frames values of the document and the rows they name.
const struct
{
    // The value as it is written in the document's InputFrames or OutputFrames property.
    int32_t iFrames;
    // Index into aFoProtocols. 0 picks row 19, -1 to -16 pick rows 11 to 15, and 1608, 16064 and
    // -16032 pick rows 20 to 22; rows 9, 17 and 18 appear nowhere here, so no document value
    // selects them.
    int iRow;
} kFramesTable[] = {
    {1, 5},   {2, 6},   {4, 7},   {8, 8},    {15, 10},   {16, 16},    {0, 19},      {-1, 11},
    {-2, 12}, {-4, 13}, {-8, 14}, {-16, 15}, {1608, 20}, {16064, 21}, {-16032, 22},
};

const FoProtocol_t* Row(int row)
{
    // The cast turns every negative index into a huge one, so a single comparison refuses both -1
    // and indices past the end.
    return static_cast<unsigned>(row) < FO_PROTOCOL_ROWS ? &aFoProtocols[row] : nullptr;
}

const char* const kSourceUnit = "QTXFiberOptic";

// Selects the root's own property list (created when missing).
void SelectRootProperties(CQTXXml& document)
{
    document.SelectSignalListByName("", "", true);
    document.SelectSignalByNumber(-1, true);
}

// Selects a property that must be there; a missing one is created with the MissingProperty
// finding. False when it was missing.
bool SelectRequired(CQTXXml& document, const char* name, const std::string& missingText)
{
    if (document.SelectPropertyByName(name, true))
        return true;
    document.SetPropertyError("MissingProperty", missingText);
    return false;
}

// A frames count as the framework reads it (StringToInt). An empty text reads as 0, as it
// always has; a text that holds no number at all is refused, since 0 would pick the flexible
// protocol that no such text names.
bool ReadFramesText(const std::string& text, int32_t& value)
{
    // value is already 0 on the paths that return false, so a caller never sees a number left from
    // before.
    value = 0;
    if (text.empty())
        return true;
    // Leading blanks are skipped and one minus sign allowed, and then a digit must follow: "  -2"
    // reads as -2, while "abc", "-" and a text of blanks only are refused. The npos test comes
    // before text is indexed, so a blank-only text is never read past its end.
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i != std::string::npos && text[i] == '-')
        ++i;
    if (i == std::string::npos || i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    // Only the first character is checked here; the rest of the text is left to StringToInt.
    value = StringToInt(text);
    return true;
}

// Speed and frames of one direction ("Input" or "Output"); the protocol row, or -1 after a
// finding.
int ReadDirection(CQTXXml& document, const std::string& direction)
{
    const std::string speedName = direction + "Speed";
    const std::string framesName = direction + "Frames";
    if (!SelectRequired(document, speedName.c_str(), speedName + " is missing"))
        return -1;
    // Speeds 3.3 and 0 pick their row directly; only 32 needs the frames property, so a direction
    // with speed 3.3 may leave the frames out.
    switch (document.GetListProperty(aFoSpeedItems, true))
    {
    case 3:
        return FO_PROTOCOL_3M;
    case 0:
        return FO_PROTOCOL_OFF;
    case 32:
    {
        if (!SelectRequired(document, framesName.c_str(), framesName + " is missing"))
            return -1;
        int32_t frames = 0;
        // A text refused by ReadFramesText and a number missing from kFramesTable both end as -1
        // and get the same WrongValue finding. Example: "8" gives row 8, "3" gives -1.
        const int row =
            ReadFramesText(document.GetStringProperty(), frames) ? FoProtocolOfFrames(frames) : -1;
        if (row < 0)
            document.SetPropertyError("WrongValue",
                                      framesName + " value is wrong, only 1, 2, 16 or 0 allowed");
        return row;
    }
    default:
        document.SetPropertyError("WrongValue",
                                  speedName + " value is wrong, only 3.3 and 32 allowed");
        return -1;
    }
}

// Up to `count` integers separated by ";" of a master-mode list into the zeroed array.
bool ReadMasterList(CQTXXml& document, const char* name, int32_t* values, int count)
{
    if (!SelectRequired(document, name, std::string(name) + " is missing"))
        return false;
    // The array is zeroed first, so every entry the text does not fill stays 0; count bounds both
    // the clearing and the parse.
    memset(values, 0, sizeof(int32_t) * static_cast<size_t>(count));
    StringToIntArray(document.GetStringProperty(), values, count);
    return true;
}

// Rewrites the speed and frames properties of one direction for a row.
void WriteDirection(CQTXXml& document, const std::string& direction, int row)
{
    int32_t speed = 0;
    // The speed is mapped back to its item text and the frames through FoDocumentFramesOfRow, so
    // the document shows the row in the form ReadDirection reads.
    FoSpeedAndFrames(row, &speed, nullptr);
    document.WriteStringProperty((direction + "Speed").c_str(),
                                 ItemIntToString(aFoSpeedItems, speed));
    document.WriteStringProperty((direction + "Frames").c_str(),
                                 IntToString(FoDocumentFramesOfRow(row)));
}
} // namespace

uint32_t FoModeCode(int row)
{
    const FoProtocol_t* p = Row(row);
    // An index outside the table gives 0x40 here, while the other accessors give 0.
    return p != nullptr ? p->ulModeCode : 0x40;
}

uint32_t FoSpeedClass(int row)
{
    const FoProtocol_t* p = Row(row);
    return p != nullptr ? p->ulSpeedClass : 0;
}

uint32_t FoFrameRegister(int row)
{
    const FoProtocol_t* p = Row(row);
    return p != nullptr ? p->ulFrameRegister : 0;
}

int32_t FoPeriod(int row)
{
    const FoProtocol_t* p = Row(row);
    return p != nullptr ? p->iPeriod : 0;
}

int32_t FoPayload(int row)
{
    const FoProtocol_t* p = Row(row);
    return p != nullptr ? p->iPayload : 0;
}

// Fills whichever outputs get a pointer and returns 0 for a table row, -1 otherwise; for an index
// outside the table both outputs are set to 0, so a caller may ignore the result.
int FoSpeedAndFrames(int row, int32_t* speed, int32_t* frames)
{
    const FoProtocol_t* p = Row(row);
    if (speed != nullptr)
        *speed = p != nullptr ? p->iSpeed : 0;
    if (frames != nullptr)
        *frames = p != nullptr ? p->iFrames : 0;
    return p != nullptr ? 0 : -1;
}

bool FoIsRing(int row)
{
    return row >= FO_PROTOCOL_RING_FIRST && row <= FO_PROTOCOL_RING_LAST;
}

bool FoIs3M(int row)
{
    // Rows 1 to 4: "3.3", "KOVE8", "3.3INTPass" and "3.3RealPass".
    return row >= 1 && row <= 4;
}

// First match wins, and each value appears in the table once. Example: 16 gives row 16 ("ABB"), 0
// gives row 19 ("Flex"), 3 gives -1.
int FoProtocolOfFrames(int32_t frames)
{
    for (const auto& entry : kFramesTable)
        if (entry.iFrames == frames)
            return entry.iRow;
    return -1;
}

// The inverse of FoProtocolOfFrames. A non-ring row takes only a table value equal to its own
// iFrames, a ring row any value that names it; the row test comes first, so aFoProtocols is
// indexed only with rows found in the table. A row without a match, such as 9, falls back to its
// iFrames, and an index outside the table to 0.
int32_t FoDocumentFramesOfRow(int row)
{
    for (const auto& entry : kFramesTable)
        if (entry.iRow == row && (FoIsRing(row) || entry.iFrames == aFoProtocols[row].iFrames))
            return entry.iFrames;
    int32_t frames = 0;
    FoSpeedAndFrames(row, nullptr, &frames);
    return frames;
}

FoSettings FoZeroSettings()
{
    FoSettings settings;
    // memset clears every member, arrays included, without naming them, so members that FoSettings
    // gains start at 0 as well.
    memset(&settings, 0, sizeof settings);
    return settings;
}

// Both directions Flex, the any-node slot, master period 1000, the sixteen MasterDefaultFlexFrame
// lengths and class times 1 and 1; device classes and every other member stay 0 from
// FoZeroSettings.
FoSettings FoBuiltInDefault()
{
    FoSettings settings = FoZeroSettings();
    settings.iInputProtocol = FO_PROTOCOL_FLEX;
    settings.iOutputProtocol = FO_PROTOCOL_FLEX;
    settings.iSlot = FO_SLOT_ANY_NODE;
    settings.iMasterModePeriod = 1000;
    memcpy(settings.aiMasterModeLength, MasterDefaultFlexFrame, sizeof MasterDefaultFlexFrame);
    settings.aiMasterModeClassTimes[0] = 1;
    settings.aiMasterModeClassTimes[1] = 1;
    return settings;
}

// Reads and checks the whole document in one pass: each failed check marks its property and sets
// wrong, but parsing goes on, so one reply lists every finding. Members of out whose property is
// absent keep what the caller put there. Returns false with iValid 0 when any finding was made.
bool ParseAndCheckConfigIntern(CQTXXml& document, FoSettings& out)
{
    bool wrong = false;
    SelectRootProperties(document);

    // Speeds and frames.
    const int input = ReadDirection(document, "Input");
    const int output = ReadDirection(document, "Output");
    wrong = input < 0 || output < 0;
    // A direction with a finding counts as Off, so the period and slot checks below still have a
    // table row to use.
    out.iInputProtocol = input < 0 ? FO_PROTOCOL_OFF : input;
    out.iOutputProtocol = output < 0 ? FO_PROTOCOL_OFF : output;

    // Output period.
    if (SelectRequired(document, "OutputPeriod", "OutputPeriod is missing"))
    {
        out.iOutputPeriod = document.GetIntProperty();
        // A period of 0 is exempt from the minimum, which is the iPeriod of the output row.
        if (out.iOutputPeriod > 0 && out.iOutputPeriod < FoPeriod(out.iOutputProtocol))
        {
            document.SetPropertyError("MissingValue", "Output period is too low");
            wrong = true;
        }
        // Both directions at speed 3.3 with a period of 0 move to the KOVE8 rows; the move comes
        // after the period check, so that check used FO_PROTOCOL_3M.
        if (out.iInputProtocol == FO_PROTOCOL_3M && out.iOutputProtocol == FO_PROTOCOL_3M &&
            out.iOutputPeriod == 0)
        {
            out.iInputProtocol = FO_PROTOCOL_KOVE8;
            out.iOutputProtocol = FO_PROTOCOL_KOVE8;
        }
    }
    else
    {
        wrong = true;
    }

    // Slot (optional).
    out.iSlot = 0;
    if (document.SelectPropertyByName("Slot", false))
    {
        // Read as the framework reads every integer: a text without a number is slot 0, the
        // slot a document without the property gets.
        int32_t slot = document.GetIntProperty();
        if (slot == -1)
        {
            slot = 0;
            document.SetStringProperty("0");
        }
        // FO_SLOT_ANY_NODE is the only value outside 0..15 let through here, and it still has to
        // pass the protocol checks below.
        if ((slot < 0 || slot > 15) && slot != FO_SLOT_ANY_NODE)
        {
            document.SetPropertyError("WrongValue", "Slot is wrong, only 0..15 allowed");
            wrong = true;
        }
        else if (FoIs3M(out.iOutputProtocol))
        {
            if (slot > 7)
            {
                document.SetPropertyError("WrongValue",
                                          "Slot must be between 0 and 7 for 3M protocols");
                wrong = true;
            }
        }
        else if (out.iOutputProtocol != FO_PROTOCOL_FLEX && !FoIsRing(out.iOutputProtocol) &&
                 slot > 0)
        {
            document.SetPropertyError("WrongValue", "Slot must be 0 for 32M p2p modes");
            wrong = true;
        }
        // The slot is stored even after a finding; iValid 0 is what marks the whole result as
        // unusable.
        out.iSlot = slot;
    }

    // Length of the own channel, needed for Flex.
    if (document.SelectPropertyByName("Length", false))
    {
        out.iLength = document.GetIntProperty();
    }
    else if (out.iOutputProtocol == FO_PROTOCOL_FLEX)
    {
        // Flex output without Length creates the property with a MissingProperty finding;
        // SelectRequired is known to fail here, so its result is not tested.
        SelectRequired(document, "Length", "Length is needed for 32M Flex protocol");
        wrong = true;
    }

    // Flex master mode.
    const bool flex = out.iOutputProtocol == FO_PROTOCOL_FLEX;
    bool masterMode = false;
    if (document.SelectPropertyByName("MasterModePeriod", false))
    {
        out.iMasterModePeriod = document.GetIntProperty();
        // Master mode applies only to Flex output with a nonzero period; for any other output the
        // period is stored and nothing else is checked.
        masterMode = flex && out.iMasterModePeriod != 0;
        if (masterMode && (out.iMasterModePeriod < 7 || out.iMasterModePeriod > 16384))
        {
            document.SetPropertyError(
                "WrongValue", "MasterModePeriod value is wrong, only [7 ... 16384] allowed");
            wrong = true;
        }
    }
    else if (flex)
    {
        // A Flex document without the period still counts as master mode, so the three lists below
        // are checked and each missing one gets its own finding.
        masterMode = true;
        SelectRequired(document, "MasterModePeriod", "MasterModePeriod is missing");
        wrong = true;
    }
    if (masterMode)
    {
        // ReadMasterList is called before wrong is tested, so every list is read and checked even
        // after an earlier finding; with the operands swapped the short-circuit would skip them.
        wrong = !ReadMasterList(document, "MasterModeLength", out.aiMasterModeLength, FO_SLOTS) ||
                wrong;
        wrong = !ReadMasterList(document, "MasterModeClassTimes", out.aiMasterModeClassTimes, 2) ||
                wrong;
        wrong = !ReadMasterList(document, "MasterModeDeviceClasses", out.aiMasterModeDeviceClasses,
                                FO_SLOTS) ||
                wrong;
    }

    if (wrong)
    {
        // One summary error for the whole document, beside the findings on its properties.
        document.SetError(
            CQTXESeeXmlError("WrongParameter",
                             "This XMl file contains error messages on wrong or missing parameters",
                             kSourceUnit, __LINE__, Error));
        out.iValid = 0;
        return false;
    }
    out.iValid = 1;
    return true;
}

// Lock 1 takes the input half and lock 2 the output half from current, overwriting settings and
// rewriting the matching properties so the reply shows the values in force, each with a warning;
// lock 0 changes nothing. Any other lock leaves settings as it was and returns -1; every other
// case returns 0.
int ApplyLockToSettings(CQTXXml& document, const FoSettings& current, FoSettings& settings,
                        int lock)
{
    switch (lock)
    {
    case 0:
        return 0;
    case 1:
        settings.iInputProtocol = current.iInputProtocol;
        // The properties are rewritten in the root's own list, the one ParseAndCheckConfigIntern
        // reads.
        SelectRootProperties(document);
        WriteDirection(document, "Input", current.iInputProtocol);
        document.SetError(CQTXEParameterError("FiberOptic Input",
                                              "Input Settings for FiberOptic are locked",
                                              kSourceUnit, __LINE__, Warning));
        return 0;
    case 2:
        // Everything of the output half comes from current, the master-mode lists included,
        // whether or not either side uses master mode.
        settings.iOutputProtocol = current.iOutputProtocol;
        settings.iOutputPeriod = current.iOutputPeriod;
        settings.iLength = current.iLength;
        settings.iMasterModePeriod = current.iMasterModePeriod;
        memcpy(settings.aiMasterModeLength, current.aiMasterModeLength,
               sizeof settings.aiMasterModeLength);
        memcpy(settings.aiMasterModeClassTimes, current.aiMasterModeClassTimes,
               sizeof settings.aiMasterModeClassTimes);
        memcpy(settings.aiMasterModeDeviceClasses, current.aiMasterModeDeviceClasses,
               sizeof settings.aiMasterModeDeviceClasses);
        SelectRootProperties(document);
        WriteDirection(document, "Output", current.iOutputProtocol);
        document.WriteStringProperty("OutputPeriod", IntToString(current.iOutputPeriod));
        document.WriteStringProperty("Length", IntToString(current.iLength));
        document.WriteStringProperty("MasterModePeriod", IntToString(current.iMasterModePeriod));
        document.WriteStringProperty("MasterModeLength",
                                     IntArrayToString(current.aiMasterModeLength, FO_SLOTS));
        document.WriteStringProperty("MasterModeClassTimes",
                                     IntArrayToString(current.aiMasterModeClassTimes, 2));
        document.WriteStringProperty("MasterModeDeviceClasses",
                                     IntArrayToString(current.aiMasterModeDeviceClasses, FO_SLOTS));
        document.SetError(CQTXEParameterError("FiberOptic Output",
                                              "Output Settings for FiberOptic are locked",
                                              kSourceUnit, __LINE__, Warning));
        return 0;
    default:
        // Both halves locked: nothing is taken, and the reply says so with a warning like the
        // half locks.
        document.SetError(CQTXEParameterError("FiberOptic Settings",
                                              "Input and Output Settings for FiberOptic are locked",
                                              kSourceUnit, __LINE__, Warning));
        return -1;
    }
}
