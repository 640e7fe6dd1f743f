// The commands of kovesim, which creates and inspects simulated device directories.
#include "KoveSimTool.h"

#include "KoveSimDescription.h"
#include "KoveSimDevice.h"
#include "KoveSimPn.h"
#include "KoveSimSensor.h"
#include "KoveSimState.h"
#include "SimModuleStore.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Where the run on this thread writes what it prints and its complaints.
thread_local FILE* t_pOut = nullptr;
// Complaints from Usage and Failure go here. Like t_pOut and t_pTool, it is set by SimToolRun just
// before Run and cleared right after, so every helper below may use it only inside that call.
thread_local FILE* t_pErr = nullptr;
// The program whose other runs a power cycle spares (empty: this one).
thread_local const std::string* t_pTool = nullptr;

// Printed under every complaint about the arguments, so a bad invocation ends with a pointer to
// --help rather than the whole text.
const char kUsageLine[] = "usage: kovesim <command> DIR [arguments]   (kovesim --help)\n";

const char kHelp[] =
    "usage: kovesim <command> DIR [arguments]\n"
    "\n"
    "Creates and inspects simulated devices. A program started with KOVE_SIM=DIR\n"
    "simulates the device in DIR; an empty or missing DIR (or one that holds only\n"
    "device.conf) becomes the device on first use. Every command and every program\n"
    "refuses a DIR that holds anything but a device, and the root, with status 1\n"
    "(a program: a message and a status other than 0), and writes nothing into it.\n"
    "\n"
    "Commands:\n"
    "  create DIR [--family NAME|0xWORD] [--hex A,B,C,D] [--serial N]\n"
    "             [--order NN.NNNNNN] [--slots 1,2,5] [--factory-button on|off]\n"
    "             [--name TEXT]\n"
    "                            write the description (defaults for what is not\n"
    "                            given) and reset the device: FPGA state, production\n"
    "                            data and memory start afresh\n"
    "  hex DIR A,B,C,D           set the hex switches\n"
    "  button DIR on|off         hold or release the factory button (its line 88\n"
    "                            held with switch wins until switch DIR 88 auto)\n"
    "  switch DIR LINE on|off|auto\n"
    "                            hold GPIO line LINE (80-88) active or inactive, or\n"
    "                            let it follow the switches and the button again\n"
    "                            (80-83 unit number, 84-87 hex switch 1, 88 button)\n"
    "  powercycle DIR            power the device off and on: every program of the\n"
    "                            device (started with KOVE_SIM=DIR) is killed, and\n"
    "                            what lives in RAM on the device is lost (DIR/tmp,\n"
    "                            DIR/Applications/tmp and the shared memories in\n"
    "                            DIR/dev/shm are emptied; the first two get their\n"
    "                            standard folders again); flash and hardware state\n"
    "                            stay, and the factory button is read anew as held\n"
    "                            now. The next start of the device's programs is its\n"
    "                            boot. DIR must be a simulated device (it has its\n"
    "                            device.conf and dev/ state): any other folder is\n"
    "                            refused, untouched\n"
    "  flash DIR NAME fail|ok    make writes to /dev/mtd_NAME fail (EIO), or work again\n"
    "  flash DIR NAME cut BYTES  kill the process that writes /dev/mtd_NAME after BYTES\n"
    "                            more bytes, in the middle of its write (a power cut)\n"
    "  flash DIR NAME hold BYTES let the process that writes /dev/mtd_NAME wait after\n"
    "                            BYTES more bytes, in the middle of its write, until\n"
    "                            'flash DIR NAME ok'; DIR/dev/held-write.mtd_NAME is\n"
    "                            there while it waits\n"
    "  leds DIR                  show the LED word, whether the LED test runs and\n"
    "                            the last words shown\n"
    "  peek DIR ADDR             print the bus word at ADDR (hexadecimal)\n"
    "  poke DIR ADDR VALUE       write a bus word\n"
    "  refuse DIR ADDR [off]     mark a bus address refused (or clear the mark)\n"
    "  pndrv DIR [KEY=VALUE...]  show the PROFINET controller's state, or set keys of it:\n"
    "                            present=on|off, answer=N, fail=26,29 (request numbers\n"
    "                            in hex that fail), version=TEXT, devices=N and\n"
    "                            subslots=N (what its lists report), and the states the\n"
    "                            requests change (sniffer, configuration, factory-mode,\n"
    "                            production-mode, factory-defaults, resets, last-reset);\n"
    "                            DIR/dev/pndrv.log lists the requests it got, pndrv.image\n"
    "                            the last sniffer image it was handed\n"
    "  mii DIR eth0|eth1 PHY REG [VALUE]\n"
    "                            print (or set) a PHY register of an Ethernet port\n"
    "  temp DIR SLOT [CELSIUS]   print (or set) a temperature: slot 0 the CPU's sensor\n"
    "                            \"/dev/LM75\" (1/256 degree), a module slot the word at\n"
    "                            RAM address 0xAE of its controller (1/100 degree)\n"
    "  ram DIR SLOT ADDR [VALUE] print (or set) the 32-bit word at ADDR of the RAM of\n"
    "                            the module controller in SLOT (2304 bytes;\n"
    "                            the relays of a factory test card at 0x1F0)\n"
    "  --help                    show this text\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal; bus addresses are multiples\n"
    "of 4. Exit status: 0 success, 1 failure, 2 bad arguments.\n"
    "\n"
    "The description DIR/device.conf, one key=value per line ('#' starts a\n"
    "comment line; a missing key keeps its default, shown here):\n"
    "  family=KV8           FPGA identification word at bus address 0: three\n"
    "                       letters (KV8, WAG, PNA, ...) or 0xWORD (0x00880000)\n"
    "  hex=0,0,0,0          hex switches 1 to 4 in the order of the hex-switch\n"
    "                       record (0-15,0-15,0-15,0-255); switch 2 is the unit\n"
    "                       number; the hex-switch word is switch 2\n"
    "                       + 16 x switch 1 + 256 x switch 3 + 4096 x switch 4\n"
    "  serial=12345         serial number\n"
    "  order=10.000001      ordering number NN.NNNNNN\n"
    "  name=                product name (at most 31 characters)\n"
    "  slots=1,2            filled module slots (0-15)\n"
    "  factory-button=off   the factory-default button (on|off)\n"
    "\n"
    "Change it with kovesim: programs take the description into the device's\n"
    "state only when the device has no state yet.\n"
    "\n"
    "The simulated FPGA shows it as: the identification word at bus address 0\n"
    "(read-only); the hex switches in the hex-switch records and, on the families\n"
    "that read them from the bus, in those bus words (KV8: unit number in bits\n"
    "20-23 of word 8); 0x55AA66BB at the module word of an empty slot 1 to 4\n"
    "(0x7FEF0000 + slot x 0x20000000); the factory button as held now, and as held\n"
    "when the device was created or last power-cycled. Stand-ins of FPGA units: on\n"
    "\"PDP\" the ADC data words 0x2010/0x2014 latch samples for the counter written\n"
    "to their low 16 bits (idle after bit 15: a new sample on every read); on \"LIO\"\n"
    "the link I/O window: command word 0x2014 ((value << 16) | 0x4000 | address\n"
    "writes a window byte, 0x2000 | address reads one into the data word 0x2018);\n"
    "window bytes 0xFF0-0xFF7 show the configuration bytes received and their sum.\n";

// Reports a misuse of the command line: the reason after the program name, then the usage line.
// Status 2 keeps bad arguments apart from operations that fail on the device, which get status 1
// from Failure.
int Usage(const std::string& why)
{
    std::fprintf(t_pErr, "kovesim: %s\n%s", why.c_str(), kUsageLine);
    return 2;
}

// Reports a well-formed request that could not be carried out, with status 1. Callers build why
// from the helper's reason, or from strerror(errno) right after the failing call, while errno
// still belongs to it.
int Failure(const std::string& why)
{
    std::fprintf(t_pErr, "kovesim: %s\n", why.c_str());
    return 1;
}

// Checks a bus address for peek, poke and refuse: it must be a 32-bit number and a multiple of 4,
// so 0x2014 passes and 0x2015 is refused. On false, why holds the reason, which the callers hand
// to Usage.
bool ParseAddress(const std::string& text, uint32_t* address, std::string* why)
{
    if (!SimParseU32(text, address))
    {
        *why = "bus address '" + text + "' is not a 32-bit number";
        return false;
    }
    // The check is made on the parsed value, not the text, so '8' and '0x8' are treated alike.
    if (*address % 4 != 0)
    {
        *why = "bus address '" + text + "' is not a multiple of 4";
        return false;
    }
    return true;
}

// The state of the device in dir, set up first where it is not a device yet.
std::shared_ptr<CSimState> OpenDevice(const std::string& dir, std::string* why)
{
    // A directory that holds no device yet is set up first, so leds, peek, poke and refuse also
    // work on a fresh directory. On failure the caller reports whatever SimEnsureDevice left in
    // why.
    if (SimEnsureDevice(dir, why) != 0)
        return nullptr;
    std::shared_ptr<CSimState> state = CSimState::Open(dir);
    // Only this failure builds its reason here, from errno as CSimState::Open left it.
    if (!state)
        *why = "cannot open the device state in " + dir + ": " + strerror(errno);
    return state;
}

// Options come in pairs, option then value, in any order. A repeated option is parsed again into
// the same field, so the last one wins. Anything not given keeps the default of SSimDescription.
int Create(const std::string& dir, const std::vector<std::string>& args)
{
    SSimDescription desc;
    // i steps by 2, so an odd count leaves a final option with no value. That case is caught
    // before args[i + 1] is read: 'create DIR --serial' ends with status 2.
    for (size_t i = 0; i < args.size(); i += 2)
    {
        const std::string& option = args[i];
        if (i + 1 >= args.size())
            return Usage("option " + option + " needs a value");
        const std::string& value = args[i + 1];
        std::string why;
        bool ok;
        // Each parser fills its own field of desc, or sets why on failure. An unknown option stops
        // the loop at once, before any later pair is looked at.
        if (option == "--family")
            ok = SimParseFamily(value, &desc.uIdWord, &why);
        else if (option == "--hex")
            ok = SimParseHexSwitches(value, desc.aHex, &why);
        else if (option == "--serial")
            ok = SimParseSerial(value, &desc.uSerial, &why);
        else if (option == "--order")
            ok = SimParseOrder(value, &desc.sOrder, &why);
        else if (option == "--slots")
            ok = SimParseSlots(value, &desc.uSlotMask, &why);
        else if (option == "--factory-button")
            ok = SimParseOnOff(value, &desc.bFactoryButton, &why);
        else if (option == "--name")
            ok = SimParseName(value, &desc.sName, &why);
        else
            return Usage("unknown option '" + option + "'");
        if (!ok)
            return Usage(why);
    }
    std::string why;
    // The device is written only after every option has parsed, so a bad argument leaves dir as it
    // was.
    if (SimCreateDevice(dir, desc, &why) != 0)
        return Failure(why);
    return 0;
}

// The module in slot of the device in dir (a filled slot), set up first where dir is no device
// yet.
bool ModuleSlot(const std::string& dir, const std::string& slotText, uint32_t* slot,
                std::string* why)
{
    // The range is checked first, so slot '16' is refused before SimEnsureDevice touches dir.
    if (!SimParseU32(slotText, slot) || *slot > 15)
    {
        *why = "slot '" + slotText + "' is not 0-15";
        return false;
    }
    if (SimEnsureDevice(dir, why) != 0)
        return false;
    // Present reads the filled slots of the device in dir. An unlisted slot would give a
    // CSimModuleSlot that refuses every request, so it is turned away here with a clear reason.
    if (!CSimModuleSlot::Present(dir, static_cast<int>(*slot)))
    {
        *why = "slot " + slotText + " holds no module";
        return false;
    }
    return true;
}

// With SLOT alone it prints a temperature; with CELSIUS as well it sets one. Slot 0 is the CPU's
// sensor, and any other slot is the temperature word in its module controller's RAM.
int Temperature(const std::string& dir, const std::vector<std::string>& rest)
{
    std::string why;
    uint32_t slot = 0;
    if (rest.empty() || rest.size() > 2 || !SimParseU32(rest[0], &slot) || slot > 15)
        return Usage("temp needs SLOT (0-15) [CELSIUS]");
    // The sensor counts 1/256 degree, a module 1/100 degree, both in 16 signed bits.
    const double scale = slot == 0 ? 256.0 : 100.0;
    // units stays 0 for a read; the word built from it is then overwritten by the read.
    long units = 0;
    if (rest.size() == 2)
    {
        char* end = nullptr;
        const double celsius = std::strtod(rest[1].c_str(), &end);
        // strtod must consume the whole text. An empty text would leave end on its terminating
        // zero and pass as 0, hence its own test. The bound keeps the rounded value within 16
        // signed bits: 127.99 degrees on slot 0 gives 32765.44, but 128 gives 32768 and is
        // refused. The negated comparison also refuses NaN.
        if (rest[1].empty() || *end != '\0' || !(std::fabs(celsius * scale) < 32767.5))
            return Usage("temperature '" + rest[1] + "' is not a number the sensor can show");
        // Rounds to the nearest unit: 21.5 degrees on a module gives 2150, and on slot 0 it gives
        // 5504.
        units = std::lround(celsius * scale);
    }
    // Little-endian, as the controller keeps the word: 2150 = 0x0866 gives the bytes 0x66, 0x08.
    uint8_t word[2] = {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8)};
    if (slot == 0)
    {
        // Slot 0 needs the device but no module, so it bypasses ModuleSlot.
        if (SimEnsureDevice(dir, &why) != 0)
            return Failure(why);
        // The sensor takes the raw unit count: 25 degrees arrives as 6400.
        if (rest.size() == 2)
            return SimSensorSet(dir, static_cast<uint16_t>(units), &why) == 0 ? 0 : Failure(why);
        uint32_t sensor = 0;
        if (SimSensorRead(dir, &sensor) != 0)
            return Failure("cannot read the sensor: " + std::string(strerror(errno)));
        // Only the low 16 bits of the sensor word count, read as signed: 0xFF80 is -128 units,
        // printed as -0.50.
        std::fprintf(t_pOut, "%.2f\n", static_cast<int16_t>(sensor & 0xFFFF) / scale);
        return 0;
    }
    // Reached only for slots 1-15. ModuleSlot parses the same text again, sets up the device if
    // needed and checks that the slot is filled.
    if (!ModuleSlot(dir, rest[0], &slot, &why))
        return Failure(why);
    // Holds the slot's files locked for as long as the object lives, here until the command
    // returns.
    CSimModuleSlot module(dir, static_cast<int>(slot));
    if (rest.size() == 2)
        return module.WriteRam(kSimRamTemperature, word, 2)
                   ? 0
                   : Failure("cannot write the RAM of slot " + rest[0]);
    if (!module.ReadRam(kSimRamTemperature, word, 2))
        return Failure("cannot read the RAM of slot " + rest[0]);
    // Reassembles the little-endian word and divides by 100: the bytes 0xAC, 0x0D give 3500,
    // printed as 35.00, the value a new module holds.
    std::fprintf(t_pOut, "%.2f\n", static_cast<int16_t>(word[0] | word[1] << 8) / scale);
    return 0;
}

// Prints or sets one 32-bit word of a module controller's RAM, little-endian like the temperature
// word.
int ModuleRam(const std::string& dir, const std::vector<std::string>& rest)
{
    std::string why;
    uint32_t slot = 0, address = 0, value = 0;
    if (rest.size() != 2 && rest.size() != 3)
        return Usage("ram needs SLOT ADDR [VALUE]");
    // The last whole word starts at kSimRamBytes - 4, that is 2300. Unlike bus addresses, RAM
    // addresses need not be multiples of 4.
    if (!SimParseU32(rest[1], &address) || address > kSimRamBytes - 4)
        return Usage("RAM address '" + rest[1] + "' is not 0-" + std::to_string(kSimRamBytes - 4));
    if (rest.size() == 3 && !SimParseU32(rest[2], &value))
        return Usage("value '" + rest[2] + "' is not a 32-bit number");
    // All arguments are checked before ModuleSlot, so a bad address or value never sets up the
    // device.
    if (!ModuleSlot(dir, rest[0], &slot, &why))
        return Failure(why);
    CSimModuleSlot module(dir, static_cast<int>(slot));
    // value stays 0 for a read, and the read overwrites these bytes.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (rest.size() == 3)
        return module.WriteRam(address, bytes, 4)
                   ? 0
                   : Failure("cannot write the RAM of slot " + rest[0]);
    if (!module.ReadRam(address, bytes, 4))
        return Failure("cannot read the RAM of slot " + rest[0]);
    // 0x12345678 written at 0x1F0 is stored as 78 56 34 12 and printed back as 0x12345678.
    std::fprintf(t_pOut, "0x%08X\n",
                 static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    return 0;
}

// Dispatches on the command word. Every command but help needs DIR as the second argument, and
// rest holds what follows it. Most branches check their argument count and syntax (status 2)
// before they touch dir (status 1 on failure).
int Run(const std::vector<std::string>& args)
{
    if (args.empty())
        return Usage("no command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::fputs(kHelp, t_pOut);
        return 0;
    }
    // An empty DIR is refused with status 2 before any command sees it.
    if (args.size() < 2 || args[1].empty())
        return Usage("no device directory");
    const std::string& dir = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    std::string why;

    if (command == "create")
        return Create(dir, rest);

    if (command == "hex")
    {
        uint8_t hex[4];
        if (rest.size() != 1)
            return Usage("hex needs A,B,C,D");
        if (!SimParseHexSwitches(rest[0], hex, &why))
            return Usage(why);
        return SimSetHexSwitches(dir, hex, &why) == 0 ? 0 : Failure(why);
    }
    if (command == "button")
    {
        bool on = false;
        if (rest.size() != 1)
            return Usage("button needs on or off");
        if (!SimParseOnOff(rest[0], &on, &why))
            return Usage(why);
        return SimSetFactoryButton(dir, on, &why) == 0 ? 0 : Failure(why);
    }
    if (command == "switch")
    {
        uint32_t line = 0;
        if (rest.size() != 2 || !SimParseU32(rest[0], &line) || line < 80 || line > 88)
            return Usage("switch needs LINE (80-88) and on, off or auto");
        if (rest[1] != "on" && rest[1] != "off" && rest[1] != "auto")
            return Usage("switch needs on, off or auto");
        // One word gives two flags: auto releases the line (hold false), while on and off hold it,
        // with on meaning active.
        return SimSetGpioLine(dir, static_cast<int>(line), rest[1] != "auto", rest[1] == "on",
                              &why) == 0
                   ? 0
                   : Failure(why);
    }
    if (command == "powercycle")
    {
        if (!rest.empty())
            return Usage("powercycle takes no arguments");
        // *t_pTool names the program whose runs the power cycle spares, as SimToolRun received it.
        return SimPowerCycle(dir, &why, *t_pTool) == 0 ? 0 : Failure(why);
    }
    if (command == "flash")
    {
        // cut and hold take a byte count and are checked before the two-argument forms below.
        if (rest.size() == 3 && (rest[1] == "cut" || rest[1] == "hold"))
        {
            uint32_t bytes = 0;
            if (!SimParseU32(rest[2], &bytes))
                return Usage(rest[1] + " needs a count of bytes");
            const int set = rest[1] == "cut" ? SimSetFlashWriteCut(dir, rest[0], bytes, &why)
                                             : SimSetFlashWriteHold(dir, rest[0], bytes, &why);
            return set == 0 ? 0 : Failure(why);
        }
        if (rest.size() != 2 || (rest[1] != "fail" && rest[1] != "ok"))
            return Usage("flash needs NAME and fail, ok, cut BYTES or hold BYTES");
        // ok first clears any pending cut and hold by passing -1, then clears the fault flag. The
        // first call that fails stops the rest, and its reason is reported.
        if (rest[1] == "ok" && (SimSetFlashWriteCut(dir, rest[0], -1, &why) != 0 ||
                                SimSetFlashWriteHold(dir, rest[0], -1, &why) != 0))
            return Failure(why);
        // fail sets the fault flag for the named flash; ok clears it.
        return SimSetFlashWriteFault(dir, rest[0], rest[1] == "fail", &why) == 0 ? 0 : Failure(why);
    }
    if (command == "leds")
    {
        if (!rest.empty())
            return Usage("leds takes no arguments");
        std::shared_ptr<CSimState> state = OpenDevice(dir, &why);
        // regs is declared before the null check but is read only after Registers succeeds.
        SSimRegisters regs;
        if (!state)
            return Failure(why);
        if (state->Registers(&regs) != 0)
            return Failure("cannot read the device state: " + std::string(strerror(errno)));
        std::fprintf(t_pOut, "leds=0x%08X test=%s shown=", regs.uLedWord,
                     regs.uLedTest ? "on" : "off");
        // Prints at most 8 of the last shown words, comma-separated, even when uLedShownCount is
        // larger.
        for (uint32_t i = 0; i < regs.uLedShownCount && i < 8; ++i)
            std::fprintf(t_pOut, "%s0x%08X", i ? "," : "", regs.aLedShown[i]);
        std::fprintf(t_pOut, "\n");
        return 0;
    }
    if (command == "peek" || command == "poke")
    {
        uint32_t address = 0;
        uint32_t value = 0;
        bool poke = command == "poke";
        // peek takes exactly ADDR; poke takes ADDR VALUE.
        if (rest.size() != (poke ? 2u : 1u))
            return Usage(poke ? "poke needs ADDR VALUE" : "peek needs ADDR");
        if (!ParseAddress(rest[0], &address, &why))
            return Usage(why);
        if (poke && !SimParseU32(rest[1], &value))
            return Usage("value '" + rest[1] + "' is not a 32-bit number");
        std::shared_ptr<CSimState> state = OpenDevice(dir, &why);
        if (!state)
            return Failure(why);
        // For peek the bytes start as zero and the read fills them; for poke they carry the value
        // little-endian.
        uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        // A negative status means the state could not be reached, and errno says why. Otherwise
        // the status is kSimBusOk, kSimBusRefused, or any other value, which is reported as having
        // no room for another bus word.
        int64_t status =
            poke ? state->BusWrite(address, bytes, 4) : state->BusRead(address, bytes, 4);
        if (status < 0)
            return Failure("cannot access the device state: " + std::string(strerror(errno)));
        if (status == kSimBusRefused)
            return Failure("bus address " + rest[0] + " is refused");
        if (status != kSimBusOk)
            return Failure("no room for another bus word");
        if (!poke)
            std::fprintf(t_pOut, "0x%08X\n",
                         static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                             static_cast<uint32_t>(bytes[2]) << 16 |
                             static_cast<uint32_t>(bytes[3]) << 24);
        return 0;
    }
    if (command == "refuse")
    {
        uint32_t address = 0;
        if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "off"))
            return Usage("refuse needs ADDR [off]");
        if (!ParseAddress(rest[0], &address, &why))
            return Usage(why);
        std::shared_ptr<CSimState> state = OpenDevice(dir, &why);
        if (!state)
            return Failure(why);
        // With one argument the address is marked refused; the second argument can only be off,
        // which clears the mark.
        if (state->SetRefused(address, rest.size() == 1) != 0)
            return Failure("cannot mark bus address " + rest[0] + ": " + strerror(errno));
        return 0;
    }
    if (command == "pndrv")
    {
        // Unlike the other commands, pndrv sets up the device before its arguments are checked, so
        // even a bad KEY=VALUE leaves dir a device.
        if (SimEnsureDevice(dir, &why) != 0)
            return Failure(why);
        if (rest.empty())
        {
            std::string text;
            if (!SimPnDrvShow(dir, &text, &why))
                return Failure(why);
            std::fputs(text.c_str(), t_pOut);
            return 0;
        }
        // Assignments apply one by one. A bad one stops with status 2, but those before it stay
        // set. Only the first '=' splits, so 'version=a=b' sets version to 'a=b'.
        for (const std::string& assignment : rest)
        {
            const size_t equals = assignment.find('=');
            if (equals == std::string::npos)
                return Usage("pndrv takes KEY=VALUE, not '" + assignment + "'");
            if (!SimPnDrvSet(dir, assignment.substr(0, equals), assignment.substr(equals + 1),
                             &why))
                return Usage(why);
        }
        return 0;
    }
    if (command == "mii")
    {
        uint32_t phy = 0, reg = 0, value = 0;
        if (rest.size() != 3 && rest.size() != 4)
            return Usage("mii needs eth0|eth1 PHY REG [VALUE]");
        if (rest[0] != "eth0" && rest[0] != "eth1")
            return Usage("port '" + rest[0] + "' is neither eth0 nor eth1");
        if (!SimParseU32(rest[1], &phy) || phy > 255)
            return Usage("PHY address '" + rest[1] + "' is not 0-255");
        if (!SimParseU32(rest[2], &reg) || reg > 31)
            return Usage("register '" + rest[2] + "' is not 0-31");
        if (rest.size() == 4 && (!SimParseU32(rest[3], &value) || value > 0xFFFF))
            return Usage("value '" + rest[3] + "' is not a 16-bit number");
        // The device is set up only after all four ranges have passed.
        if (SimEnsureDevice(dir, &why) != 0)
            return Failure(why);
        // eth0 is port 0 and eth1 is port 1; no other text gets this far.
        const int port = rest[0] == "eth0" ? 0 : 1;
        if (rest.size() == 4)
            return SimMiiWrite(dir, port, static_cast<int>(phy), static_cast<int>(reg),
                               static_cast<uint16_t>(value)) == 0
                       ? 0
                       : Failure("cannot write the PHY register: " + std::string(strerror(errno)));
        uint16_t read = 0;
        if (SimMiiRead(dir, port, static_cast<int>(phy), static_cast<int>(reg), &read) != 0)
            return Failure("cannot read the PHY register: " + std::string(strerror(errno)));
        std::fprintf(t_pOut, "0x%04X\n", read);
        return 0;
    }
    if (command == "temp")
        return Temperature(dir, rest);
    if (command == "ram")
        return ModuleRam(dir, rest);
    // Any other command word ends here with status 2, after dir has been read but not touched.
    return Usage("unknown command '" + command + "'");
}
} // namespace

// Runs one command line, with its output and complaints going to out and err, and returns the exit
// status: 0, 1 or 2. The streams and tool are kept in thread-local pointers for the run, so each
// thread's run writes to its own streams.
int SimToolRun(const std::vector<std::string>& args, FILE* out, FILE* err, const std::string& tool)
{
    t_pOut = out;
    t_pErr = err;
    // Only the address of tool is kept; the run finishes before this function returns, so the
    // address stays valid for all of it.
    t_pTool = &tool;
    const int status = Run(args);
    // Flushed before returning so that everything the run printed is in the streams when the
    // caller reads them or exits.
    std::fflush(out);
    std::fflush(err);
    // Cleared so that no pointer to the caller's streams or string outlives the call.
    t_pOut = t_pErr = nullptr;
    t_pTool = nullptr;
    return status;
}
