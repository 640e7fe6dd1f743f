// kove_fuzz_seeds <dir>: writes the seed corpora of the fuzz targets and the XML dictionary.
//
//   <dir>/fuzz_bin_command_file/seeds/   binary requests built with the configuration builder
//   <dir>/fuzz_xml_parser/seeds/         option byte + XML text
//   <dir>/fuzz_xml_command_file/seeds/   XML request files
//   <dir>/fuzz_config_tar/seeds/         tar archives of configuration files, bare and gzipped
//   <dir>/fuzz_nbns_query/seeds/         NetBIOS name queries
//   <dir>/fuzz_devmsg_file_request/seeds/ option byte + file header and data
//   <dir>/fuzz_devmsg_frames/seeds/      buffer size, wait flag + framed device-message streams
//   <dir>/fuzz_discovery_datagram/seeds/ split byte + two discovery datagrams
//   <dir>/fuzz_command_words/seeds/      command lines of a watchdog's start command
//   <dir>/fuzz_request_framer/seeds/    split byte + request streams
//   <dir>/fuzz_flash_record/seeds/      use byte + data partition images
//   <dir>/fuzz_fo_configuration/seeds/   FiberOptic configuration documents
//   <dir>/fuzz_static_fo_config/seeds/   static fiber-optic configuration files
//   <dir>/fuzz_filter_properties/seeds/  module configurations with digital-filter properties
//   <dir>/fuzz_update_archive/seeds/     zip archives
//   <dir>/fuzz_update_input/seeds/       selector byte + Target.txt, command line, control
//                                        document, record or marker of a run that did not end or
//                                        the lock file of a run that runs
//   <dir>/fuzz_pn_configuration/seeds/   binary sniffer configurations
//   <dir>/fuzz_pn_diag_frames/seeds/     device count + diagnostic frames of port 999
//   <dir>/fuzz_qtx_answers/seeds/        reader byte + progress datagram, frame or binary reply
//   <dir>/fuzz_qtx_byte_list/seeds/      most bytes + a byte list of a module write command or
//                                        a number of the command line
//   <dir>/fuzz_qtx_eeprom_record/seeds/  reader byte + production record or editor entry
//   <dir>/fuzz_xml_module_sections/seeds/ stored configuration texts
//   <dir>/xml.dict                       tokens of the XML grammar and the request vocabulary
#include "QTXBin.h"
#include "QTXFlashRecord.h"
#include "QTXProgressRecord.h"
#include "QTXShell.h"
#include "../../drivers/system/NbnsEasy.h"
#include "../support/TarImage.h"
#include "UpdateArchive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{
// The data as one gzip member (what "gzip" writes), made with zlib.
std::string Gzip(const std::string& data)
{
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, which tells deflateInit2
    // to use zlib's default allocator.
    z_stream stream{};
    // compressBound covers raw deflate output plus zlib's small wrapper; the 64 extra bytes leave
    // room for the larger gzip header and trailer, so the single Z_FINISH call below can finish in
    // this buffer.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    // A window value of 16 + MAX_WBITS makes zlib write a gzip header and CRC-32 trailer instead
    // of its own wrapper; memory level 8 is zlib's default. If setup fails the result is an empty
    // string, which callers still write as an empty seed file.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    // zlib declares next_in non-const unless ZLIB_CONST is defined; deflate only reads the input,
    // so removing const here changes no data.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // Sizes are narrowed to zlib's uInt; the archives compressed here are a few kilobytes.
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    // One call with Z_FINISH must take all input and write the whole stream. It returns
    // Z_STREAM_END only if the output buffer was big enough; any other result makes the function
    // return an empty string.
    const int result = deflate(&stream, Z_FINISH);
    // total_out is the number of bytes written, so this trims the unused tail of the oversized
    // buffer before deflateEnd frees zlib's state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : "";
}

using Bytes = std::vector<unsigned char>;

// A string literal's bytes, zeros included.
template <size_t N> std::string Literal(const char (&text)[N])
{
    // N counts the terminating zero the compiler adds, so N - 1 keeps every byte of the literal,
    // while std::string(const char*) would stop at the first embedded zero: Literal("a\0b") is 3
    // bytes, std::string("a\0b") is 1. A hex escape also swallows every hex digit after it, which
    // is why the byte literals in this file are split into adjacent pieces before a digit, as in
    // "O\xEB" "6mKCFG".
    return std::string(text, N - 1);
}

// Set by every failed directory, write or packing step. main keeps going after a failure so the
// remaining corpora are still written, and reports it only through its exit status.
bool g_bFailed = false;

void MakeDirectory(const std::string& path)
{
    // An existing path counts as success, so the tool can run again over the same output tree.
    // mkdir is not recursive, so each parent must already exist; main therefore always makes a
    // corpus directory before its seeds subdirectory. The 0777 mode is reduced by the process
    // umask.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    {
        std::perror(path.c_str());
        g_bFailed = true;
    }
}

// Creates or truncates the file and writes size bytes. A size of 0 yields an empty file, since
// fwrite then returns 0, which equals size.
void WriteSeed(const std::string& path, const void* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // The short-circuit order matters: fclose is reached only after a successful open and a
    // complete write. Any failure prints the path with errno's text and marks the run failed
    // without stopping it.
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
    {
        std::perror(path.c_str());
        g_bFailed = true;
    }
}

// Sink for the configuration builder's Generate. It appends each chunk in the order of the calls,
// ignores the offset and total arguments, and always returns true.
bool Collect(void* context, const unsigned char* data, unsigned int /*offset*/, unsigned int length,
             unsigned int /*total*/)
{
    // context is the Bytes vector that Configuration hands to Generate together with this
    // function.
    Bytes* out = static_cast<Bytes*>(context);
    out->insert(out->end(), data, data + length);
    return true;
}

// A configuration request with groups of {type, entry size, count}.
Bytes Configuration(std::initializer_list<std::vector<unsigned short>> groups, uint8_t count)
{
    // The header made by New gets the caller's count and a fixed type. The count is stored as
    // given, not derived from the groups, so Configuration({}, 1) declares 1 while creating no
    // group.
    QTXBinConfigPW image;
    _QTXBIN_CONFIGURATION* config = image.New(QTXBIN_TAG_CONFIGURATION);
    config->count = count;
    config->type = 0x0102;
    unsigned int index = 0;
    for (const auto& g : groups)
    {
        // Each group list must hold at least three values, read as {type, entry size, count}.
        // Indices advance by two per group (0, 2, 4), and every group gets the same name.
        image.CreateGroup(index, g[0], g[1], g[2], "Seed");
        unsigned char* entries = image.GetGroupMem(index);
        // Fills the entries with a pattern that differs per index. Byte i of the group at index 2
        // holds (i * 7 + 2) mod 256, so byte 5 is 37. When GetGroupMem gives null, nothing is
        // written for that group.
        for (uint32_t i = 0; entries != nullptr && i < image.GetGroupMemSize(index); ++i)
            entries[i] = static_cast<unsigned char>(i * 7 + index);
        index += 2;
    }
    Bytes out;
    // Generate streams the finished request through Collect, which appends it to out.
    image.Generate(Collect, &out);
    return out;
}

// Builds a request that is only a first header and a payload, without the builder. The header is
// initialised with the tag and the payload length, then the signed error code is stored at byte
// offset 8, so QTXBIN_FIRST_HEAD_SIZE must be at least 10.
Bytes BareHead(unsigned short tag, short error, const std::string& payload)
{
    Bytes out(QTXBIN_FIRST_HEAD_SIZE);
    QtxBinSetInit_FIRST_HEAD(out.data(), tag, static_cast<unsigned int>(payload.size()));
    QtxBinPutI16(out.data() + 8, error);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One device-message frame: "Si", flag byte, 0, u32 little-endian length, payload.
Bytes Frame(const std::string& payload, bool more)
{
    // Example: Frame("end", false) gives 53 69 00 00 03 00 00 00 65 6E 64, eleven bytes. The
    // length counts only the payload.
    Bytes out = {'S', 'i', static_cast<unsigned char>(more ? 1 : 0), 0};
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(payload.size() >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Concatenates the parts in order. It is used to put leading control bytes in front of framed
// data, as in Join({{0, 1}, Frame(...)}).
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Property lists of FiberOptic configurations: p2p, 3.3 Mbit, ring, Flex with master mode.
const char* const aFiberOpticSeeds[] = {
    "<Property Name=\"InputSpeed\" Value=\"32\"/><Property Name=\"InputFrames\" Value=\"8\"/>"
    "<Property Name=\"OutputSpeed\" Value=\"32\"/><Property Name=\"OutputFrames\" Value=\"16\"/>"
    "<Property Name=\"OutputPeriod\" Value=\"1000\"/><Property Name=\"Slot\" Value=\"0\"/>",
    "<Property Name=\"InputSpeed\" Value=\"3.3\"/><Property Name=\"OutputSpeed\" Value=\"3.3\"/>"
    "<Property Name=\"OutputPeriod\" Value=\"0\"/><Property Name=\"Slot\" Value=\"-1\"/>",
    "<Property Name=\"InputSpeed\" Value=\"32\"/><Property Name=\"InputFrames\" Value=\"-16032\"/>"
    "<Property Name=\"OutputSpeed\" Value=\"32\"/><Property Name=\"OutputFrames\" Value=\"1608\"/>"
    "<Property Name=\"OutputPeriod\" Value=\"0\"/><Property Name=\"Slot\" Value=\"5\"/>",
    "<Property Name=\"InputSpeed\" Value=\"0\"/><Property Name=\"OutputSpeed\" Value=\"32\"/>"
    "<Property Name=\"OutputFrames\" Value=\"0\"/><Property Name=\"OutputPeriod\" Value=\"0\"/>"
    "<Property Name=\"Slot\" Value=\"-16\"/><Property Name=\"Length\" Value=\"128\"/>"
    "<Property Name=\"MasterModePeriod\" Value=\"1000\"/>"
    "<Property Name=\"MasterModeLength\" Value=\"214;192;192\"/>"
    "<Property Name=\"MasterModeClassTimes\" Value=\"1;1\"/>"
    "<Property Name=\"MasterModeDeviceClasses\" Value=\"0;1;2;3\"/>",
    "",
};

// Four digital-filter property lists, each wrapped by main in a module named AI16. They are: two
// biquads with ordinary coefficients; sixteen biquads with only the last one given, using values
// such as nan and 1e-300; the filter switched off; and a switch written as "1" with the count set
// to the smallest 32-bit integer.
const char* const aFilterSeeds[] = {
    ("<Property Name=\"EnableDigitalFilter\" Value=\"true\"/>"
     "<Property Name=\"NumberOfBiQuads\" Value=\"2\"/>"
     "<Property Name=\"BiQuad0\" Value=\"2;1;1.8953;-0.901\"/>"
     "<Property Name=\"BiQuad1\" Value=\"2;1;1.9459;-0.95706\"/>"
     "<Property Name=\"FilterGain\" Value=\"0.0375\"/>"
     "<Property Name=\"FilterPreDivider\" Value=\"3\"/>"),
    ("<Property Name=\"EnableDigitalFilter\" Value=\"true\"/>"
     "<Property Name=\"NumberOfBiQuads\" Value=\"16\"/>"
     "<Property Name=\"BiQuad15\" Value=\"15.999;-16;1e-300;nan\"/>"
     "<Property Name=\"FilterGain\" Value=\"-16\"/>"
     "<Property Name=\"FilterPreDivider\" Value=\"15\"/>"),
    "<Property Name=\"EnableDigitalFilter\" Value=\"false\"/>",
    ("<Property Name=\"EnableDigitalFilter\" Value=\"1\"/>"
     "<Property Name=\"NumberOfBiQuads\" Value=\"-2147483648\"/>"),
};

// Each entry is written unchanged to the command-file corpus and twice, behind an option byte, to
// the parser corpus. Entries pass through std::string(const char*), so an entry must not contain a
// zero byte; everything after it would be lost.
const char* const aXmlSeeds[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Ping/>\n",
    ("<?xml version=\"1.0\"?>\n<Module Name=\"TestDriver\" KeepConnection=\"true\">\n"
     "  <Signals Name=\"AnalogIn\" ModuleSlot=\"2\">\n"
     "    <NumberOfSignals><Value>2</Value></NumberOfSignals>\n"
     "    <Properties><Property Name=\"Rate\" Value=\"100\"/></Properties>\n"
     "    <Signal Number=\"0\"><UserText>Pump 1</UserText><SignalType Type=\"INT16\"/>\n"
     "      <Properties><Property Name=\"Gain\" Value=\"2;3\"/>"
     "<Property Name=\"Enable\"><Value Value=\"true\"/></Property></Properties>\n"
     "    </Signal>\n"
     "    <Signal Number=\"1\"><Properties><Property Name=\"Gain\" Value=\"1.5\"/>"
     "</Properties></Signal>\n"
     "  </Signals>\n"
     "  <Errors><Error Type=\"GeneralError\" Name=\"x\" Text=\"y\" Location=\"\" ErrorNr=\"-5\"/>"
     "</Errors>\n"
     "</Module>\n"),
    ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE Module [<!ENTITY e \"x\">]>\n"
     "<!-- comment --><?pi data?>\n<Module Name=\"a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;\">"
     "<![CDATA[<raw> & text]]>text\xe4\xf6<Empty/></Module>\n"),
    ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Module "
     "Name=\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\">"
     "<Signals Name=\"DigitalOut\"><Signal Number=\"3\"/></Signals></module >\n"),
    ("<?xml version=\"1.0\" encoding=\"Shift-JIS\"?>\n<Module Name=\"\x82\xa0\x81\x5c\">"
     "<PRE>keep  this</PRE></Module>"),
    "<Debug Command=\"EndDriver\"/><Lock Value=\"5\" Signature=\"me\"/>",
    "<a><b><c><d></c></b></a>",
    // charsets the C library converts, one it does not know, one that cannot be what bytes
    // read one by one are in, a stray byte in UTF-8, and characters XML does not allow
    ("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Module Name=\"\x93\xfa\x96\x7b\x81\">"
     "<Setting>\x87\x40\\</Setting></Module>\n"),
    ("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<Module Name=\"\xcf\xf0\x80\"/>\n"),
    ("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<Module Name=\"\x1b$B$\"\x1b(B\"/>\n"),
    ("<?xml version=\"1.0\" encoding=\"x-own-charset\"?>\n<Module Name=\"\xe4\x81\">\xfe</Module>\n"),
    ("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Module Name=\"\xe4\"/>\n"),
    ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Module Name=\"M\xfcller\xc0\xaf\xed\xa0\x80\"/>\n"),
    ("<?xml version=\"1.0\"?>\n<RegisterModule Name=\"A&#1;B\x01C&#27;D\xef\xbf\xbe:62105\">"
     "t&#8;\x1f<!--c\x02--><N\x01m/><\x02\t\x03=\"v\"/></RegisterModule>\n"),
    ("<R><![CDATA[a\rb]]>&#13;&#13;<![CDATA[c]]>&#13;<![cdata[d]]><!--a-\x01-b--->"
     "<a\xc2\xa0z 1\xc3\x97=\"v\"/></R>\n"),
    // roots whose names start with a digit, which go out with a '_' before them, and names
    // written alike beside the valid name they are written as
    "<?xml ve;=\"UTF-8\"?>?><1ing/>\n",
    "<?xml version=\"1.0\"?><1ing/>",
    "<?xml version=\"1.0\"?>\n<Module a\xc2\xa0=\"1\" a\xc3\x97=\"2\" a_=\"3\" k=\"4\" k=\"5\" "
    "k_2=\"6\"/>\n",
    // an instruction whose control character keeps a quote from its '=', a document type
    // read without a subset that what is written behind it could end, and one with such an
    // instruction in its subset
    "<?xml version=\"1.0\"?>\n<?pi a=\x03\"b c?><Ping/>\n",
    "<?xml version=\"1.0\"?>\n<!DOCTYPE[\"><Module><![CDATA[\"[\r\"]]></Module>\n",
    "<!DOCTYPE Module [<?p a=\x03\"?>]><Module/>",
    // a root named PRE, whose reply with its Errors section went out as a PRE section (found
    // by the fuzzer: as found and minimized)
    ("<?xml version=\"1.0\" encoding=\"Shift-JIS\"?>ltModule Name=\"\x82\xA0\x81\\\"><PRE/>"
     "eepShift-JIS\"?>\n<Module Name=\"\x82\xA0\x81\\\"><PRE>keep  this</PRE></Module>\"ule "
     "Name=\"\x82\xA0\x81"),
    "<?xml?><PRE/>",
    // an instruction of the peeked root's name, which was taken for the root, and an element
    // before the root whose mended name is the one the root goes out under (found by the
    // fuzzer)
    "<?xml?><Pi\x01/><?pi?>",
    "<*3ig/><?xml?><3ig/>",
};

// Static fiber-optic configurations: one without selection, a selected one of two with the
// debounce time, a 16-slot set, and the selection "None".
const char* const aStaticFoSeeds[] = {
    ("<Properties Name=\"A\"><Property Name=\"FO_Signals\" Value=\"Int64\"/>"
     "<Property Name=\"FO_IN_AO_Offset\" Value=\"0\"/><Property Name=\"FO_IN_DO_Offset\" "
     "Value=\"0\"/><Property Name=\"FO_OUT_AI_Offset\" Value=\"3\"/><Property "
     "Name=\"FO_OUT_DI_Offset\" Value=\"63\"/><Property Name=\"Use_qorKOVE-Z-TM_DI\" "
     "Value=\"true\"/><Property Name=\"Use_Output_StatusSignals\" Value=\"false\"/><Property "
     "Name=\"Use_Output_ControlSignals\" Value=\"false\"/><Property Name=\"QW_Compatibility\" "
     "Value=\"false\"/></Properties>"),
    ("<Properties Name=\"Selection\"><Property Name=\"SelectedConfiguration\" Value=\"b\"/>"
     "</Properties><Properties Name=\"A\"><Property Name=\"FO_Signals\" Value=\"Int64\"/>"
     "</Properties><Properties Name=\"B\"><Property Name=\"FO_Signals\" Value=\"real64\"/>"
     "<Property Name=\"FO_IN_AO_Offset\" Value=\"1\"/><Property Name=\"FO_IN_DO_Offset\" "
     "Value=\"2\"/><Property Name=\"FO_OUT_AI_Offset\" Value=\"0\"/><Property "
     "Name=\"FO_OUT_DI_Offset\" Value=\"0\"/><Property Name=\"Debounce_Delay_Time_32xDI_16xDIO\" "
     "Value=\"20\"/><Property Name=\"Use_qorKOVE-Z-TM_DI\" Value=\"false\"/><Property "
     "Name=\"Use_Output_StatusSignals\" Value=\"true\"/><Property "
     "Name=\"Use_Output_ControlSignals\" Value=\"true\"/><Property Name=\"QW_Compatibility\" "
     "Value=\"true\"/></Properties>"),
    ("<Properties Name=\"A\"><Property Name=\"FO_Signals\" Value=\"Int16x64\"/><Property "
     "Name=\"FO_Slot\" Value=\"15\"/><Property Name=\"FO_IN_AO_Offset\" Value=\"63\"/>"
     "<Property Name=\"FO_IN_DO_Offset\" Value=\"-1\"/><Property Name=\"FO_OUT_AI_Offset\" "
     "Value=\"0\"/><Property Name=\"FO_OUT_DI_Offset\" Value=\"0\"/><Property "
     "Name=\"Use_qorKOVE-Z-TM_DI\" Value=\"false\"/><Property Name=\"Use_Output_StatusSignals\" "
     "Value=\"false\"/><Property Name=\"Use_Output_ControlSignals\" Value=\"false\"/>"
     "<Property Name=\"QW_Compatibility\" Value=\"yes\"/></Properties>"),
    ("<Properties Name=\"Selection\"><Property Name=\"SelectedConfiguration\" Value=\"None\"/>"
     "</Properties><Properties Name=\"A\"/>"),
};

// Tokens are written one per line in double quotes into xml.dict at the end of main. A token must
// not contain a zero byte, since the writer stops there.
const char* const aDictionary[] = {
    "<?xml",
    "?>",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "<!DOCTYPE",
    "<!ENTITY",
    "<PRE>",
    "</PRE>",
    "</",
    "/>",
    "=\"",
    "&amp;",
    "&lt;",
    "&gt;",
    "&quot;",
    "&apos;",
    "&#",
    "&#x",
    "encoding=",
    "InputSpeed",
    "StaticFO",
    "SelectedConfiguration",
    "FO_Signals",
    "FO_Slot",
    "Int16x8",
    "Real16x32",
    "OutputFrames",
    "MasterModePeriod",
    "MasterModeLength",
    "EnableDigitalFilter",
    "NumberOfBiQuads",
    "BiQuad",
    "FilterGain",
    "FilterPreDivider",
    "\"-16\"",
    "\"3.3\"",
    "\"UTF-8\"",
    "\"ISO-8859-1\"",
    "\"Shift-JIS\"",
    "\"GB2312\"",
    "\"Big5\"",
    "\"GBK\"",
    "Module",
    "Ping",
    "Signals",
    "Signal",
    "Number=",
    "Name=",
    "Properties",
    "Property",
    "Value",
    "NumberOfSignals",
    "UserText",
    "ModuleSlot=",
    "KeepConnection=",
    "Errors",
};

// A binary address description: list "AnalogIn" read by one bus master with two transfers and
// two signals, and list "DigitalOut", an address range with one signal.
void PutU32(Bytes& out, uint32_t value)
{
    // Appends the value lowest byte first: 0x200000 becomes 00 00 20 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Writes a 24-byte list header followed by part: a 32-bit size of 24 plus the part, then kind,
// direction, a 16-bit little-endian count and a 16-byte name field. The size covers only the
// header and part, not the signals callers append afterwards. Example: the AnalogIn part is 44
// bytes, so its size field is 68.
void PutList(Bytes& out, uint8_t kind, uint8_t direction, uint16_t count, const char* name,
             const Bytes& part)
{
    PutU32(out, static_cast<uint32_t>(24 + part.size()));
    out.push_back(kind);
    out.push_back(direction);
    out.push_back(static_cast<unsigned char>(count));
    out.push_back(static_cast<unsigned char>(count >> 8));
    // The zeroed field pads short names. snprintf keeps at most 15 characters plus a terminating
    // zero, so a longer name is cut instead of running past the 16 bytes.
    char field[16] = {};
    std::snprintf(field, sizeof field, "%s", name);
    out.insert(out.end(), field, field + 16);
    out.insert(out.end(), part.begin(), part.end());
}

// Each signal takes 12 bytes: a 16-bit number, a 16-bit length, a 32-bit offset, a type byte and
// three zero bytes of padding.
void PutSignal(Bytes& out, uint16_t number, uint16_t length, uint32_t offset, uint8_t type)
{
    out.push_back(static_cast<unsigned char>(number));
    out.push_back(static_cast<unsigned char>(number >> 8));
    out.push_back(static_cast<unsigned char>(length));
    out.push_back(static_cast<unsigned char>(length >> 8));
    PutU32(out, offset);
    out.push_back(type);
    out.insert(out.end(), 3, 0);
}

Bytes ForDufDescription()
{
    // The 16-byte head is "<?bin", a zero, two bytes of 1 and eight zeros. Bytes 12 to 15 stay
    // zero here and receive the payload size once everything behind the head is written.
    Bytes out = {'<', '?', 'b', 'i', 'n', 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // The AnalogIn part is four fixed bytes and four 32-bit values, the last a transfer count of 2
    // that matches the two three-value records the loop adds: 4 + 16 + 24 = 44 bytes.
    Bytes busMaster = {1, 2, 21, 1};
    PutU32(busMaster, 0x200000);
    PutU32(busMaster, 0x10000);
    PutU32(busMaster, 0x40);
    PutU32(busMaster, 2);
    // Transfer t gets 0x1000 * t, 0x100 * t and 64, so transfer 1 adds 00 10 00 00, 00 01 00 00,
    // 40 00 00 00.
    for (uint32_t t = 0; t < 2; ++t)
    {
        PutU32(busMaster, 0x1000 * t);
        PutU32(busMaster, 0x100 * t);
        PutU32(busMaster, 64);
    }
    // The list count of 2 matches the two PutSignal calls after it, as the count of 1 for
    // DigitalOut matches its single signal.
    PutList(out, 1, 0, 2, "AnalogIn", busMaster);
    PutSignal(out, 0, 16, 0, 3);
    PutSignal(out, 1, 32, 32, 7);
    // The DigitalOut part is four bytes, then a 32-bit start and a length of 256, 12 bytes in all.
    Bytes range = {3, 4, 0, 0};
    PutU32(range, 0x140000);
    PutU32(range, 256);
    PutList(out, 2, 1, 1, "DigitalOut", range);
    PutSignal(out, 7, 1, 5, 0);
    // This must run after the last list is appended. The payload is 68 + 24 for AnalogIn and its
    // signals plus 36 + 12 for DigitalOut, 140 bytes, stored as 8C 00 00 00.
    const uint32_t payload = static_cast<uint32_t>(out.size() - 16);
    for (int i = 0; i < 4; ++i)
        out[12 + i] = static_cast<unsigned char>(payload >> (8 * i));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output directory, is accepted. Any other count prints usage and
    // exits with 2, apart from the 1 used for failures.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    // The directory is created first because realpath fails on a path that does not exist. Only
    // this last component is made, so its parent must exist. If the path still does not exist,
    // realpath reports it and the run stops with 1.
    MakeDirectory(argv[1]);
    // Absolute: some seeds are packed by programs run in another working directory.
    char* absolute = realpath(argv[1], nullptr);
    if (absolute == nullptr)
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // realpath with a null buffer allocates its result with malloc, so it is copied into a string
    // and released with free.
    const std::string dir = absolute;
    free(absolute);

    // Each corpus directory is made before its seeds subdirectory, since mkdir creates no parents.
    const std::string bin = dir + "/fuzz_bin_command_file";
    MakeDirectory(bin);
    MakeDirectory(bin + "/seeds");
    // Six requests: three from the builder with zero, two and three groups, and three bare heads,
    // one carrying a negative error code and an XML error text ending in a zero byte. The list is
    // reused below as the binary replies of the answer corpus, so a change here changes both
    // corpora.
    const std::vector<Bytes> binSeeds = {
        Configuration({}, 1),
        Configuration({{2, 4, 3}, {5, 1, 9}}, 2),
        Configuration({{3, 8, 2}, {4, 2, 0}, {0x8002, 2, 5}}, 4),
        BareHead(3, 0, ""),
        BareHead(0x8101, -260, std::string("<Error Type=\"GeneralError\" />") + '\0'),
        BareHead(0x14, 0, "payload"),
    };
    for (size_t i = 0; i < binSeeds.size(); ++i)
        WriteSeed(bin + "/seeds/seed" + std::to_string(i), binSeeds[i].data(), binSeeds[i].size());

    // Data partitions as stores leave them: a record stored whole, one cut short after its
    // copy, and one of the earlier form without a check.
    const std::string flash = dir + "/fuzz_flash_record";
    MakeDirectory(flash);
    MakeDirectory(flash + "/seeds");
    {
        // A scratch partition file inside the seeds directory. It is rebuilt on each pass and
        // removed after the loop, so it does not stay in the corpus.
        const std::string image = flash + "/seeds/image";
        std::string stored;
        // Pass 0 keeps what the stores left. Pass 1 turns it into a start partly overwritten, with
        // a whole copy at the end. Pass 2 clears the check. The second record is 200, 300 and 400
        // bytes long in turn.
        for (int i = 0; i < 3; ++i)
        {
            // Each pass starts from 1024 bytes of 0xFF.
            WriteSeed(image, std::string(1024, '\xFF').data(), 1024);
            const int fd = open(image.c_str(), O_RDWR);
            // Two stores in a row: 300 bytes of 'a', then 200 + 100 * i bytes of 'b' stored over
            // it.
            StoreFlashRecord(fd, "KCFG", std::string(300, 'a'));
            StoreFlashRecord(fd, "KCFG", std::string(200 + 100 * i, 'b'));
            close(fd);
            FILE* f = std::fopen(image.c_str(), "rb");
            std::string bytes(1024, '\0');
            // Reads back the whole 1024 bytes. A short read marks the run failed, but the pass
            // still writes its seed.
            if (f == nullptr || std::fread(&bytes[0], 1, bytes.size(), f) != bytes.size())
                g_bFailed = true;
            if (f != nullptr)
                std::fclose(f);
            if (i == 1)
            {
                // Cut while the start was written: the copy at the end is whole again.
                bytes.replace(100, 50, std::string(50, 'a'));
                // In the layout this code works with, the start holds the tag, four bytes, a
                // 32-bit length at byte 8 and the data from byte 12. The copy ends the partition
                // with its data, "KCFGCOPY", the length and the check. Bytes 100 to 149 now hold
                // 'a' bytes as the first record had, while the copy gets the full 300 'b' bytes.
                const std::string copy = std::string(300, 'b') + "KCFGCOPY";
                bytes.replace(1024 - 16 - 300, copy.size(), copy);
                // The copy's length and check are taken from the start: the length from bytes 8 to
                // 11, and the check that follows the 300 data bytes at byte 312.
                bytes.replace(1024 - 8, 4, bytes.substr(8, 4));
                bytes.replace(1024 - 4, 4, bytes.substr(12 + 300, 4));
            }
            // Pass 2 stored 400 bytes, so its check sits at 12 + 400. Filling it with 0xFF leaves
            // the record without a check.
            if (i == 2)
                bytes.replace(12 + 400, 4, "\xFF\xFF\xFF\xFF");
            // Each seed is a leading zero use byte followed by the 1024-byte image, 1025 bytes in
            // all.
            stored = std::string(1, '\0') + bytes;
            WriteSeed(flash + "/seeds/seed" + std::to_string(i), stored.data(), stored.size());
        }
        unlink(image.c_str());
        // Seed 3 puts the byte 41 and twenty text bytes in front of the pass-2 image; substr(1)
        // drops that image's own leading zero.
        const std::string store = std::string(1, static_cast<char>(41)) + "new data of twenty b" +
                                  stored.substr(1);
        WriteSeed(flash + "/seeds/seed3", store.data(), store.size());

        // A new record that reaches into its copy, cut where the start has written over the
        // copy's beginning: the two hold it between them.
        std::string data(600, '\0');
        // 600 bytes cycle through 'a' to 'z', so byte 27 is 'b'. No byte is zero or 0xFF, unlike
        // the fills around it.
        for (size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<char>('a' + k % 26);
        const uint32_t check =
            FlashRecordCheck("KCFG", reinterpret_cast<const unsigned char*>(data.data()), 600);
        // The copy takes bytes 408 to 1007. Its trailer "KCFGCOPY" starts at 1008, with the length
        // 600 at 1016 and the check at 1020, both little-endian.
        std::string bytes(1024, '\xFF');
        bytes.replace(1024 - 16 - 600, 600, data);
        bytes.replace(1024 - 16, 8, "KCFGCOPY");
        for (int k = 0; k < 4; ++k)
        {
            bytes[1024 - 8 + k] = static_cast<char>((600u >> (8 * k)) & 0xFF);
            bytes[1024 - 4 + k] = static_cast<char>((check >> (8 * k)) & 0xFF);
        }
        // The start is a whole header (the tag, four zero bytes, the length copied from byte 1016)
        // followed by the data, cut to its first 500 bytes. Those 500 bytes reach 92 bytes into
        // the copy at 408. The start thus holds data bytes 0 to 487, and the copy keeps only bytes
        // 92 to 599; between them every byte survives.
        bytes.replace(0, 500, (std::string("KCFG\0\0\0\0", 8) + bytes.substr(1016, 4) + data)
                                  .substr(0, 500));
        const std::string joined = std::string(1, '\0') + bytes;
        WriteSeed(flash + "/seeds/seed4", joined.data(), joined.size());

        // Stores of records that fill a 32-byte partition, with no room for their check, their
        // data ending in what reads as the tail of a whole copy (found by the fuzzer).
        const std::string filled[] = {
            Literal(")n\x00\x00\x00KCFGCOPY\x01\x00\x00\x00O\xEB"
                    "6mKCFG\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00"
                    "\x02\x00KCFGCOPY\x01\x00\x00\x00V\xB3\xD9\\"),
            Literal(")nezaKCFGCOPY\x00\x00\x00\x00V\xB3\xD9\\KCFG\x00\x00\x00\x00\x03\x00\x00\x00"
                    "\x00\x00\x00"
                    "aKCFGCOPY\x00\x00\x00\x00M\xFE\xB2\xC1"),
        };
        // No use byte is added here; each literal's first byte, ')', takes that place.
        for (size_t i = 0; i < sizeof filled / sizeof filled[0]; ++i)
            WriteSeed(flash + "/seeds/filled" + std::to_string(i), filled[i].data(),
                      filled[i].size());
    }

    const std::string tar = dir + "/fuzz_config_tar";
    MakeDirectory(tar);
    MakeDirectory(tar + "/seeds");
    // Bare tar archives. The list is copied into configSeeds, which gains more archives and the
    // gzip forms, and only configSeeds is written out.
    const std::vector<std::string> tarSeeds = {
        kovetest::TarImage({}),
        kovetest::TarImage(
            {{"Config_62000_System.xml", "<Module Name=\"System\"/>\n"}, {"start.sh", "echo\n"}}),
        kovetest::TarImage({{"inner.xml", std::string(700, 'x'), '0', "prefix"}}, false),
        kovetest::TarImage({{"../up.xml", "x"}, {"link", "", '2'}}),
        // pax form: extended headers that rename and size the member behind them.
        kovetest::TarImage(
            {{"PaxHeaders/a", kovetest::PaxRecords({{"path", "a.xml"}, {"mtime", "1.5"}}), 'x'},
             {"header.xml", "<A/>"},
             {"PaxHeaders/b", kovetest::PaxRecords({{"size", "3"}}), 'x'},
             {"b.xml", "<B>"},
             {"Global", kovetest::PaxRecords({{"comment", "c"}}), 'g'}}),
        // GNU form: a long name ('L') before the member it names, and the folder entry that
        // "tar -C dir -cf x ." writes first.
        kovetest::TarImage({{"./", "", '5'},
                            {"././@LongLink", std::string(150, 'n') + ".xml" + '\0', 'L'},
                            {std::string(100, 'n'), "<N/>"},
                            {"./b.cfg", "b=1\n"}}),
        // Hard links to a member before them: in the header, through a pax link target, and
        // through GNU long link and long names.
        kovetest::TarImage({{"a.xml", "<A/>"},
                            {"b.xml", "", '1', "", 0644, "a.xml"},
                            {"PaxHeaders/c", kovetest::PaxRecords({{"linkpath", "./b.xml"}}), 'x'},
                            {"c.xml", "", '1'},
                            {"././@LongLink", std::string("a.xml") + '\0', 'K'},
                            {"././@LongLink", std::string(120, 'd') + ".xml" + '\0', 'L'},
                            {"d", "", '1'}}),
    };
    std::vector<std::string> configSeeds = tarSeeds;
    configSeeds.push_back(kovetest::TarImage(
        {{"run.sh", "echo\n", '0', "", 04755}, {"./a.xml", "<A/>", '0', "", 02644}}));
    // Members the restore leaves out among ones it takes, and an archive cut inside a member.
    const std::string oddOnes = kovetest::TarImage({{"a.xml", "<A/>"},
                                                    {"link.xml", "", '2', "", 0777, "a.xml"},
                                                    {"sub/", "", '5', "", 0755},
                                                    {"bad\x01name.xml", "x"},
                                                    {"/abs.xml", "x"},
                                                    {"../up.xml", "x"},
                                                    {"b.sh", "echo\n"}});
    configSeeds.push_back(oddOnes);
    // Tar stores each header and data block in 512-byte blocks. a.xml takes blocks 0 and 1 and
    // c.xml's header block 2, so cutting at 3 * 512 + 100 leaves only the first 100 of c.xml's
    // 2000 data bytes.
    configSeeds.push_back(kovetest::TarImage({{"a.xml", "<A/>"}, {"c.xml", std::string(2000, 'c')}})
                              .substr(0, 3 * 512 + 100));
    // Sparse members, in pax form and in old GNU form with a map block behind its header, and a
    // header whose time is no number.
    configSeeds.push_back(kovetest::TarImage(
        {{"a.xml", "<A/>"},
         {"PaxHeaders/s",
          kovetest::PaxRecords({{"GNU.sparse.major", "1"}, {"GNU.sparse.name", "s.xml"}}), 'x'},
         {"GNUSparseFile.0/s.xml", std::string("1\n0\n3\n") + std::string(506, '\0') + "<S>"},
         {"b.sh", "echo\n"}}));
    const std::string gnuSparse = kovetest::TarImage(
        {{"a.xml", "<A/>"}, {"s.xml", std::string(512, '\0') + "<S>", 'S'}, {"b.sh", "echo\n"}});
    // s.xml's header is the third block, at 1024. Byte 482 of an old GNU header is its extension
    // flag; setting it to 1 makes the 512 zero bytes that open s.xml's data read as the map block
    // behind the header.
    configSeeds.push_back(kovetest::WithHeaderField(gnuSparse, 1024, 482, "\1"));
    // Byte 136 of the first header starts its 12-byte modification time field. "yesterday!!" fills
    // 11 of those bytes with text that is no octal number.
    configSeeds.push_back(kovetest::WithHeaderField(
        kovetest::TarImage({{"a.xml", "<A/>"}, {"b.sh", "echo\n"}}), 0, 136, "yesterday!!"));
    // The same archives compressed, as the hub finds them in flash.
    for (const std::string& image : std::vector<std::string>(configSeeds))
        configSeeds.push_back(Gzip(image));
    // A gzip stream cut short.
    const std::string oddGz = Gzip(oddOnes);
    // Keeps two thirds of the compressed bytes, so the stream stops before its end and trailer.
    configSeeds.push_back(oddGz.substr(0, oddGz.size() * 2 / 3));
    // A gzip trailer whose check does not match, and a stream followed by other bytes.
    std::string flipped = oddGz;
    // A gzip member ends with a 4-byte CRC-32 and a 4-byte length. size - 8 is the first CRC byte,
    // and XOR with 0x40 flips one of its bits so the check no longer matches.
    flipped[flipped.size() - 8] ^= 0x40;
    configSeeds.push_back(flipped);
    // Four extra bytes follow a complete gzip member.
    configSeeds.push_back(oddGz + "junk");
    for (size_t i = 0; i < configSeeds.size(); ++i)
        WriteSeed(tar + "/seeds/seed" + std::to_string(i), configSeeds[i].data(),
                  configSeeds[i].size());

    const std::string nbns = dir + "/fuzz_nbns_query";
    MakeDirectory(nbns);
    MakeDirectory(nbns + "/seeds");
    // Numbers the seed files and also becomes the low byte of each query's transaction id.
    int nbnsSeed = 0;
    for (const char* name : {"DP_001234", "dpms_abcd", "OTHER", ""})
        for (uint8_t suffix : {0x00, 0x20})
        {
            // A 50-byte NetBIOS name query. It has a 12-byte header with the id, flags 01 10 and
            // one question. Then come a length byte of 32 at 12, the 32-byte encoded name at 13 to
            // 44 and a zero terminator at 45. Type 0x0020 and class 1 fill 46 to 49. Four names
            // times two suffixes give eight seeds, the empty name included.
            Bytes q(50, 0);
            q[0] = 0x12;
            q[1] = static_cast<unsigned char>(nbnsSeed);
            q[2] = 0x01;
            q[3] = 0x10;
            q[5] = 1;
            q[12] = 0x20;
            // The encoder must write no more than the 32 bytes before the terminator at 45.
            NbnsEncodeName(name, suffix, q.data() + 13);
            q[47] = 0x20;
            q[49] = 1;
            WriteSeed(nbns + "/seeds/seed" + std::to_string(nbnsSeed++), q.data(), q.size());
        }

    const std::string parser = dir + "/fuzz_xml_parser";
    const std::string command = dir + "/fuzz_xml_command_file";
    for (const std::string& d : {parser, command})
    {
        MakeDirectory(d);
        MakeDirectory(d + "/seeds");
    }
    // Advances once per XML seed, so seed n also gets option byte n, 0 to 24 for the 25 seeds. For
    // the seed at index 18 it equals 0x12, so both writes produce the same file name with the same
    // bytes.
    unsigned char option = 0;
    int n = 0;
    for (const char* seed : aXmlSeeds)
    {
        const std::string text(seed);
        WriteSeed(command + "/seeds/seed" + std::to_string(n), text.data(), text.size());
        // UTF-8 with white space dropped (encoding 1 + 0x12 % 6, flag bit 4), and the
        // encodings and flags in turn.
        for (unsigned char o : {static_cast<unsigned char>(0x12), option})
        {
            // The file name carries the option value in decimal, as in seed3_18 and seed3_3.
            const std::string withOption = std::string(1, static_cast<char>(o)) + text;
            WriteSeed(parser + "/seeds/seed" + std::to_string(n) + "_" + std::to_string(o),
                      withOption.data(), withOption.size());
        }
        option = static_cast<unsigned char>(option + 1);
        ++n;
    }

    const std::string duf = dir + "/fuzz_duf_address_data";
    MakeDirectory(duf);
    MakeDirectory(duf + "/seeds");
    const Bytes description = ForDufDescription();
    // Four seeds, each the same description behind a selector byte of 0 to 3.
    for (unsigned char selector = 0; selector < 4; ++selector)
    {
        Bytes seed(1, selector);
        seed.insert(seed.end(), description.begin(), description.end());
        WriteSeed(duf + "/seeds/seed" + std::to_string(selector), seed.data(), seed.size());
    }

    // File requests: option byte (1 read, 2 more announced, 4 next fragment), header, data.
    const std::string devmsg = dir + "/fuzz_devmsg_file_request";
    MakeDirectory(devmsg);
    MakeDirectory(devmsg + "/seeds");
    // Each row gives the option byte, the three header values, the file name, and how many 'x'
    // data bytes follow the header.
    const struct
    {
        unsigned char option;
        uint32_t flags, offset, size;
        const char* name;
        size_t data;
    } fileSeeds[] = {
        {0, 0x08, 0, 5, "a.txt", 5},
        {1, 0, 0, 100, "a.txt", 0},
        {1, 0x04, 0xFFFFFFF6u, 10, "a.txt", 0},
        {2, 0x08, 10, 40, "sub/b.bin", 8},
        {6, 0x100, 0, 30, "sub/c.log", 10},
        {0, 0x02, 0, 1, "sub/../d", 1},
    };
    int f = 0;
    for (const auto& seed : fileSeeds)
    {
        Bytes b = {seed.option};
        // Each value goes out as four little-endian bytes followed by four zero bytes, so the
        // header is 24 bytes. In the third seed, offset 0xFFFFFFF6 plus size 10 is exactly 2^32.
        for (uint32_t v : {seed.flags, 0u, seed.offset, 0u, seed.size, 0u})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        // The name field is 512 zero-padded bytes. A name must stay under 512 characters to keep
        // the field at that size.
        std::string name(512, '\0');
        name.replace(0, strlen(seed.name), seed.name);
        b.insert(b.end(), name.begin(), name.end());
        // Appends seed.data copies of 'x', so the first seed is 1 + 24 + 512 + 5 = 542 bytes.
        b.insert(b.end(), seed.data, 'x');
        WriteSeed(devmsg + "/seeds/seed" + std::to_string(f++), b.data(), b.size());
    }

    const std::string frames = dir + "/fuzz_devmsg_frames";
    MakeDirectory(frames);
    MakeDirectory(frames + "/seeds");
    // Built from a two-byte std::string so the zero byte after 0x01 is kept: 14 bytes in all.
    const std::string command16(std::string("\x01\x00", 2) + "request data");
    // Each seed starts with two control bytes, buffer size then wait flag, followed by its frames.
    // The seeds hold an empty frame; a message split over three frames with the more flag; a
    // 3000-byte payload against a buffer byte of 200; a frame with a wrong second magic byte; and
    // one cut short below.
    const std::vector<Bytes> frameSeeds = {
        Join({{0, 1}, Frame("", false), Frame(command16, false)}),
        Join({{3, 0}, Frame(command16, true), Frame("second part", true), Frame("end", false)}),
        Join({{200, 1}, Frame(std::string(3000, 'x'), false), Frame("\x02", false)}),
        Join({{1, 1}, Frame(command16, false), {'S', 'x', 0, 0, 1, 0, 0, 0, 'z'}}),
        Join({{7, 1}, Frame("cut short", false)}),
    };
    for (size_t i = 0; i < frameSeeds.size(); ++i)
    {
        Bytes seed = frameSeeds[i];
        // Only the last seed is shortened: three bytes come off the 9-byte "cut short" payload, so
        // its length field announces 9 while 6 follow.
        if (i + 1 == frameSeeds.size())
            seed.resize(seed.size() - 3);
        WriteSeed(frames + "/seeds/seed" + std::to_string(i), seed.data(), seed.size());
    }

    const std::string discovery = dir + "/fuzz_discovery_datagram";
    MakeDirectory(discovery);
    MakeDirectory(discovery + "/seeds");
    const std::string identify = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Identify/>\n";
    const std::string discoverySeeds[] = {
        identify + identify,
        "<?xml version=\"1.0\"?>\n<Identify" + identify,
        "<?xml version=\"1.0\"?><Ping/>" + identify,
        std::string("<?bin\0\x02\x02\0\0\0\0\0\0\0\0", 16) + identify,
    };
    n = 0;
    for (const std::string& pair : discoverySeeds)
    {
        // The first datagram ends where the second "<?xml" begins.
        const size_t second = pair.rfind("<?xml");
        // The split byte scales the second datagram's offset to 0..255. identify is 52 bytes, so
        // the first pair gives 52 * 255 / 104 = 127. The last pair, whose only "<?xml" follows a
        // 16-byte binary head, gives 16 * 255 / 68 = 60. rfind takes the last "<?xml", so in the
        // second pair the split lands at the appended identify, not at the first part's own
        // declaration.
        const std::string seed =
            std::string(1, static_cast<char>(second * 255 / pair.size())) + pair;
        WriteSeed(discovery + "/seeds/seed" + std::to_string(n++), seed.data(), seed.size());
    }

    const std::string words = dir + "/fuzz_command_words";
    MakeDirectory(words);
    MakeDirectory(words + "/seeds");
    // Raw command lines with no trailing zero. They use quoting, redirection, arithmetic
    // expansion, runs of white space and a CR LF ending.
    const std::string commandLines[] = {
        "/Applications/tmp/Driver/dufdriver -Slot=62001",
        "  prog\t-a   b \r\n",
        "echo ran-$((6*7)) > FILE; id >> FILE",
        "run \"a b\" 'c d' x\\ y",
    };
    n = 0;
    for (const std::string& line : commandLines)
        WriteSeed(words + "/seeds/seed" + std::to_string(n++), line.data(), line.size());

    const std::string framer = dir + "/fuzz_request_framer";
    MakeDirectory(framer);
    MakeDirectory(framer + "/seeds");
    // Each stream is written behind a split byte of n * 40, from 0 for the first to 240 for the
    // seventh. The fourth stream's 18-byte binary part is built with an explicit length so its
    // zero bytes stay.
    const std::string framerSeeds[] = {
        "\r\n\r\n" + identify + "<?xml?><Ping/>",
        "<?xml?><!DOCTYPE P [<!ENTITY e \"]>\"><!-- ]> --><?p ]>?>]><!-- <L> --><P a=\"/>\">"
        "<![CDATA[</P>]]><?p </P>?><P>x</P><p/></ P >trailing",
        "<?XML?><Lock><?xml?>< Ping / >",
        "<?xml?><Lock>" + std::string("<?bin\0\x03\0\0\0\0\0\x02\0\0\0ab", 18) + "<?xml?>",
        "<?xml?><Module Name=\"a/b\"><Signal/></Mod></module\t>",
        "<?xml?><PRE><Lock></pre>< PRE><Ping/>",
        // The framer passes over the declaration up to the next "<"; the reader ends it at a
        // "?>" outside the quoted values of its pairs, here behind a "<".
        "<?xmldi m='>?><Lock>' x='y'?><Ping/>",
    };
    n = 0;
    for (const std::string& stream : framerSeeds)
    {
        const std::string seed = std::string(1, static_cast<char>(n * 40)) + stream;
        WriteSeed(framer + "/seeds/seed" + std::to_string(n++), seed.data(), seed.size());
    }
    // Such a declaration among stray bytes (found by the fuzzer).
    const std::string strayDeclaration = Literal(
        "(<?xmldi\t'\t\t\x03/>??xmlm=\t\t\t'>?><erOfB\xA0i<QuagiteFlitlPaxmlm=\t\t\t'rro5\t\terti"
        "es>'\t\tg><e;E\to\t\tcdi\t'\t\t\x03/>??xmlm=\t\t\t'>?><xm\t\tcdi\t'\t\t\x03/>??xmlm=\t\t"
        "\t'>?><erOfB\xA0i<QuagiteFlitlPaxmlm=\t\t\t'rro5\t\terties>?><Pencoding/>\x1C/ P g=\t\t\t"
        ">tr'\t\tga>il>ing");
    // Written as it stands, with no added split byte; its first byte, '(', takes that place.
    WriteSeed(framer + "/seeds/found0", strayDeclaration.data(), strayDeclaration.size());

    const std::string fiberOptic = dir + "/fuzz_fo_configuration";
    MakeDirectory(fiberOptic);
    MakeDirectory(fiberOptic + "/seeds");
    n = 0;
    for (const char* seed : aFiberOpticSeeds)
    {
        // Wraps each property list in a FiberOptic module's Properties element. The empty last
        // entry gives a module with an empty Properties element.
        const std::string text = std::string("<?xml version=\"1.0\"?>\n<Module Name=\"FiberOptic\">"
                                             "<Properties>") +
                                 seed + "</Properties></Module>\n";
        WriteSeed(fiberOptic + "/seeds/seed" + std::to_string(n++), text.data(), text.size());
    }

    const std::string staticFo = dir + "/fuzz_static_fo_config";
    MakeDirectory(staticFo);
    MakeDirectory(staticFo + "/seeds");
    n = 0;
    // These seeds go directly inside the StaticFO module with no Properties wrapper, since each
    // brings its own Properties sections.
    for (const char* seed : aStaticFoSeeds)
    {
        const std::string text =
            std::string("<?xml version=\"1.0\"?>\n<Module Name=\"StaticFO\">") + seed +
            "</Module>\n";
        WriteSeed(staticFo + "/seeds/seed" + std::to_string(n++), text.data(), text.size());
    }

    const std::string filter = dir + "/fuzz_filter_properties";
    MakeDirectory(filter);
    MakeDirectory(filter + "/seeds");
    n = 0;
    // The same wrapping as the fiber-optic seeds, in a module named AI16.
    for (const char* seed : aFilterSeeds)
    {
        const std::string text = std::string("<?xml version=\"1.0\"?>\n<Module Name=\"AI16\">"
                                             "<Properties>") +
                                 seed + "</Properties></Module>\n";
        WriteSeed(filter + "/seeds/seed" + std::to_string(n++), text.data(), text.size());
    }
    // Zip archives made by the updater's own writer, and the same with a member removed.
    const std::string archive = dir + "/fuzz_update_archive";
    MakeDirectory(archive);
    MakeDirectory(archive + "/seeds");
    const std::string member = archive + "/member.txt";
    const std::string zip = archive + "/seeds/seed0";
    // The length 27 must match the text exactly: 9 + 1 + 1 + 1 + 12 + 1 + 1 + 1.
    WriteSeed(member, "52.374030 x Files;Config y\n", 27);
    // The updater's writer packs member.txt under the name Target.txt straight into seed0.
    if (!CUpdateArchive::PackFile(zip, member, "Target.txt"))
        g_bFailed = true;
    // zip64 sizes, as "zip -fz" writes them.
    const std::string zip64 = archive + "/zip64.zip";
    // -j stores the member without its directory and -fz forces zip64 size fields. The archive is
    // written under a temporary name and moved into the seeds directory only if zip succeeded.
    if (ExecuteProgram({"zip", "-q", "-j", "-fz", zip64, member}, true) != 0 ||
        rename(zip64.c_str(), (archive + "/seeds/seed1").c_str()) != 0)
        g_bFailed = true;
    // Link members, as "zip -y" stores them: one to a member beside it, one through a folder
    // link and "..", a chain, one in a loop, one out of the archive and one to a missing member.
    const std::string tree = archive + "/tree";
    // A throw-away tree of two folders with one file each. It holds the link members and is
    // removed with rm -rf after packing.
    MakeDirectory(tree);
    MakeDirectory(tree + "/Files");
    MakeDirectory(tree + "/Other");
    WriteSeed(tree + "/Files/a.txt", "new a\n", 6);
    WriteSeed(tree + "/Other/b.txt", "new b\n", 6);
    // Each pair is {link target, link path under the tree}. Targets are relative to the folder
    // holding the link, so Files/other leads to Other, and Files/b.txt reaches Other/b.txt through
    // it.
    const char* const links[][2] = {
        {"a.txt", "Files/link.txt"},           {"../Other", "Files/other"},
        {"other/b.txt", "Files/b.txt"},        {"link.txt", "Files/chain.txt"},
        {"loop2.txt", "Files/loop1.txt"},      {"loop1.txt", "Files/loop2.txt"},
        {"../../etc/passwd", "Files/out.txt"}, {"gone.txt", "Files/gone-link.txt"},
    };
    for (const auto& link : links)
        if (symlink(link[0], (tree + "/" + link[1]).c_str()) != 0)
            g_bFailed = true;
    // All of them, and the whole ones alone.
    const std::string linked = archive + "/linked.zip";
    // env -C runs zip inside the tree, so member names start with Files/ and Other/. -y stores
    // links as links, and -X leaves out extra file attributes. Each archive is renamed before the
    // next zip, which reuses the same name and would otherwise add to the existing archive. seed3
    // lists only the members whose links end inside the archive.
    if (ExecuteProgram({"env", "-C", tree, "zip", "-q", "-r", "-y", "-X", linked, "Files", "Other"},
                       true) != 0 ||
        rename(linked.c_str(), (archive + "/seeds/seed2").c_str()) != 0 ||
        ExecuteProgram({"env", "-C", tree, "zip", "-q", "-y", "-X", linked, "Files/a.txt",
                        "Files/link.txt", "Files/other", "Files/b.txt", "Files/chain.txt",
                        "Other/b.txt"},
                       true) != 0 ||
        rename(linked.c_str(), (archive + "/seeds/seed3").c_str()) != 0)
        g_bFailed = true;
    // Cleanup results are not checked; a leftover stays in the fuzz_update_archive directory,
    // outside its seeds.
    ExecuteProgram({"rm", "-rf", tree}, true);
    unlink(member.c_str());

    const std::string input = dir + "/fuzz_update_input";
    MakeDirectory(input);
    MakeDirectory(input + "/seeds");
    // The first byte selects the kind of input: 0 a Target.txt text, 1 a command line, 2 a control
    // document, 3 a record, marker or lock file. The three selector-3 seeds differ only in the
    // text behind it.
    const std::string inputSeeds[] = {
        std::string(1, '\0') +
            "57.310000 x A y\n52.374??? x Files;<B;>C;AVR1;<NoHwModuleUpdate> y\n",
        std::string(1, '\1') +
            "-file=fw.zip\n-dir=/tmp/Update/\n-Slot=-1,2\n-Force\n3\n-SendProgressTo=1.2.3.4:5",
        std::string(1, '\2') +
            "<?xml version=\"1.0\"?>\n<Version><Files Version=\"07\" Name=\"f\" Type=\"Flash\" "
            "ArchiveDir=\"img\" DestinationDir=\"/dev/mtd_fpga:70000\"><File>a.bin</File></Files>"
            "<Files Type=\"Execute\" DestinationDir=\"/bin\"><File Argument0=\"a b\" "
            "SkipArgumentQuotes=\"true\">*reboot</File></Files><Files Type=\"HDD\" "
            "DestinationDir=\"/x/\"><File Verify=\"false\" Overwrite=\"false\">y</File></Files>"
            "</Version>\n",
        std::string(1, '\3') + "..Update.run 1\n2049 1234 7 1700000000 999999999\n"
                                "2049 18446744073709551615 0 0 0\n",
        std::string(1, '\3') + "..Update.unfinished 1\n7 1898913f 612e747874\n"
                                "0 ffffffff 2e2e5570646174652e78\n",
        std::string(1, '\3') + "1234\n/tmp/UpdateResult.txt\n",
    };
    n = 0;
    for (const std::string& seed : inputSeeds)
        WriteSeed(input + "/seeds/seed" + std::to_string(n++), seed.data(), seed.size());
    // Sniffer configurations: devices, controllers and signal groups with entries in use.
    const std::string sniffer = dir + "/fuzz_pn_configuration";
    MakeDirectory(sniffer);
    MakeDirectory(sniffer + "/seeds");
    n = 0;
    // Three builder requests with a header count of 0. They share Configuration with the binary
    // command corpus.
    for (const Bytes& seed : {Configuration({{2, 12, 4}, {4, 12, 3}, {3, 12, 2}}, 0),
                              Configuration({{0x112, 256, 1}, {0x113, 256, 1}, {2, 12, 3}}, 0),
                              Configuration({{0x114, 16, 2}, {4, 12, 6}, {0x111, 4, 1}}, 0)})
        WriteSeed(sniffer + "/seeds/seed" + std::to_string(n++), seed.data(), seed.size());

    // Diagnostic frames: the device count, then one frame of each command.
    const std::string diag = dir + "/fuzz_pn_diag_frames";
    MakeDirectory(diag);
    MakeDirectory(diag + "/seeds");
    const struct
    {
        unsigned short command;
        unsigned short payload;
    } diagFrames[] = {{50, 0},  {51, 0},  {52, 0},  {53, 4},  {54, 1400}, {55, 0},
                  {61, 16}, {63, 20}, {64, 20}, {68, 0},  {69, 20}};
    n = 0;
    for (const auto& f : diagFrames)
    {
        // The leading device count byte is n * 7: 0 for the first frame, 70 for the eleventh.
        Bytes seed = {static_cast<unsigned char>(n * 7)};
        // The 8-byte head is 'P', 'N', the command, a zero, the 16-bit little-endian total length
        // including the head, and two zeros. Example: command 54 with 1400 payload bytes has
        // length 1408, written 80 05.
        const unsigned length = 8u + f.payload;
        const unsigned char head[8] = {0x50, 0x4E, static_cast<unsigned char>(f.command), 0,
                                       static_cast<unsigned char>(length),
                                       static_cast<unsigned char>(length >> 8), 0, 0};
        seed.insert(seed.end(), head, head + 8);
        // Payload bytes are zero except byte 6, which is 10. Frames with six or fewer payload
        // bytes, such as command 53 with 4, carry no such byte.
        for (unsigned i = 0; i < f.payload; ++i)
            seed.push_back(static_cast<unsigned char>(i == 6 ? 10 : 0));
        WriteSeed(diag + "/seeds/seed" + std::to_string(n++), seed.data(), seed.size());
    }
    const std::string answers = dir + "/fuzz_qtx_answers";
    MakeDirectory(answers);
    MakeDirectory(answers + "/seeds");
    std::vector<Bytes> answerSeeds;
    // Reader byte 0 precedes an encoded progress record.
    const std::vector<uint8_t> progress = EncodeProgressRecord("Writing flash", 2, 5, 0.5);
    answerSeeds.push_back(Join({{0}, Bytes(progress.begin(), progress.end())}));
    // Reader byte 1 precedes one frame with the same head layout as the diagnostic seeds: command
    // 55, total length 10, two payload bytes.
    answerSeeds.push_back({1, 0x50, 0x4E, 55, 0, 10, 0, 2, 0, 0xAB, 0xCD});
    // Reader bytes 14 and 2 each precede an 8-byte block and 32-bit little-endian values. In the
    // second seed the value 2 is followed by exactly two bytes, "hi".
    answerSeeds.push_back({2 | 4 | 8, 9, 9, 9, 9, 9, 9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0, 'k'});
    answerSeeds.push_back({2, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 'h', 'i'});
    // Reader byte 3 precedes each of the six binary requests made for the command-file corpus,
    // which gives this corpus ten seeds.
    for (const Bytes& reply : binSeeds)
        answerSeeds.push_back(Join({{3}, reply}));
    for (size_t i = 0; i < answerSeeds.size(); ++i)
        WriteSeed(answers + "/seeds/seed" + std::to_string(i), answerSeeds[i].data(),
                  answerSeeds[i].size());

    const std::string byteList = dir + "/fuzz_qtx_byte_list";
    MakeDirectory(byteList);
    MakeDirectory(byteList + "/seeds");
    // The first byte is kept apart from the text because a hex escape takes every hex digit after
    // it: "\x043DCCCCCD" would be one escape, not 0x04 followed by "3DCCCCCD". That byte must also
    // not be zero, since std::string("\x00") is empty.
    const std::string lists[] = {std::string("\x08") + "1;2;255",
                                 std::string("\x02") + "0x10;-1;0b11",
                                 std::string("\x10") + " 0d9_9 ;0o17;;x",
                                 std::string("\x04") + "3DCCCCCD",
                                 std::string("\x04") + "-0x8000_0000",
                                 std::string("\x04") + "12abc",
                                 std::string("\x04") + " 1.5e-3\t",
                                 std::string("\x04") + "0x10:4"};
    for (size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i)
        WriteSeed(byteList + "/seeds/seed" + std::to_string(i), lists[i].data(), lists[i].size());

    const std::string eeprom = dir + "/fuzz_qtx_eeprom_record";
    MakeDirectory(eeprom);
    MakeDirectory(eeprom + "/seeds");
    // A 512-byte record of zeros with text fields at offsets 4, 16, 32 and 128 and the value 22 at
    // byte 507. replace keeps the length at 512 because each text is exactly as long as the range
    // it replaces.
    std::string record(512, '\0');
    record.replace(4, 12, "070520240903");
    record.replace(16, 6, "123456");
    record.replace(32, 9, "SimModule");
    record.replace(128, 8, "01010000");
    record[507] = 22;
    // Reader byte 4 precedes the whole record, 513 bytes; the other reader bytes precede short
    // text entries. Concatenating onto a std::string keeps the record's zero bytes.
    const std::string entries[] = {std::string("\x04") + record,
                                   std::string("\x01") + "2024-5-7 9:3",
                                   std::string("\x01") + "0",
                                   std::string("\x02") + "0a1B2c3D4e5F",
                                   std::string("\x02") + "00:11:22",
                                   std::string("\x03") + " 255 ",
                                   std::string("\x07") + "fF"};
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
        WriteSeed(eeprom + "/seeds/seed" + std::to_string(i), entries[i].data(), entries[i].size());

    const std::string sections = dir + "/fuzz_xml_module_sections";
    MakeDirectory(sections);
    MakeDirectory(sections + "/seeds");
    // In the sixth document, "encoding" starts at byte 183 and its quoted value ends at byte 194.
    // 42 bytes of markup, 140 dots and a space come before it, so shifting it by more than five
    // bytes moves its end past the first 200.
    const std::string documents[] = {
        "<?xml version=\"1.0\"?>\n<Module><ModuleInfo><LockedBy>PC1</LockedBy></ModuleInfo>"
        "<Errors><Error Name=\"x\"/></Errors></Module>\n",
        "<Module><Note><![CDATA[see <Errors> here]]></Note><Keep>precious</Keep><Errors/></Module>",
        "<!DOCTYPE Module [<!ENTITY e \"<Errors>\"><!-- ]> -->]><Module><?pi <Errors/> ?>"
        "<ModuleInfo Note=\"</ModuleInfo>\"><LockedBy/></ModuleInfo></Module>",
        "<Module><Errors><B/></Module>",
        // The reader takes the charset from an encoding named among the first 200 bytes,
        // wherever it stands: here in the Errors section, and where the new LockedBy element
        // would move it out of them. Bytes that are no UTF-8 read otherwise in another charset.
        "<Module><ModuleInfo><LockedBy>PC0</LockedBy></ModuleInfo><Errors><Error Text='"
        "encoding=\"x\"'/></Errors><B\xC3\xA9/><C\xFF/></Module>",
        "<Module><ModuleInfo></ModuleInfo><Note a='" + std::string(140, '.') +
            " encoding=\"x\"'/><B\xC3\xA9/><C\xFF/></Module>",
        // A '[' opens the document type's internal subset only where something further on ends
        // it: here the quote in the Errors section keeps it from ending at "]>".
        "<!DOCTYPE Module [ x><Module><ModuleInfo></ModuleInfo><Errors>\"</Errors><B/></Module>"
        "]><Module><C/></Module>",
        Literal("<!DOCTYPE\xA6[[[[eInfo>\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2("
                "\xE2\xE2\xE2"
                "\xE2\xE2\xE2?>\n<Module><MOduleInfo><LockedBy>PC0</LockedBy></"
                "ModuleInfo><Errors>\xC4\xC1"
                "\xDD?>\n.SO-@8859-1\"ule.du</Errors></Module>ModuleI\xE2\xE2?p\n\n\no<dx/"
                ">\n\n\n\n\n...."
                "....................]A[see<\xCCror\x85"
                "e]]/>]]>>"),
        // Documents of mostly stray bytes with several such sections (found by the fuzzer).
        Literal(
            "<?xml "
            "versi\x9B\x91\xC2\xDD\xCF\xD1\xCF\xDD?>\n<Module><MOduleInfo><LockedBy>PC0</Locked"
            "By></ModuleInfo><Errors>\xC4\xC1rro\x91 "
            "Name=\"xrror\"/>lue>encoding=\"FO_Slot<?xm<?Mast"
            "erModeLength\xDD?>\n.SO-@8859-1\"ule.du\x94</Errors></Module>ModuleInfo>\xE2\xE2?pi "
            "<Err"
            "ors/>[[[[[[[[[[[[[[[[[[[[[\xFF\xFF\xFF\xFF encoding?><ModuleInfo "
            "Note=\"<\xD1\xB2\x90\x9B"
            "\x8A\x93\x9A\xB6nfo>\"><LockedB\x80/></"
            "ModuleInfo>\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2="
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xDD\xE2\xE2\xE2\xE2"
            "\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "4G\xEB\xEB\xEB\xEB<B/>GGG><B/>4G\xEB\xEB\xEB"
            "\xEB\x17\xEB*\xEB\xEB\xEB\xEB\xD5->\xEB\xEB<:Bs/>\xE2\xE2\xE2><ModuleInfo "
            "Note=\"<\xD1\xB2"
            "\x90\x9B\x8A\x93\x9A\xB6nfo>\"><LekdcoB\x80/></"
            "ModuleInfo>\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xDD"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "4G\xEB\xEB\xEB\xEB<B/>"
            "GGG><B/"
            ">4\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2=\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xDD"
            "\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "4G\xEB\xEB\xEB\xEB<B/>GGG>"
            "<B/>4G\xEB\xEB\xEB\xEB\x17\xEB*\xEB\xEB\xEB\xEB%->\xEB\xEB<:Bs/>\xE2\xE2<!DOCTYPE "
            "Module"
            " [<!ENTI\xF8\xFF\xFF\xFF Module [<!ENTIT]><Module><?p]><Module><?p(i <Errors/> "
            "?><Module"
            "Info "
            "i\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
            "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
            "\xFF"
            "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
            "\xFF"
            "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFFiiiiitNoiiiz=\"</"
            "ModuleInfo>\"><\x96"
            "Lock   "
            "r/></ModUleInFo></Module>*\xEB\xEB\xEB\xEB%->\xEB\xEB<:Bs/>\xE2\xE2\xE2><ModuleIn"
            "fo "
            "Note=\"<\xD1\xB2\x90\x9B\x8A\x93\x9A\xB6nfo>\"><LockedB\x80/></ModuleInfo>\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2"
            "\xE2\xE2\xE2\xE2\xDD\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "8G"
            "\xEB\xEB\xEB\xEB<B/>GGG><B/"
            ">4G\xEB\xEB\xEB\xEB\x17\xEB*\xEB\xEB\xEB\xEB%->\xEB\xEB<:Bs/>"
            "\xE2G\xEB\xEB\xEB\xEB\x17\xEB*\xEB\xEB\xEB\xEB%->\xEB\xEB<:Bs/"
            ">\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2="
            "\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xDD\xE2"
            "\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "2G\xEB\xEB\xEB\xEB<B/>GGG><B/>"
            "4G\xEB\xEB\xEB\xEB\x17\xEB*\xEB\xEB\xEB\xEB%->\xEB\xEB<:Bs/>\xE2\xE2\xE2><ModuleInfo "
            "Not"
            "e=\"<\xD1\xB2\x90\x9B\x8A\x93\x9A\xB6nfo>\"><LockedB\x80/></"
            "ModuleInfo>\xE2\xE2\xE2\xE2\xE2"
            "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "\xE2"
            "\xE2\xE2\xDD\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
            "8G\xEB\xEB"
            "\xEB\xEB<B/>GGG>7B/>4G\xEB\xEB\xEB\xEB\x17\xEB*\xEB\xEB\xEB\xEB"
            "e>\n<Module><MOduleInfo"
            "><LockedBy>PC0</LockedBy></ModuleInfo><Errors>\xC4\xC1rro\x91 "
            "Name=\"xrror\"/>lue>encodi"
            "ng=\"4SO-4458-1\"ule.du\xBD\x94</Errors></Module>l _ ep>N\xD8\n"),
        Literal("<?xv\xFF\xFF\xFF\xFF`````s\x1D>qu\xDD\xD0\xC1</Errors></Module>\no<dx/"
                ">\n\n\n\n\n\n\n<?-"
                "-\"Big5\"lrei?>\n<Module><ModuleInfo><LockedBy>PC0</LockedBy></"
                "ModuleInfo><Errors><Err\xFF"
                "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xBF\xFF\xB8\xB8\xB8\xB8\xB8\xFF"
                "\xFF\xFF"
                "o\x88r "
                "Nameencoding=\"x\"/></Errors></Module>\no<dx/>\n\n\n\n\n\n\n\n``uo<dx/>\n\n\n\n\n"
                "\n\n\n\x91\xBD"
                "dx/>\nrs><Err\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                "\xFF@\xFF\xFF\xFF\xFFor "
                "Name=\"x\"/>\n\n\no<dx/>\n\n\n\n\n\n\n\n``uo<dx/>\n\n\n\n\n\n\n\n"
                "o<dx/>\n\n\n\n\n\n\n\n```````````````s\x1D>quo<dx/>\n\n")};
    for (size_t i = 0; i < sizeof documents / sizeof documents[0]; ++i)
        WriteSeed(sections + "/seeds/seed" + std::to_string(i), documents[i].data(),
                  documents[i].size());

    // One token per line in double quotes, the usual form of a fuzzer dictionary.
    std::string dictionary;
    for (const char* token : aDictionary)
    {
        dictionary += '"';
        for (const char* c = token; *c != '\0'; ++c)
        {
            // Quotes and backslashes inside a token are escaped. The token "-16", quotes included,
            // becomes the line "\"-16\"", and =" becomes "=\"".
            if (*c == '"' || *c == '\\')
                dictionary += '\\';
            dictionary += *c;
        }
        dictionary += "\"\n";
    }
    WriteSeed(dir + "/xml.dict", dictionary.data(), dictionary.size());
    // Every corpus is attempted even after a failure; the status is 1 if any step set g_bFailed,
    // else 0.
    return g_bFailed ? 1 : 0;
}
